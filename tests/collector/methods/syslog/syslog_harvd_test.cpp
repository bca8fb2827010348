// harvd itself receiving syslog lines on loopback, where what matters is the
// whole process: a stop during a flood, lines queued while it was frozen
// with SIGSTOP, the kernel's drops of a burst, a second collector started
// on the same port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/methods/syslog/sock.h"
#include "collector/methods/syslog/udp_group.h"
#include "tests/collector/alerts/alert_test_support.h"
#include "tests/collector/methods/syslog/syslog_test_support.h"
#include "tests/support/process.h"
#include "tests/support/syscall_kill.h"
#include "tests/support/tcp_client.h"
#include "tests/support/udp_send.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// A BIND 9 query line from host srv1 for `name`.
std::string query_line(const std::string& name)
{
    return "<30>Mar  5 12:00:00 srv1 named[7]: client @0x7f3ec80d0098 127.0.0.1#40359 (" + name + "): query: " +
           name + " IN A +E(0)K (127.0.0.1)";
}

bytes as_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// A socket to the collector's port from 127.0.0.1 (`from` for another
// loopback address), sends never blocking longer than 100 ms; -1 on failure.
int connect_tcp(int port, const char* from = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{}, to{};
    at.sin_family = to.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr(from);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(static_cast<uint16_t>(port));
    timeval limit{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// The inodes of the IPv4 UDP sockets bound to `port`, from the kernel's table.
std::set<std::string> udp_sockets_on(int port)
{
    char local[32];
    snprintf(local, sizeof local, ":%04X ", port);
    std::set<std::string> inodes;
    std::istringstream table(read_file("/proc/net/udp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
        if (words.size() > 9 && (words[1] + " ").find(local) != std::string::npos) {
            inodes.insert(words[9]);
        }
    }
    return inodes;
}

// Sets the receive buffer of every UDP socket bound to `port` in process
// `pid` (every socket of its group), through copies of its descriptors, to
// what a host without the privilege to go beyond a small net.core.rmem_max
// grants. "" or what failed.
std::string set_udp_buffer(int pid, int port, int bytes)
{
    const std::set<std::string> inodes = udp_sockets_on(port);
    if (inodes.empty()) {
        return "no udp socket on the port";
    }
    size_t set_count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) != 0 || inodes.count(target.substr(8, target.size() - 9)) == 0) {
            continue;
        }
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        const int copy = pidfd < 0 ? -1
                                   : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd,
                                                              std::stoi(fd.path().filename().string()), 0));
        const bool set = copy >= 0 && setsockopt(copy, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
        const std::string error = set ? "" : std::string("pidfd_getfd or setsockopt: ") + strerror(errno);
        if (copy >= 0) {
            close(copy);
        }
        if (pidfd >= 0) {
            close(pidfd);
        }
        if (!set) {
            return error;
        }
        ++set_count;
    }
    return set_count == inodes.size() ? "" : "a socket on the port is not the process's";
}

class SyslogHarvd : public testing::Test {
protected:
    temp_dir dir;
    int port = syslog_test::free_port();

    // harvd running `settings` and `entries` with its files in `sub` of the
    // test's folder, once its listeners on the port listen; run through
    // `wrapper` (nice, strace) when one is given.
    std::unique_ptr<child_process> start(const std::string& entries, const std::string& settings = "",
                                         const std::string& sub = "one", bool wait = true,
                                         const std::vector<std::string>& wrapper = {})
    {
        fs::create_directories(dir.file(sub + "/al"));
        fs::create_directories(dir.file(sub + "/alerts"));
        const std::string conf = dir.file(sub + "/harvd.conf");
        write_file(conf, "al_dir = " + dir.file(sub + "/al") + "\nalert_dir = " + dir.file(sub + "/alerts") +
                             "\n" + settings + entries);
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {HARVD_BIN, "--run-console", log_path(sub), conf});
        auto harvd = std::make_unique<child_process>(argv, dir.path(), dir.file(sub + "/console.out"));
        if (wait) {
            const size_t listeners = entries.find("protocol:2") != std::string::npos ? 2 : 1;
            EXPECT_TRUE(wait_until(
                [&] {
                    std::string text = log(sub);
                    size_t n = 0;
                    for (size_t at = 0; (at = text.find("syslog server listening on port", at)) != std::string::npos;
                         ++at) {
                        ++n;
                    }
                    return n == listeners;
                },
                10000))
                << log(sub);
        }
        return harvd;
    }
    std::string method(int id, int protocol) const
    {
        return "method = type:dnsq-req-bind9-syslog id:" + std::to_string(id) +
               " node_id:1 hostname:srv1 source_ip:127.0.0.1 server_ip:127.0.0.1 protocol:" +
               std::to_string(protocol) + " port:" + std::to_string(port) + "\n";
    }
    std::string log_path(const std::string& sub = "one") const { return dir.file(sub + "/harvd.log"); }
    std::string log(const std::string& sub = "one") const
    {
        return file_exists(log_path(sub)) ? read_file(log_path(sub)) : "";
    }
    std::multiset<std::string> logged(size_t* bad, const std::string& sub = "one") const
    {
        return alert_test::logged_query_names(dir.file(sub + "/al"), bad);
    }
    // Waits until the activity logs stop growing for 300 ms.
    void wait_until_quiet(const std::string& sub = "one")
    {
        size_t bad = 0, last = SIZE_MAX;
        for (int i = 0; i < 100; ++i) {
            size_t now = logged(&bad, sub).size();
            if (now == last) {
                return;
            }
            last = now;
            sleep_ms(300);
        }
    }
};

