#include "collector/methods/syslog/udp_group.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "collector/core/log.h"
#include "collector/methods/syslog/udp_port_table.h"
#include "collector/methods/syslog/udp_spread.h"

namespace {

void set_option(sock* s, int name, const void* value, socklen_t len, const char* text)
{
    if (setsockopt(s->socket, SOL_SOCKET, name, value, len) != 0) {
        log_error_exit(errno, "setsockopt(%s) failed: %d", text, errno);
    }
}

// Whether every UDP socket bound to the port is one of the members.
// Without the kernel's table (no /proc) it cannot tell, and trusts the bind.
bool only_members_bound(int32_t port, int count, sock* members[])
{
    ino_t ours[udp_group_max] = {};
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (fstat(members[i]->socket, &st) != 0) {
            return true;
        }
        ours[i] = st.st_ino;
    }
    return udp_port_only_these(port, ours, count);
}

}  // namespace

int udp_group_size()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return n < 1 ? 1 : n > udp_group_max ? udp_group_max : n;
}

void udp_group_open(int32_t port, int count, sock* members[])
{
    for (int i = 0; i < count; ++i) {
        members[i] = sock_new();
        members[i]->port = port;
        members[i]->kind = sock_kind_udp;
        sock_create(members[i], i == 0);
    }
    if (count == 1) {
        sock_bind(members[0]);
        return;
    }
    // Until the group is whole, a sender's datagrams could go to one socket
    // and then to another, each read by its own thread: none is taken.
    for (int i = 0; i < count; ++i) {
        sock_refuse_input(members[i]);
    }
    // Plain: fails when any socket has the port, as a lone socket's bind would.
    sock_bind(members[0]);
    const int on = 1;
    for (int i = 0; i < count; ++i) {
        set_option(members[i], SO_REUSEPORT, &on, sizeof on, "SO_REUSEPORT");
        if (i > 0) {
            sock_bind(members[i]);
        }
    }
    // It names sockets 0 to count - 1 only, the collector's own, whatever
    // joins the group later.
    const int refused = udp_spread_attach(members[0]->socket, count);
    if (refused != 0) {
        log_message("udp port %d: senders shared out among its sockets by a hash of their address (bpf() failed: %d)",
                    port, refused);
    }
    if (!only_members_bound(port, count, members)) {
        log_error_exit(EADDRINUSE, "bind() failed: %d", EADDRINUSE);
    }
    for (int i = 0; i < count; ++i) {
        if (setsockopt(members[i]->socket, SOL_SOCKET, SO_DETACH_FILTER, &on, sizeof on) != 0 && errno != ENOENT) {
            log_error_exit(errno, "setsockopt(SO_DETACH_FILTER) failed: %d", errno);
        }
    }
}
