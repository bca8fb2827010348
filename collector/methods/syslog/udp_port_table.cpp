#include "collector/methods/syslog/udp_port_table.h"

#include <cstdio>

namespace {

// -1: the table cannot be read; 0: a socket on the port is not one of
// ours; 1: every one is.
int only_these_in(const char* path, int32_t port, const ino_t inodes[], int count)
{
    FILE* table = fopen(path, "re");
    if (table == nullptr) {
        return -1;
    }
    int only_ours = 1;
    char line[512];
    while (fgets(line, sizeof line, table) != nullptr) {
        unsigned local_port = 0;
        unsigned long inode = 0;
        // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
        // (the IPv6 table's addresses are 32 hex digits); the heading does not scan.
        if (sscanf(line, " %*u: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*d %lu", &local_port, &inode) != 2 ||
            local_port != static_cast<unsigned>(port)) {
            continue;
        }
        bool member = false;
        for (int i = 0; i < count; ++i) {
            member = member || inodes[i] == inode;
        }
        only_ours = only_ours != 0 && member ? 1 : 0;
    }
    fclose(table);
    return only_ours;
}

}  // namespace

bool udp_port_only_these(int32_t port, const ino_t inodes[], int count)
{
    // A kernel without IPv6 has no udp6 table, and no IPv6 socket either.
    return only_these_in("/proc/net/udp", port, inodes, count) != 0 &&
           only_these_in("/proc/net/udp6", port, inodes, count) != 0;
}