// The campaign: UDP senders flooding good and bad lines, TCP senders
// flooding over their connections, a stranger opening connection after
// connection, and SIGTERM in the middle of it all.
TEST_F(SyslogHarvd, StopDuringAFloodEndsInTimeAndEveryAlertHasItsLine)
{
    // At a lower priority, so the senders outpace it all along, whatever
    // else the machine runs.
    auto harvd = start(method(1, 1) + method(2, 2) + "alert = id:9 type:dns-query-watch query_name:*.watch.test\n",
                       "verbose = 0\nrotate_interval = 1000000000\n", "one", true, {"/usr/bin/nice", "-n", "10"});
    ASSERT_FALSE(HasFatalFailure());
    // What the socket holds at the stop is handed on: with the large buffer
    // that harvd takes as root, a sanitizer build on a busy machine needs
    // longer than the bound for that. The bound is what is tested here, so
    // the buffer is the small one of a host without that privilege.
    ASSERT_EQ(set_udp_buffer(harvd->pid(), port, sock_rcvbuf_bytes), "");

    constexpr int udp_senders = 3, tcp_senders = 2;
    std::atomic<bool> stop{false};
    std::vector<std::atomic<uint64_t>> sent(udp_senders + tcp_senders);
    std::atomic<uint64_t> bad_sent{0}, stranger_connections{0};
    std::vector<std::atomic<bool>> refused(udp_senders + tcp_senders);  // TCP senders that could not connect
    // Every tenth name is watched and raises an alert.
    auto name_of = [](const std::string& sender, uint64_t i) {
        return sender + "-" + std::to_string(i) + (i % 10 == 0 ? ".watch.test" : ".flood.test");
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < udp_senders; ++k) {
        threads.emplace_back([&, k] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = inet_addr("127.0.0.1");
            const std::string bad[] = {"no header at all", "<30>Mar  5 12:00:00 other named[7]: client x",
                                       "<30>Mar  5 12:00:00 srv1 named[7]: client @0x1 garbage (",
                                       "<30>Mar  5 12:00:00 srv1 named[7]: client @0x1 1.2.3.4#1 (a): query: a IN"};
            for (uint64_t i = 0; !stop.load(); ++i) {
                std::string line = i % 5 == 4 ? bad[i / 5 % 4] : query_line(name_of("u" + std::to_string(k), i));
                if (sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                    continue;
                }
                if (i % 5 == 4) {
                    ++bad_sent;
                } else {
                    sent[k] = i + 1;  // names 0..i sent, less the bad ones
                }
            }
            close(fd);
        });
    }
    for (int k = 0; k < tcp_senders; ++k) {
        threads.emplace_back([&, k] {
            int fd = connect_tcp(port);
            refused[udp_senders + k] = fd < 0;
            uint64_t i = 0;
            while (fd >= 0 && !stop.load()) {
                std::string batch;
                for (int j = 0; j < 50; ++j, ++i) {
                    batch += query_line(name_of("t" + std::to_string(k), i)) + "\n";
                }
                sent[udp_senders + k] = i;  // handed to the socket, perhaps not all of them taken
                size_t done = 0;
                while (done < batch.size() && !stop.load()) {
                    ssize_t n = send(fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        break;
                    }
                    done += n > 0 ? static_cast<size_t>(n) : 0;
                }
                if (done < batch.size()) {
                    break;
                }
            }
            if (fd >= 0) {
                close(fd);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            int fd = connect_tcp(port, "127.0.0.2");
            if (fd >= 0) {
                send(fd, "junk", 4, MSG_NOSIGNAL);
                close(fd);
                ++stranger_connections;
            }
        }
    });

    // The stop comes with the flood under way: each sender busy (or, over
    // TCP, refused: a loaded harvd may leave no room in the backlog), the
    // stranger at work, lines logged and a watched name alerted. Looked at
    // without reading the files, which grow by megabytes while one would be
    // read.
    auto any_alert = [&] {
        for (const auto& entry : fs::directory_iterator(dir.file("one/alerts"))) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".alert") == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            for (size_t k = 0; k < sent.size(); ++k) {
                if (sent[k].load() < 1000 && !refused[k].load()) return false;
            }
            if (stranger_connections.load() < 10) return false;
            std::error_code ec;
            return fs::file_size(dir.file("one/al/dnsq-req.al"), ec) > 0 && any_alert();
        },
        20000))
        << log();
    const auto term_at = clock_type::now();
    harvd->send(SIGTERM);
    const bool closed = wait_until([&] { return !holds_open(harvd->pid(), "dnsq-req.al"); }, 20000);
    const auto closed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - term_at).count();
    process_result done;
    const bool ended = harvd->wait_for(20000, done);
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_TRUE(closed && ended) << log();
    EXPECT_EQ(done.status, 0) << log();

    const std::string text = log();
    // Each listener handed on what it held and ended within its bound.
    EXPECT_EQ(text.find("still busy at stop"), std::string::npos) << closed_ms << " ms\n" << text;
    size_t bad = 0;
    std::multiset<std::string> names = logged(&bad);
    EXPECT_EQ(bad, 0u);
    // Only lines that were sent, each once; no bad line became a record.
    uint64_t strangers = 0, watched_logged = 0;
    for (auto it = names.begin(); it != names.end(); it = names.upper_bound(*it)) {
        EXPECT_EQ(names.count(*it), 1u) << *it;
        // "<u|t><sender>-<number>.<watch|flood>.test"
        const std::string& n = *it;
        const size_t dot = n.find('.');
        const std::string suffix = dot == std::string::npos ? "" : n.substr(dot);
        if (n.size() < 4 || (n[0] != 'u' && n[0] != 't') || n[1] < '0' || n[1] > '9' || n[2] != '-' ||
            (suffix != ".watch.test" && suffix != ".flood.test") ||
            n.find_first_not_of("0123456789", 3) != dot || dot == 3) {
            ++strangers;
            continue;
        }
        const int k = (n[1] - '0') + (n[0] == 't' ? udp_senders : 0);
        strangers += k < udp_senders + tcp_senders && std::stoull(n.substr(3, dot - 3)) < sent[k].load() ? 0 : 1;
        watched_logged += suffix == ".watch.test" ? 1 : 0;
    }
    EXPECT_EQ(strangers, 0u);
    // Every alert file belongs to a logged line.
    uint64_t alerts = 0, orphans = 0;
    for (const auto& [number, content] : alert_test::alert_files(dir.file("one/alerts"))) {
        ++alerts;
        const std::string key = "query_name: ";
        const size_t at = content.find(key);
        const size_t end = at == std::string::npos ? at : content.find('\r', at);
        orphans += end != std::string::npos && names.count(content.substr(at + key.size(), end - at - key.size())) == 1
                       ? 0
                       : 1;
    }
    EXPECT_EQ(orphans, 0u) << alerts << " alert files";
    const uint64_t late = alert_test::sum_of(text, R"(([0-9]+) lines lost: they came after the log was closed at stop)");
    const uint64_t queue_full = alert_test::sum_of(text, R"(alert queue full \([0-9]+ alerts\): ([0-9]+) alerts dropped)");
    const uint64_t kernel = alert_test::sum_of(text, R"(([0-9]+) datagrams dropped by the kernel since the last report)");
    // Of the first n names of a UDP sender, every fifth was a bad line instead.
    uint64_t udp_good = 0, tcp_total = 0;
    for (int k = 0; k < udp_senders; ++k) {
        udp_good += sent[k].load() - sent[k].load() / 5;
    }
    for (int k = 0; k < tcp_senders; ++k) {
        tcp_total += sent[udp_senders + k].load();
    }
    printf("campaign: udp good lines sent %llu, bad lines %llu, tcp lines sent %llu, stranger connections %llu; "
           "logged %zu (watched %llu), alert files %llu, lines lost after close %llu, kernel drops reported %llu, "
           "alerts dropped (queue full) %llu; logs closed %lld ms after SIGTERM\n",
           static_cast<unsigned long long>(udp_good), static_cast<unsigned long long>(bad_sent.load()),
           static_cast<unsigned long long>(tcp_total), static_cast<unsigned long long>(stranger_connections.load()),
           names.size(), static_cast<unsigned long long>(watched_logged), static_cast<unsigned long long>(alerts),
           static_cast<unsigned long long>(late), static_cast<unsigned long long>(kernel),
           static_cast<unsigned long long>(queue_full), static_cast<long long>(closed_ms));
    EXPECT_GT(names.size(), 0u);
    EXPECT_GT(stranger_connections.load(), 0u);
}

