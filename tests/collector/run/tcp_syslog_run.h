// harvd itself, as a console or a service run, taking BIND 9 query lines
// (and ISC dhcpd lines) over TCP syslog on loopback, with its files in a
// folder of the test's own: for tests of what happens to the whole process
// and its files while lines flow.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/collector/alerts/alert_test_support.h"
#include "tests/collector/methods/syslog/syslog_test_support.h"
#include "tests/support/process.h"
#include "tests/support/tcp_client.h"

namespace tcp_syslog {

// A query line of host srv1 for `name`.
inline std::string query_line(const std::string& name)
{
    return "<30>Mar  5 12:00:00 srv1 named[7]: client @0x7f3ec80d0098 127.0.0.1#40359 (" + name + "): query: " +
           name + " IN A +E(0)K (127.0.0.1)";
}

// A DHCPACK line of host dhcp1 for the host name `host`.
inline std::string dhcp_line(const std::string& host)
{
    return "<30>Mar  5 12:00:00 dhcp1 dhcpd[7]: DHCPACK on 10.0.0.9 to 02:00:00:00:00:02 (" + host + ") via eth0";
}

// The name of query i of a test's flood.
inline std::string flood_name(int i)
{
    return "n" + std::to_string(i) + ".flood.test";
}

// Query lines for flood_name(first) to flood_name(first + count - 1), each
// with its line feed.
inline std::string flood_lines(int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += query_line(flood_name(i)) + "\n";
    }
    return text;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

class run {
public:
    temp_dir dir;
    const int port = syslog_test::free_port();
    std::unique_ptr<child_process> harvd;

    std::string al_dir() const { return dir.file("al"); }
    std::string al(const std::string& name = "dnsq-req.al") const { return al_dir() + "/" + name; }
    std::string log_path() const { return dir.file("harvd.log"); }
    std::string log() const { return file_exists(log_path()) ? read_file(log_path()) : ""; }

    // Starts harvd (--run-service when `service`, else --run-console) with
    // `settings` and a BIND 9 and an ISC dhcpd method on the TCP port, under
    // `file_size_limit` bytes when that is 0 or more; true once the port
    // answers. A later start runs on the same folder.
    bool start(bool service, const std::string& settings, long long file_size_limit = -1)
    {
        std::filesystem::create_directories(al_dir());
        const std::string conf = dir.file("harvd.conf");
        const std::string at_port = " source_ip:127.0.0.1 protocol:2 port:" + std::to_string(port) + "\n";
        write_file(conf, "al_dir = " + al_dir() + "\n" + settings +
                             "method = type:dnsq-req-bind9-syslog id:1 node_id:1 hostname:srv1 server_ip:127.0.0.1" +
                             at_port + "method = type:dhcp-pkt-isc-syslog id:2 node_id:1 hostname:dhcp1" + at_port);
        harvd = std::make_unique<child_process>(
            std::vector<std::string>{HARVD_BIN, service ? "--run-service" : "--run-console", log_path(), conf},
            dir.path(), dir.file("console.out"), file_size_limit);
        process_result ended;
        return wait_until([&] { return answers(port) || harvd->wait_for(0, ended); }, 20000) &&
               !harvd->wait_for(0, ended);
    }

    // Ends the run with SIGTERM; its result.
    process_result stop()
    {
        process_result r;
        harvd->send(SIGTERM);
        if (!harvd->wait_for(30000, r)) {
            ADD_FAILURE() << "harvd did not end after SIGTERM\n" << log();
        }
        return r;
    }

    // Whether harvd still runs.
    bool running()
    {
        process_result r;
        return !harvd->wait_for(0, r);
    }

    // The query names of every dnsq-req.al* file in the activity folder.
    std::multiset<std::string> logged(size_t* bad) const { return alert_test::logged_query_names(al_dir(), bad); }

    // Waits (bounded) until `count` query lines are logged or harvd has
    // ended; whether they are.
    bool wait_logged(size_t count)
    {
        size_t bad = 0;
        for (int waited = 0; waited < 60000; waited += 100) {
            if (logged(&bad).size() >= count || !running()) {
                break;
            }
            sleep_ms(100);
        }
        return logged(&bad).size() >= count;
    }
};

}  // namespace tcp_syslog