// The lines of one activity log in the order they were written: the rotated
// files by their suffix, then the current file.
std::vector<std::string> lines_in_order(const std::string& dir, const std::string& log_name)
{
    std::map<long long, std::string> rotated;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(log_name + ".", 0) == 0) {
            rotated[std::stoll(file.substr(log_name.size() + 1))] = entry.path().string();
        }
    }
    std::vector<std::string> lines;
    auto add = [&](const std::string& path) {
        for (const std::string& line : alert_test::crlf_lines(read_file(path))) {
            lines.push_back(line);
        }
    };
    for (const auto& [suffix, path] : rotated) {
        add(path);
    }
    add(dir + "/" + log_name);
    return lines;
}

// Several TCP connections and UDP senders at once, DNS queries and DHCP
// lines mixed, each TCP stream cut into pieces that split its lines, for
// two seconds while the activity logs rotate every second: in each log every line is whole and
// each source's lines come in the order it sent them, none lost, none twice;
// every alert belongs to a logged line.
TEST_F(SyslogHarvd, InterleavedSourcesKeepTheirOrderAndWholeLines)
{
    const std::string at_port = " port:" + std::to_string(port) + "\n";
    const std::string dhcp_method = "method = type:dhcp-pkt-isc-syslog node_id:1 hostname:dhcp1 source_ip:127.0.0.1";
    auto harvd = start(method(1, 1) + method(2, 2) + dhcp_method + " id:3 protocol:1" + at_port + dhcp_method +
                           " id:4 protocol:2" + at_port +
                           "alert = id:9 type:dns-query-watch query_name:*.watch.test\n"
                           "alert = id:10 type:dhcp-mac-watch mac:020000000001\n",
                       "rotate_interval = 1\n");
    ASSERT_FALSE(HasFatalFailure());

    constexpr int tcp_conns = 4, udp_senders = 3, per_source = 3000;
    // Line i of a source: every fourth a DHCP line naming the source and i as
    // its host, the others a query for "<source>-<i>"; a few of each watched.
    auto line_of = [](const std::string& source, int i) {
        const std::string tag = source + "-" + std::to_string(i);
        if (i % 4 == 3) {
            return "<30>Mar  5 12:00:00 dhcp1 dhcpd[7]: DHCPACK on 10.0.0.9 to 02:00:00:00:00:0" +
                   std::string(i % 40 == 3 ? "1" : "2") + " (" + tag + ") via eth0";
        }
        return query_line(tag + (i % 10 == 0 ? ".watch.test" : ".order.test"));
    };
    std::vector<std::thread> senders;
    for (int k = 0; k < tcp_conns; ++k) {
        senders.emplace_back([&, k] {
            std::string stream;
            for (int i = 0; i < per_source; ++i) {
                stream += line_of("t" + std::to_string(k), i) + "\n";
            }
            int fd = connect_tcp(port);
            ASSERT_GE(fd, 0);
            timeval patient{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patient, sizeof patient);
            // Pieces of 1 to 3000 bytes: lines split across receives.
            size_t piece = static_cast<size_t>(k) * 677;
            for (size_t done = 0; done < stream.size();) {
                piece = (piece * 7 + 13) % 3000 + 1;
                ssize_t n = send(fd, stream.data() + done, std::min(piece, stream.size() - done), MSG_NOSIGNAL);
                ASSERT_GT(n, 0) << strerror(errno);
                done += static_cast<size_t>(n);
                sleep_ms(7);  // about 300 pieces: two seconds
            }
            close(fd);
        });
    }
    for (int k = 0; k < udp_senders; ++k) {
        senders.emplace_back([&, k] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = inet_addr("127.0.0.1");
            for (int i = 0; i < per_source; ++i) {
                const std::string line = line_of("u" + std::to_string(k), i);
                ASSERT_EQ(sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                          static_cast<ssize_t>(line.size()));
                if (i % 2 == 1) {
                    sleep_ms(1);  // two seconds, and a socket buffer of any size holds what harvd has not read
                }
            }
            close(fd);
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    ASSERT_FALSE(HasFatalFailure());
    wait_until_quiet();
    harvd->send(SIGTERM);
    process_result done;
    ASSERT_TRUE(harvd->wait_for(20000, done));
    EXPECT_EQ(done.status, 0) << log();
    const std::string text = log();
    EXPECT_EQ(text.find("dropped by the kernel"), std::string::npos) << text;

    // Whole lines only; (source, i) of each, method ids by transport.
    const std::regex dnsq(R"(^([12])\|1\|-?[0-9]+\|7f000001\|7f000001\|([tu][0-9])-([0-9]+)\.(watch|order)\.test\|1\|1$)");
    const std::regex dhcp(R"(^([34])\|1\|-?[0-9]+\|5\|0a000009\|02000000000([12])\|([tu][0-9])-([0-9]+)\|00000000$)");
    std::map<std::string, std::vector<int>> seen;  // "<log> <source>" -> i in file order
    std::set<std::string> watched;                 // names and host names of watched lines logged
    size_t files_with_lines = 0;
    for (const auto& entry : fs::directory_iterator(dir.file("one/al"))) {
        const std::string file = entry.path().filename().string();
        files_with_lines += file.rfind("dnsq-req.al", 0) == 0 && fs::file_size(entry.path()) > 0 ? 1 : 0;
    }
    for (const std::string& line : lines_in_order(dir.file("one/al"), "dnsq-req.al")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, dnsq)) << "not whole: " << line;
        EXPECT_EQ(m[1].str(), m[2].str()[0] == 'u' ? "1" : "2") << line;
        seen["dnsq " + m[2].str()].push_back(std::stoi(m[3]));
        if (m[4] == "watch") {
            watched.insert(m[2].str() + "-" + m[3].str() + ".watch.test");
        }
    }
    for (const std::string& line : lines_in_order(dir.file("one/al"), "dhcp-pkt.al")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, dhcp)) << "not whole: " << line;
        EXPECT_EQ(m[1].str(), m[3].str()[0] == 'u' ? "3" : "4") << line;
        seen["dhcp " + m[3].str()].push_back(std::stoi(m[4]));
        if (m[2] == "1") {
            watched.insert(m[3].str() + "-" + m[4].str());
        }
    }
    EXPECT_GE(files_with_lines, 2u) << "the logs rotated while lines came";
    std::vector<std::string> sources;
    for (int k = 0; k < tcp_conns; ++k) sources.push_back("t" + std::to_string(k));
    for (int k = 0; k < udp_senders; ++k) sources.push_back("u" + std::to_string(k));
    for (const std::string& source : sources) {
        std::vector<int> want_dnsq, want_dhcp;
        for (int i = 0; i < per_source; ++i) {
            (i % 4 == 3 ? want_dhcp : want_dnsq).push_back(i);
        }
        EXPECT_EQ(seen["dnsq " + source], want_dnsq) << source << ": every query once, in the order sent";
        EXPECT_EQ(seen["dhcp " + source], want_dhcp) << source << ": every DHCP line once, in the order sent";
    }

    // Every alert names a logged line, and every watched line raised one.
    std::set<std::string> alerted;
    for (const auto& [number, content] : alert_test::alert_files(dir.file("one/alerts"))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(content, m, std::regex(R"((query_name|client_hostname): ([^\r\n]*))")))
            << content;
        EXPECT_EQ(watched.count(m[2].str()), 1u) << "an alert without its line: " << content;
        EXPECT_TRUE(alerted.insert(m[2].str()).second) << "twice: " << content;
    }
    EXPECT_EQ(alerted, watched);
}

// Lines are held only while their batch is worked through: a line is in the
// activity log while its sender, connection still open, sends nothing more,
// also after batches that filled the receive.
TEST_F(SyslogHarvd, ALineIsWrittenBeforeTheReceiverWaitsForMore)
{
    auto harvd = start(method(1, 1) + method(2, 2));
    ASSERT_FALSE(HasFatalFailure());
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    const std::string over_tcp = query_line("alone.tcp.test") + "\n";
    ASSERT_EQ(send(fd, over_tcp.data(), over_tcp.size(), MSG_NOSIGNAL), static_cast<ssize_t>(over_tcp.size()));
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, as_bytes(query_line("alone.udp.test"))), "");
    size_t bad = 0;
    EXPECT_TRUE(wait_until([&] { return logged(&bad).size() == 2; }, 5000)) << log();
    // Whole batches queued while harvd is frozen: after a full batch the
    // receiver reads on without waiting, and the lines are written once
    // nothing more has come.
    size_t expected = 2;
    for (const int count : {sock_batch_datagrams, 2 * sock_batch_datagrams}) {
        harvd->send(SIGSTOP);
        std::vector<bytes> queued;
        for (int i = 0; i < count; ++i) {
            queued.push_back(as_bytes(query_line("batch" + std::to_string(count) + "-" + std::to_string(i) + ".test")));
        }
        ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port, queued), "");
        harvd->send(SIGCONT);
        expected += static_cast<size_t>(count);
        EXPECT_TRUE(wait_until([&] { return logged(&bad).size() == expected; }, 5000)) << count << "\n" << log();
    }
    close(fd);
    harvd->send(SIGTERM);
    process_result done;
    ASSERT_TRUE(harvd->wait_for(20000, done));
}

// A sender that only writes and never reads, connected when harvd stops:
// once harvd has exited, its writes fail, rather than going on for minutes
// into a connection that nothing reads any more.
TEST_F(SyslogHarvd, AWriteOnlySenderConnectedAtStopSeesItsWritesFailOnceHarvdHasExited)
{
    auto harvd = start(method(1, 1) + method(2, 2));
    ASSERT_FALSE(HasFatalFailure());
    tcp_client sender(port);
    ASSERT_TRUE(sender.send(query_line("before.stop.test") + "\n"));
    size_t bad = 0;
    ASSERT_TRUE(wait_until([&] { return logged(&bad).count("before.stop.test") == 1; }, 5000)) << log();
    harvd->send(SIGTERM);
    process_result done;
    ASSERT_TRUE(harvd->wait_for(20000, done));
    EXPECT_EQ(done.status, 0) << log();
    EXPECT_TRUE(sender.send_fails_within(query_line("after.exit.test") + "\n", 1000));
}

// Lines, an empty datagram and more lines queued while harvd is frozen,
// from several senders, so on every socket of the port, then SIGTERM and
// SIGCONT: the stop begins with the empty datagram queued, and what every
// socket holds is handed on.
TEST_F(SyslogHarvd, EmptyDatagramQueuedAtAStopEndsNothing)
{
    auto harvd = start(method(1, 1), "rotate_interval = 1000000000\n");
    ASSERT_FALSE(HasFatalFailure());
    harvd->send(SIGSTOP);
    constexpr int senders = 12;
    for (int k = 0; k < senders; ++k) {
        std::vector<bytes> queued;
        for (int i = k; i < 300; i += senders) {
            if (i == 150) {
                queued.push_back(bytes());
            }
            queued.push_back(as_bytes(query_line("q" + std::to_string(i) + ".example.test")));
        }
        ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port, queued), "");
    }
    harvd->send(SIGTERM);
    harvd->send(SIGCONT);
    process_result done;
    ASSERT_TRUE(harvd->wait_for(20000, done));
    EXPECT_EQ(done.status, 0);
    size_t bad = 0;
    std::multiset<std::string> names = logged(&bad);
    int missing = 0;
    for (int i = 0; i < 300; ++i) {
        missing += names.count("q" + std::to_string(i) + ".example.test") == 1 ? 0 : 1;
    }
    EXPECT_EQ(missing, 0) << log();
    EXPECT_EQ(log().find("dropped by the kernel"), std::string::npos) << "the socket buffer held them all";
}

// Bursts far beyond the socket buffers while harvd is frozen, from one
// sender and from many, which the port's sockets share: what the kernel
// dropped, summed over the sockets, is reported at the next rotation, with
// the kernel's count: with the lines logged it makes up every datagram sent.
TEST_F(SyslogHarvd, KernelDropsOfABurstAreReported)
{
    for (const int senders : {1, 12}) {
        const std::string sub = "senders-" + std::to_string(senders);
        SCOPED_TRACE(sub);
        auto harvd = start(method(1, 1), "rotate_interval = 1\n", sub);
        ASSERT_FALSE(HasFatalFailure());
        // The small buffer of a host without the privilege, on every socket,
        // so that a burst overflows each socket it reaches.
        ASSERT_EQ(set_udp_buffer(harvd->pid(), port, sock_rcvbuf_bytes), "");
        const int per_sender = 2 * sock_rcvbuf_bytes / 256 + 1000;
        harvd->send(SIGSTOP);
        for (int k = 0; k < senders; ++k) {
            std::vector<bytes> queued;
            for (int i = 0; i < per_sender; ++i) {
                queued.push_back(as_bytes(query_line("b" + std::to_string(k) + "-" + std::to_string(i) + ".example.test")));
            }
            ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port, queued), "");
        }
        harvd->send(SIGCONT);
        const std::string warning = "*** WARN *** syslog udp port " + std::to_string(port) + ": ";
        EXPECT_TRUE(wait_until([&] { return log(sub).find(warning) != std::string::npos; }, 10000))
            << "reported at a rotation, before any stop\n" << log(sub);
        wait_until_quiet(sub);
        harvd->send(SIGTERM);
        process_result done;
        ASSERT_TRUE(harvd->wait_for(20000, done));
        EXPECT_EQ(done.status, 0);
        size_t bad = 0;
        const uint64_t logged_lines = logged(&bad, sub).size();
        const uint64_t dropped =
            alert_test::sum_of(log(sub), "syslog udp port " + std::to_string(port) +
                                             R"(: ([0-9]+) datagrams dropped by the kernel since the last report\r\n)");
        EXPECT_GT(logged_lines, 0u);
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(dropped, static_cast<uint64_t>(senders) * per_sender - logged_lines) << log(sub);
    }
}

TEST_F(SyslogHarvd, SecondCollectorOnTheSameUdpPortFailsToStart)
{
    auto first = start(method(1, 1));
    ASSERT_FALSE(HasFatalFailure());
    auto second = start(method(1, 1), "", "two", false);
    process_result done;
    ASSERT_TRUE(second->wait_for(10000, done)) << "the second collector runs\n" << log("two");
    EXPECT_EQ(done.status, EADDRINUSE);
    EXPECT_NE(log("two").find("*** ERROR *** bind() failed: " + std::to_string(EADDRINUSE) + "\r\n"),
              std::string::npos)
        << log("two");
    // The first one still receives the lines.
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, as_bytes(query_line("still.example.test"))), "");
    size_t bad = 0;
    EXPECT_TRUE(wait_until([&] { return logged(&bad).count("still.example.test") == 1; }, 5000)) << log();
    first->send(SIGTERM);
    EXPECT_TRUE(first->wait_for(20000, done));
}

// A UDP socket bound to address:port (an IPv6 socket for an address with a
// ':'), with `option` (0: none) set before; -1 with errno when the bind fails.
int bound_udp(int port, int option, const char* address = "0.0.0.0")
{
    const bool v6 = strchr(address, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (option != 0) {
        setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = inet_addr(address);
    sockaddr_in6 at6{};
    at6.sin6_family = AF_INET6;
    at6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &at6.sin6_addr);
    const int rc = v6 ? bind(fd, reinterpret_cast<sockaddr*>(&at6), sizeof at6)
                      : bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    if (rc != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// However a program of the same user holds the port, SO_REUSEPORT
// included, start-up fails as for a second collector.
TEST_F(SyslogHarvd, UdpPortHeldByAnotherSocketFailsTheStart)
{
    struct row {
        const char* name;
        int option;
        const char* address;
    };
    for (const row& r : {row{"plain", 0, "0.0.0.0"}, row{"SO_REUSEADDR", SO_REUSEADDR, "0.0.0.0"},
                         row{"SO_REUSEPORT", SO_REUSEPORT, "0.0.0.0"},
                         row{"SO_REUSEPORT on 127.0.0.1", SO_REUSEPORT, "127.0.0.1"}}) {
        SCOPED_TRACE(r.name);
        const int held = bound_udp(port, r.option, r.address);
        ASSERT_GE(held, 0) << strerror(errno);
        const std::string sub = std::string("held-") + std::to_string(r.option) + "-" + r.address;
        auto harvd = start(method(1, 1), "", sub, false);
        process_result done;
        ASSERT_TRUE(harvd->wait_for(10000, done)) << log(sub);
        EXPECT_EQ(done.status, EADDRINUSE) << log(sub);
        EXPECT_NE(log(sub).find("*** ERROR *** bind() failed: " + std::to_string(EADDRINUSE) + "\r\n"),
                  std::string::npos)
            << log(sub);
        close(held);
    }
}

// A program of the same user that binds 0.0.0.0 on the port with
// SO_REUSEPORT while harvd listens: either the kernel refuses it, or it
// joins harvd's sockets and is handed none of the datagrams of many senders.
TEST_F(SyslogHarvd, ASocketJoiningThePortLaterTakesNoDatagram)
{
    auto harvd = start(method(1, 1));
    ASSERT_FALSE(HasFatalFailure());
    const int joiner = bound_udp(port, SO_REUSEPORT);
    if (joiner < 0) {
        EXPECT_EQ(errno, EADDRINUSE);
    } else {
        constexpr int senders = 16, per_sender = 20;
        for (int k = 0; k < senders; ++k) {
            std::vector<bytes> lines;
            for (int i = 0; i < per_sender; ++i) {
                lines.push_back(as_bytes(query_line("j" + std::to_string(k) + "-" + std::to_string(i) + ".test")));
            }
            ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port, lines), "");
        }
        size_t bad = 0;
        EXPECT_TRUE(wait_until([&] { return logged(&bad).size() == senders * per_sender; }, 10000)) << log();
        char byte;
        EXPECT_EQ(recv(joiner, &byte, 1, MSG_DONTWAIT), -1) << "the joiner took a datagram";
        close(joiner);
    }
    harvd->send(SIGTERM);
    process_result done;
    EXPECT_TRUE(harvd->wait_for(20000, done));
    EXPECT_EQ(done.status, 0);
}

// harvd's second bind held up by strace (the first, plain one has taken the
// port): a socket of the same user with SO_REUSEPORT that binds meanwhile
// would share the port, so start-up fails as if the port had been taken. A
// port of a single socket lets no such socket in at all.
// An IPv6 socket on the IPv4-mapped address is an IPv4 socket of the port
// to the kernel, but listed in /proc/net/udp6.
TEST_F(SyslogHarvd, ASocketSlippingInWhileThePortsSocketsAreBoundFailsTheStart)
{
    SKIP_WITHOUT_STRACE();
    for (const char* address : {"0.0.0.0", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(address);
        const std::string sub = std::string("slip-") + (strchr(address, ':') != nullptr ? "v6" : "v4");
        auto harvd = start(method(1, 1), "", sub, false, delayed_at({}, "bind", 2000000, false, 2));
        int joiner = -1;
        ASSERT_TRUE(wait_until([&] { return !udp_sockets_on(port).empty(); }, 10000)) << log(sub);
        // The first socket takes SO_REUSEPORT right after its bind.
        wait_until([&] { return (joiner = bound_udp(port, SO_REUSEPORT, address)) >= 0; }, 1000);
        process_result done;
        if (joiner >= 0) {
            ASSERT_TRUE(harvd->wait_for(10000, done)) << log(sub);
            EXPECT_EQ(done.status, EADDRINUSE) << log(sub);
            EXPECT_NE(log(sub).find("*** ERROR *** bind() failed: " + std::to_string(EADDRINUSE) + "\r\n"),
                      std::string::npos)
                << log(sub);
            close(joiner);
        } else {
            // No socket could slip in: the port was one plain socket's all along.
            EXPECT_TRUE(wait_until([&] { return log(sub).find("syslog server listening") != std::string::npos; },
                                   10000));
            harvd->send(SIGTERM);
            EXPECT_TRUE(harvd->wait_for(20000, done));
        }
    }
}

}  // namespace
