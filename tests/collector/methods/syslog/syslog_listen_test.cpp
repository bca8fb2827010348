// Listeners on loopback with handlers that record what they are offered.
#include "collector/methods/syslog/syslog_listen.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/core/log.h"
#include "platform/clock.h"
#include "collector/core/warn_limit.h"
#include "collector/methods/syslog/udp_group.h"
#include "tests/collector/lasting_context.h"
#include "tests/collector/methods/syslog/syslog_test_support.h"
#include "tests/support/netns.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_clock.h"
#include "tests/support/udp_send.h"

namespace {

using namespace syslog_test;
using lines = std::vector<std::pair<int, std::string>>;

bytes as_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

class SyslogListen : public testing::Test {
protected:
    temp_dir dir;
    std::string log_path = dir.file("h.log");
    std::vector<syslog_listener*> started;
    collector_ctx& collector = *lasting_context();  // its listeners outlive the test

    void SetUp() override
    {
        warn_limit_reset_for_tests();
        log_open(log_path.c_str());
        std::lock_guard<std::mutex> hold(seen().lock);
        seen().lines.clear();
    }
    void TearDown() override
    {
        for (syslog_listener* l : started) {
            syslog_listener_stop_request(l);
        }
        for (syslog_listener* l : started) {
            syslog_listener_stop_finish(l);
        }
        log_close_for_tests();
        warn_limit_reset_for_tests();
    }
    std::string log() const { return file_exists(log_path) ? read_file(log_path) : ""; }

    // A listener with one recording handler per (id, host), in that order.
    syslog_listener* listen(int32_t protocol, int port, const std::vector<std::pair<int, const char*>>& handlers)
    {
        syslog_server* server = syslog_server_new(&collector, protocol, port);
        for (const auto& [id, host] : handlers) {
            syslog_handler_list_append(server, recording_handler(id, host));
        }
        syslog_listener* l = syslog_listener_start(server);
        started.push_back(l);
        return l;
    }

    // Opens connections to `port` until `clients` holds `count`, each
    // sending one line that is taken before the next connects: the short
    // listen backlog never overflows into slow retransmitted handshakes.
    void connect_each(int port, size_t count, std::vector<std::unique_ptr<tcp_client>>& clients)
    {
        while (clients.size() < count) {
            const size_t before = seen().size();
            clients.push_back(std::make_unique<tcp_client>(port));
            ASSERT_TRUE(clients.back()->connected()) << clients.size();
            ASSERT_TRUE(clients.back()->send(line_from("h1", "n: " + std::to_string(clients.size() - 1) + "\n")));
            ASSERT_TRUE(seen().wait_for(before + 1)) << clients.size();
        }
    }
};

TEST_F(SyslogListen, UdpAndTcpOnOnePortAreTwoListeners)
{
    const int port = free_port();
    ASSERT_NE(port, 0);
    listen(syslog_protocol_udp, port, {{1, "h1"}});
    listen(syslog_protocol_tcp, port, {{2, "h1"}});
    // A datagram is one line whatever it holds: the LF inside stays.
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, as_bytes(line_from("h1", "by: udp\nstill udp"))), "");
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(line_from("h1", "by: tcp\n")));
    ASSERT_TRUE(seen().wait_for(2)) << log();
    lines got = seen().snapshot();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (lines{{1, "by: udp\nstill udp"}, {2, "by: tcp\n"}}));
    const std::string p = std::to_string(port);
    EXPECT_NE(log().find("udp syslog server listening on port " + p + "\r\n"), std::string::npos) << log();
    EXPECT_NE(log().find("tcp syslog server listening on port " + p + "\r\n"), std::string::npos) << log();
    EXPECT_NE(log().find("received connection from 127.0.0.1\r\n"), std::string::npos) << log();
}

TEST_F(SyslogListen, HandlersAreOfferedTheLineInStartOrder)
{
    const int port = free_port();
    // 1 and 2 both want h1: 1 was started first and gets it. Only 2 wants h2.
    collector.verbose = 1;  // set before the listener thread starts, as at start-up
    listen(syslog_protocol_udp, port, {{1, "h1"}, {2, "h1"}, {3, "h2"}});
    // From one socket: the order of one sender's lines is kept.
    std::vector<bytes> datagrams;
    for (const char* host : {"h1", "h2", "nobody"}) {
        datagrams.push_back(as_bytes(line_from(host, "m: x")));
    }
    datagrams.push_back(as_bytes("no header at all, not even a stamp"));
    datagrams.push_back(as_bytes(line_from("h2", "m: last")));
    ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port, datagrams), "");
    ASSERT_TRUE(seen().wait_for(3));
    EXPECT_EQ(seen().snapshot(), (lines{{1, "m: x"}, {3, "m: x"}, {3, "m: last"}}));
    EXPECT_NE(log().find("received unhandled event from 127.0.0.1 (hostname=nobody)\r\n"), std::string::npos)
        << log();
    EXPECT_NE(log().find("received unhandled event from 127.0.0.1\r\n"), std::string::npos) << log();
}

// The receiving thread of each line taken, with the line.
std::mutex by_thread_lock;
std::vector<std::pair<int, std::string>>* by_thread = new std::vector<std::pair<int, std::string>>;

parse_result take_noting_thread(syslog_server*, syslog_handler* handler, syslog_event* event)
{
    if (strcmp(event->hostname, handler->hostname) != 0) {
        return parse_result::refused;
    }
    std::lock_guard<std::mutex> hold(by_thread_lock);
    by_thread->emplace_back(current_thread_id(), std::string(event->message, static_cast<size_t>(event->message_len - 1)));
    return parse_result::taken;
}

// Senders at once, each from a socket of its own: all of a sender's lines
// come through one receiving thread in the order sent, and the senders are
// shared out evenly over the threads of the port's sockets (a few senders
// each on a thread of its own), unless the kernel refused the program that
// does it and a hash of the sender chooses.
TEST_F(SyslogListen, EachUdpSendersLinesComeThroughOneThreadInOrder)
{
    for (const int senders : {2, 4, 16}) {
        SCOPED_TRACE(std::to_string(senders) + " senders");
        {
            std::lock_guard<std::mutex> hold(by_thread_lock);
            by_thread->clear();
        }
        const int port = free_port();
        syslog_server* server = syslog_server_new(&collector, syslog_protocol_udp, port);
        syslog_handler* handler = recording_handler(1, "h1");
        handler->parser = take_noting_thread;
        syslog_handler_list_append(server, handler);
        started.push_back(syslog_listener_start(server));
        constexpr int per_sender = 400;
        std::vector<std::thread> threads;
        for (int k = 0; k < senders; ++k) {
            threads.emplace_back([&, k] {
                udp_source from;
                for (int i = 0; i < per_sender; ++i) {
                    ASSERT_TRUE(from.send(port, line_from("h1", std::to_string(k) + " " + std::to_string(i))));
                    if (i % 50 == 49) {
                        sleep_ms(1);  // within any socket buffer
                    }
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        auto taken = [] {
            std::lock_guard<std::mutex> hold(by_thread_lock);
            return by_thread->size();
        };
        ASSERT_TRUE(wait_until([&] { return taken() == static_cast<size_t>(senders * per_sender); }, 10000))
            << taken();
        std::map<int, std::vector<int>> numbers;  // by sender, in the order taken
        std::map<int, std::set<int>> threads_of;  // by sender
        std::map<int, std::set<int>> senders_of;  // by thread
        {
            std::lock_guard<std::mutex> hold(by_thread_lock);
            for (const auto& [thread, message] : *by_thread) {
                int k = 0, i = 0;
                ASSERT_EQ(sscanf(message.c_str(), "%d %d", &k, &i), 2) << message;
                numbers[k].push_back(i);
                threads_of[k].insert(thread);
                senders_of[thread].insert(k);
            }
        }
        std::vector<int> in_order(per_sender);
        for (int i = 0; i < per_sender; ++i) {
            in_order[i] = i;
        }
        for (int k = 0; k < senders; ++k) {
            EXPECT_EQ(numbers[k], in_order) << "sender " << k;
            EXPECT_EQ(threads_of[k].size(), 1u) << "sender " << k;
        }
        if (log().find("senders shared out among its sockets by a hash") != std::string::npos) {
            continue;  // no eBPF here (not root, say): how the hash spreads them is left to chance
        }
        // Every socket's thread has its share: senders / sockets, one more for some.
        const int sockets = udp_group_size();
        const size_t fewest = senders / sockets, most = (senders + sockets - 1) / sockets;
        EXPECT_EQ(senders_of.size(), static_cast<size_t>(std::min(senders, sockets)));
        for (const auto& [thread, of] : senders_of) {
            EXPECT_TRUE(of.size() >= fewest && of.size() <= most)
                << of.size() << " senders on one thread of " << sockets;
        }
    }
}

TEST_F(SyslogListen, TcpFramingKeepsTerminatorsAndDropsAnUnterminatedTail)
{
    const int port = free_port();
    listen(syslog_protocol_tcp, port, {{1, "h1"}});
    // Sent in pieces that cut lines anywhere, so framing cannot rely on one read per line.
    const std::string stream = line_from("h1", "one\r\n") + line_from("h1", "two") + std::string(1, '\0') +
                               line_from("h1", "three\n") + line_from("h1", "tail without end");
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    for (size_t at = 0; at < stream.size(); at += 7) {
        ASSERT_TRUE(client.send(stream.substr(at, 7)));
        sleep_ms(1);
    }
    client.close();
    ASSERT_TRUE(seen().wait_for(3));
    sleep_ms(200);  // room for the tail, which must not come
    EXPECT_EQ(seen().snapshot(), (lines{{1, "one\r\n"}, {1, std::string("two") + '\0'}, {1, "three\n"}}));
}

TEST_F(SyslogListen, TcpLineFillingTheWholeBufferAndOneTooLong)
{
    const int port = free_port();
    listen(syslog_protocol_tcp, port, {{1, "h1"}});
    const std::string head = line_from("h1", "");
    // 4096 bytes with the LF as the last byte of the connection's buffer.
    const std::string full = head + std::string(4096 - head.size() - 1, 'f') + "\n";
    ASSERT_EQ(full.size(), 4096u);
    tcp_client client(port);
    ASSERT_TRUE(client.send(full + line_from("h1", "after\n")));
    ASSERT_TRUE(seen().wait_for(2));
    EXPECT_EQ(seen().snapshot()[0].second, full.substr(head.size()));
    EXPECT_EQ(seen().snapshot()[1].second, "after\n");
    // No terminator within 4096 bytes: the connection is closed with a warning.
    ASSERT_TRUE(client.send(head + std::string(5000, 'x')));
    EXPECT_TRUE(client.peer_closed(5000));
    EXPECT_NE(log().find("*** WARN *** line of more than 4096 bytes from 127.0.0.1: connection closed\r\n"),
              std::string::npos)
        << log();
}

TEST_F(SyslogListen, UdpDatagramSizes)
{
    const int port = free_port();
    listen(syslog_protocol_udp, port, {{1, "h1"}});
    const std::string head = line_from("h1", "");
    const std::string exact = head + std::string(4096 - head.size(), 'e');
    const std::string oversize = head + std::string(9000, 'o');
    ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port,
                            {as_bytes(exact), as_bytes(oversize), as_bytes(line_from("h1", "good: still logged"))}),
              "");
    ASSERT_TRUE(seen().wait_for(2)) << log();
    sleep_ms(100);  // room for a record of the oversize datagram, which must not come
    EXPECT_EQ(seen().snapshot(), (lines{{1, exact.substr(head.size())}, {1, "good: still logged"}}));
    EXPECT_NE(log().find("*** WARN *** recvfrom(4096) failed: " + std::to_string(EMSGSIZE) + "\r\n"),
              std::string::npos)
        << log();
}

TEST_F(SyslogListen, AbortedConnectionLeavesTheListenerServing)
{
    const int port = free_port();
    listen(syslog_protocol_tcp, port, {{1, "h1"}});
    {
        tcp_client rude(port);
        ASSERT_TRUE(rude.send(line_from("h1", "whole\n") + line_from("h1", "half a li")));
        // The reset comes once the listener has read them.
        ASSERT_TRUE(seen().wait_for(1));
        rude.abort();
    }
    tcp_client polite(port);
    ASSERT_TRUE(polite.send(line_from("h1", "next: logged\n")));
    ASSERT_TRUE(seen().wait_for(2));
    EXPECT_EQ(seen().snapshot(), (lines{{1, "whole\n"}, {1, "next: logged\n"}}));
}

TEST_F(SyslogListen, AcceptGoesOnAfterRunningOutOfDescriptors)
{
    const int port = free_port();
    // In a child process, so the lowered descriptor limit stays there.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            listen(syslog_protocol_tcp, port, {{1, "h1"}});
            // Opened now: while descriptors are short the log is read through it.
            const int log_fd = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
            auto warned_yet = [log_fd] {
                char text[8192];
                const ssize_t n = pread(log_fd, text, sizeof text - 1, 0);
                text[n > 0 ? n : 0] = '\0';
                return strstr(text, "*** WARN *** accept() failed: 24\r\n") != nullptr;
            };
            rlimit few{};
            getrlimit(RLIMIT_NOFILE, &few);
            const int lowest_free = dup(0);
            close(lowest_free);
            few.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;  // room for the client's socket only
            setrlimit(RLIMIT_NOFILE, &few);
            // Connected by the kernel, but the listener has no descriptor to accept it with.
            auto* starved = new tcp_client(port);
            // The listener tries again every 100 ms; a slow build takes longer to warn.
            bool warned = wait_until(warned_yet, 10000);
            sleep_ms(200);
            few.rlim_cur += 64;
            setrlimit(RLIMIT_NOFILE, &few);
            bool first = starved->connected() && starved->send(line_from("h1", "m: starved\n"));
            tcp_client next(port);
            bool second = next.send(line_from("h1", "m: next\n"));
            bool both = seen().wait_for(2);
            _exit(warned && first && second && both ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SyslogListen, WhenEverySlotIsTakenTheConnectionIdleLongestGivesWay)
{
    const int port = free_port();
    listen(syslog_protocol_tcp, port, {{1, "h1"}});
    std::vector<std::unique_ptr<tcp_client>> clients;
    connect_each(port, syslog_max_connections, clients);
    ASSERT_FALSE(HasFatalFailure());
    // The oldest connection speaks again: the second one is idle longest now.
    sleep_ms(5);
    ASSERT_TRUE(clients[0]->send(line_from("h1", "n: 0 again\n")));
    ASSERT_TRUE(seen().wait_for(syslog_max_connections + 1));
    tcp_client newcomer(port);
    ASSERT_TRUE(newcomer.send(line_from("h1", "n: newcomer\n")));
    EXPECT_TRUE(seen().wait_for(syslog_max_connections + 2)) << "the newcomer is served";
    EXPECT_TRUE(clients[1]->peer_closed(5000));
    EXPECT_NE(log().find("*** WARN *** 256 connections on tcp port " + std::to_string(port) +
                         " already: closing the one from 127.0.0.1\r\n"),
              std::string::npos)
        << log();
    ASSERT_TRUE(clients[0]->send(line_from("h1", "n: 0 still served\n")));
    EXPECT_TRUE(seen().wait_for(syslog_max_connections + 3));
    EXPECT_FALSE(clients[0]->peer_closed(100));
}

// A counter of the TCP statistics of the calling thread's network namespace
// (/proc/thread-self/net/netstat), -1 when it cannot be read.
long long tcp_ext_counter(const std::string& name)
{
    std::istringstream in(read_file("/proc/thread-self/net/netstat"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value) {
            if (key == name) {
                return std::stoll(value);
            }
        }
    }
    return -1;
}

// Forwarders connect again all at once after a restart. The accept queue
// must hold every connection the listener serves: one that overflows drops
// handshakes the senders took for done, which cost their lines or seconds of
// retransmissions. In a namespace of its own, so the queue's overflows
// counted there are this listener's alone.
TEST_F(SyslogListen, ABurstOfConnectionsAtOnceLosesNoLine)
{
    SKIP_WITHOUT_NETNS();
    veth_namespaces ns("10.214.0");
    ASSERT_TRUE(ns.ready()) << ns.error();
    constexpr int senders = 200;
    long long overflows = -1;
    size_t taken = 0;
    ASSERT_TRUE(in_netns(ns.ns_a, [&] {
        const int port = free_port();
        listen(syslog_protocol_tcp, port, {{1, "h1"}});
        std::vector<std::unique_ptr<tcp_client>> clients;
        for (int i = 0; i < senders; ++i) {
            clients.push_back(std::make_unique<tcp_client>(port));
        }
        for (int i = 0; i < senders; ++i) {
            clients[static_cast<size_t>(i)]->send(line_from("h1", "n: " + std::to_string(i) + "\n"));
        }
        seen().wait_for(senders, 30000);
        std::set<std::string> got;
        for (const auto& [id, message] : seen().snapshot()) {
            got.insert(message);
        }
        taken = got.size();
        overflows = tcp_ext_counter("ListenOverflows");
    }));
    EXPECT_EQ(taken, static_cast<size_t>(senders));
    EXPECT_EQ(overflows, 0) << "handshakes dropped by a full accept queue";
}

// Every way the listener ends a connection, with a sender that only writes
// and never reads (logger -T, a script, an appliance): its writes must start
// failing at once. A close that reaches the sender as no more than the end
// of the stream tells it nothing, and a socket that refuses input after a
// stop or after giving way drops what the sender writes without an answer,
// so the sender would write on, unheard, until its kernel gives up minutes
// later.
TEST_F(SyslogListen, ASenderThatOnlyWritesLearnsAtOnceThatItsConnectionWasEnded)
{
    struct row {
        const char* name;
        const char* from;  // the sender's address
        // Ends the connection of `sender`, on listener `l` at `port`.
        std::function<void(syslog_listener* l, int port, tcp_client& sender)> end;
    };
    std::vector<std::unique_ptr<tcp_client>> others;
    const std::string head = line_from("h1", "");
    const std::vector<row> rows = {
        {"stop", "127.0.0.1",
         [&](syslog_listener* l, int, tcp_client& sender) {
             ASSERT_TRUE(sender.send(line_from("h1", "n: before the stop\n")));
             ASSERT_TRUE(seen().wait_for(1));
             syslog_listener_stop_request(l);
             syslog_listener_stop_finish(l);
         }},
        {"every slot taken: the idle longest gives way", "127.0.0.1",
         [&](syslog_listener*, int port, tcp_client& sender) {
             ASSERT_TRUE(sender.send(line_from("h1", "n: idle from now on\n")));
             ASSERT_TRUE(seen().wait_for(1));
             connect_each(port, syslog_max_connections, others);  // the last one is the newcomer
         }},
        {"line over the limit", "127.0.0.1",
         [&](syslog_listener*, int, tcp_client& sender) { ASSERT_TRUE(sender.send(head + std::string(5000, 'x'))); }},
        {"address that no method takes", "127.0.0.2", [&](syslog_listener*, int, tcp_client&) {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> hold(seen().lock);
            seen().lines.clear();
        }
        others.clear();
        const int port = free_port();
        syslog_listener* l = listen(syslog_protocol_tcp, port, {{1, "h1"}});
        tcp_client sender(port, r.from);
        ASSERT_TRUE(sender.connected() || sender.peer_closed(0));
        r.end(l, port, sender);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(sender.send_fails_within(line_from("h1", "n: unheard\n"), 1000)) << log();
    }
}

TEST_F(SyslogListen, StrangersAreClosedBeforeTheyTakeASlot)
{
    const int port = free_port();
    // The one method takes lines from 127.0.0.1 only.
    listen(syslog_protocol_tcp, port, {{1, "h1"}});
    std::vector<std::unique_ptr<tcp_client>> strangers;
    for (int i = 0; i < syslog_max_connections; ++i) {
        strangers.push_back(std::make_unique<tcp_client>(port, "127.0.0.2"));
        // Or turned away already, before connect returned.
        ASSERT_TRUE(strangers.back()->connected() || strangers.back()->peer_closed(0)) << i;
        strangers.back()->send("x");  // junk, a byte at a time; may meet the close already
        // Paced by the listener's answer, so the short listen backlog never
        // overflows into slow retransmitted handshakes.
        strangers.back()->peer_closed(50);
    }
    tcp_client sender(port);
    ASSERT_TRUE(sender.connected());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(sender.send(line_from("h1", "n: " + std::to_string(i) + "\n"))) << i;
    }
    EXPECT_TRUE(seen().wait_for(20)) << seen().size() << " of 20 lines\n" << log();
    EXPECT_TRUE(wait_until(
        [&] {
            return std::all_of(strangers.begin(), strangers.end(), [](auto& s) { return s->peer_closed(0); });
        },
        5000));
    EXPECT_NE(log().find("*** WARN *** no method on tcp port " + std::to_string(port) +
                         " takes lines from 127.0.0.2: connection closed\r\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("received connection from 127.0.0.2"), std::string::npos) << "no thread was started for them";
    // The warnings beyond the quota are counted under the port's own subject.
    warn_limit_flush(true);
    EXPECT_NE(log().find("more warnings about syslog input on tcp port " + std::to_string(port) + " were suppressed\r\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("captured packets"), std::string::npos) << log();
}

TEST_F(SyslogListen, StopHandsOnWhatWasReceived)
{
    const int udp_port = free_port();
    syslog_listener* udp = listen(syslog_protocol_udp, udp_port, {{1, "h1"}});
    const int tcp_port = free_port();
    syslog_listener* tcp = listen(syslog_protocol_tcp, tcp_port, {{2, "h1"}});
    // From ten senders: datagrams queued on each socket of the port.
    std::vector<bytes> datagrams;
    for (int i = 0; i < 5; ++i) {
        datagrams.push_back(as_bytes(line_from("h1", "u: " + std::to_string(i))));
    }
    tcp_client client(tcp_port);
    std::string stream;
    for (int i = 0; i < 50; ++i) {
        stream += line_from("h1", "t: " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(client.send(stream));
    for (int k = 0; k < 10; ++k) {
        ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", udp_port, datagrams), "");
    }
    sleep_ms(100);  // everything is in the kernel's queues by now
    syslog_listener_stop_request(udp);
    syslog_listener_stop_request(tcp);
    syslog_listener_stop_finish(udp);
    syslog_listener_stop_finish(tcp);
    EXPECT_EQ(seen().size(), 100u);
    EXPECT_TRUE(client.peer_closed(2000));
    EXPECT_EQ(log().find("still busy"), std::string::npos) << log();
    // Stopped listeners take nothing more.
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", udp_port, datagrams[0]), "");
    tcp_client late(tcp_port);
    EXPECT_FALSE(late.connected() && late.send(stream) && !late.peer_closed(500));
    sleep_ms(100);
    EXPECT_EQ(seen().size(), 100u);
}

// Holds the receiving thread at the first line it is offered until the
// test lets it go, then records as take_own_host does.
std::atomic<bool> gate_reached{false};
std::atomic<bool> gate_open{false};

parse_result take_after_gate(syslog_server* server, syslog_handler* handler, syslog_event* event)
{
    if (!gate_reached.exchange(true)) {
        while (!gate_open.load()) {
            sleep_ms(1);
        }
    }
    return take_own_host(server, handler, event);
}

TEST_F(SyslogListen, StopHandsOnLinesQueuedAfterAnEmptyDatagramAndReportsKernelDrops)
{
    struct row {
        const char* name;
        int before_empty;  // datagrams queued while the thread is held, before the empty one
        int after_empty;   // 0: far too many for the socket buffer
    };
    for (const row& r : {row{"within the buffer", 100, 100}, row{"overflowing it", 100, 0}}) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> hold(seen().lock);
            seen().lines.clear();
        }
        gate_reached = false;
        gate_open = false;
        const int port = free_port();
        syslog_server* server = syslog_server_new(&collector, syslog_protocol_udp, port);
        syslog_handler* handler = recording_handler(1, "h1");
        handler->parser = take_after_gate;
        syslog_handler_list_append(server, handler);
        syslog_listener* l = syslog_listener_start(server);

        // Everything from one source port: to the socket whose thread the gate holds.
        unsigned from = 0;
        ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, as_bytes(line_from("h1", "first")), "", &from), "");
        ASSERT_TRUE(wait_until([] { return gate_reached.load(); }, 5000));
        const int after_empty = r.after_empty > 0 ? r.after_empty : udp_overflow_count(log(), port);
        ASSERT_GT(after_empty, 0) << log();
        std::vector<bytes> queued;
        for (int i = 0; i < r.before_empty + after_empty; ++i) {
            if (i == r.before_empty) {
                queued.push_back(bytes());
            }
            queued.push_back(as_bytes(line_from("h1", "n: " + std::to_string(i))));
        }
        ASSERT_EQ(udp_send_each("127.0.0.1", from, "127.0.0.1", port, queued), "");
        syslog_listener_stop_request(l);
        gate_open = true;
        syslog_listener_stop_finish(l);

        const int sent = 1 + r.before_empty + after_empty;
        const int taken = static_cast<int>(seen().size());
        std::smatch m;
        const std::string text = log();
        const std::regex drops("syslog udp port " + std::to_string(port) +
                               ": ([0-9]+) datagrams dropped by the kernel since the last report\r\n");
        const int dropped = std::regex_search(text, m, drops) ? std::stoi(m[1]) : 0;
        EXPECT_EQ(taken + dropped, sent) << text;
        if (r.after_empty == 100) {
            EXPECT_EQ(taken, sent) << "nothing was dropped: every line is handed on";
        } else {
            EXPECT_GT(dropped, 0) << text;
        }
        EXPECT_EQ(text.find("still busy"), std::string::npos) << text;
    }
}

// A monotonic clock that leaps 10 s at every reading: a stop's bound has
// passed at its first look, however fast the machine.
int64_t leaping_clock(clock_kind kind)
{
    static std::atomic<int64_t> leaps{0};
    return kind == clock_kind::monotonic ? system_monotonic_ms() + 10000 * ++leaps : system_wall_ms();
}

// A stop whose bound ends while a thread is still busy: what the listener's
// sockets still hold is read out and counted, every line either handed on
// or counted, none twice.
TEST_F(SyslogListen, AStopPastItsBoundCountsWhatWasLeftUnread)
{
    for (int32_t protocol : {syslog_protocol_tcp, syslog_protocol_udp}) {
        const bool tcp = protocol == syslog_protocol_tcp;
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        {
            std::lock_guard<std::mutex> hold(seen().lock);
            seen().lines.clear();
        }
        gate_reached = false;
        gate_open = false;
        const int port = free_port();
        syslog_server* server = syslog_server_new(&collector, protocol, port);
        syslog_handler* handler = recording_handler(1, "h1");
        handler->parser = take_after_gate;
        syslog_handler_list_append(server, handler);
        syslog_listener* l = syslog_listener_start(server);

        // One sender: every line goes to the thread the gate holds.
        constexpr int queued = 500;
        tcp_client client(tcp ? port : 0);
        unsigned from = 0;
        if (tcp) {
            ASSERT_TRUE(client.send(line_from("h1", "first\n")));
        } else {
            ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, as_bytes(line_from("h1", "first")), "", &from), "");
        }
        ASSERT_TRUE(wait_until([] { return gate_reached.load(); }, 5000));
        std::vector<bytes> datagrams;
        std::string stream;
        for (int i = 0; i < queued; ++i) {
            const std::string line = line_from("h1", "n: " + std::to_string(i));
            stream += line + "\n";
            datagrams.push_back(as_bytes(line));
        }
        if (tcp) {
            ASSERT_TRUE(client.send(stream));
            ASSERT_TRUE(client.delivered(5000));
        } else {
            ASSERT_EQ(udp_send_each("127.0.0.1", from, "127.0.0.1", port, datagrams), "");
        }
        syslog_listener_stop_request(l);
        clock_override(leaping_clock);
        syslog_listener_stop_finish(l);
        clock_override(nullptr);
        gate_open = true;
        syslog_listener_stop_finish(l);  // the held thread hands on what it had taken in

        const std::string text = log();
        std::smatch m;
        const std::regex unread("syslog " + std::string(tcp ? "tcp" : "udp") + " port " + std::to_string(port) +
                                ": ([0-9]+) " + (tcp ? "lines" : "datagrams") + " \\(([0-9]+) bytes\\) left unread at stop\r\n");
        ASSERT_TRUE(std::regex_search(text, m, unread)) << text;
        EXPECT_GT(std::stoi(m[1]), 0);
        EXPECT_EQ(static_cast<int>(seen().size()) + std::stoi(m[1]), 1 + queued) << text;
        EXPECT_NE(text.find(std::string(tcp ? "tcp" : "udp") + " syslog server on port " + std::to_string(port) +
                            " still busy at stop"),
                  std::string::npos)
            << text;
    }
}

// Lines of every kind that no method logs, over UDP and TCP, each kind
// several times: every one is counted, under its reason, in the first
// warning of the minute plus the tally's suppressed count at stop. Octet
// counted frames (rsyslog's omfwd TCP framing) are lines like any other.
TEST_F(SyslogListen, EveryLineNotLoggedIsCountedUnderItsReason)
{
    const int port = free_port();
    listen(syslog_protocol_udp, port, {{1, "h1"}});
    listen(syslog_protocol_tcp, port, {{2, "h1"}});
    const std::string rfc5424 = "<13>1 2026-12-12T10:00:00.000Z h1 named 7 - - client query: a.test IN A +";
    const std::string iso8601 = "<13>2026-12-12T10:00:00+00:00 h1 named[7]: client query: a.test IN A +";
    const std::string wrong_case = line_from("H1", "named[7]: query");
    const std::string fqdn = line_from("h1.example.test", "named[7]: query");
    const std::string over_long = line_from("h1", std::string(5000, 'x'));
    struct kind {
        const char* name;
        bool tcp;
        std::string bytes;  // sent `times` times
        const char* reason;
        bool own_connection;  // TCP: it ends its connection
        int times;
    };
    const std::vector<kind> kinds = {
        {"RFC 5424 header", false, rfc5424, "header not read", false, 3},
        {"ISO-8601 stamp", true, iso8601 + "\n", "header not read", false, 4},
        {"wrong-case host", false, wrong_case, "no method for that address and host", false, 5},
        {"FQDN host", true, fqdn + "\n", "no method for that address and host", false, 6},
        {"FQDN host", false, fqdn, "no method for that address and host", false, 2},
        {"over-long line", false, over_long, "line over the limit", false, 7},
        {"over-long line", true, over_long, "line over the limit", true, 3},
        {"no end before the connection ended", true, line_from("h1", "cut"),
         "line without its end when the connection ended", true, 2},
    };
    udp_source udp;
    tcp_client stream(port);
    ASSERT_TRUE(stream.connected());
    for (const kind& k : kinds) {
        for (int i = 0; i < k.times; ++i) {
            if (!k.tcp) {
                ASSERT_TRUE(udp.send(port, k.bytes)) << k.name;
            } else if (!k.own_connection) {
                ASSERT_TRUE(stream.send(k.bytes)) << k.name;
            } else {
                tcp_client own(port);
                ASSERT_TRUE(own.send(k.bytes)) << k.name;
                if (k.bytes.size() < 4096) {
                    own.close_sending();
                }
                EXPECT_TRUE(own.peer_closed(10000)) << k.name;
            }
        }
    }
    // Octet counted frames, one with a LF inside, then a LF-framed line:
    // all logged. Sent last on each path, so all before them was counted.
    const std::string octets[] = {line_from("h1", "octet: 1"), line_from("h1", "octet: 2\nstill 2")};
    std::string framed;
    for (const std::string& o : octets) {
        framed += std::to_string(o.size()) + " " + o;
    }
    ASSERT_TRUE(stream.send(framed + line_from("h1", "last: tcp\n")));
    ASSERT_TRUE(udp.send(port, line_from("h1", "last: udp")));
    ASSERT_TRUE(seen().wait_for(4)) << log();
    lines got = seen().snapshot();
    std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(got, (lines{{1, "last: udp"}, {2, "octet: 1"}, {2, "octet: 2\nstill 2"}, {2, "last: tcp\n"}}))
        << "each path in its order";
    warn_limit_flush(true);
    const std::string text = log();
    std::map<std::pair<bool, std::string>, int> sent;
    for (const kind& k : kinds) {
        sent[{k.tcp, k.reason}] += k.times;
    }
    for (const auto& [key, count] : sent) {
        const auto& [tcp, reason] = key;
        const std::string proto = tcp ? "tcp" : "udp";
        SCOPED_TRACE(proto + ": " + reason);
        const std::string warned =
            "syslog " + proto + " port " + std::to_string(port) + ": line from 127.0.0.1 not logged: " + reason + "\r\n";
        int counted = 0;
        for (size_t at = 0; (at = text.find(warned, at)) != std::string::npos; ++at) {
            ++counted;
        }
        EXPECT_EQ(counted, 1) << "one warning a minute" << text;
        std::smatch m;
        const std::regex tally("\\*\\*\\* WARN \\*\\*\\* ([0-9]+) more warnings about lines not logged on " + proto +
                               " port " + std::to_string(port) + " \\(" + reason + "\\) were suppressed\r\n");
        std::string rest = text;
        while (std::regex_search(rest, m, tally)) {
            counted += std::stoi(m[1]);
            rest = m.suffix();
        }
        EXPECT_EQ(counted, count) << text;
    }
}

TEST_F(SyslogListen, WhatArrivesAfterTheStopIsNotRead)
{
    for (int32_t protocol : {syslog_protocol_udp, syslog_protocol_tcp}) {
        SCOPED_TRACE(protocol == syslog_protocol_tcp ? "tcp" : "udp");
        {
            std::lock_guard<std::mutex> hold(seen().lock);
            seen().lines.clear();
        }
        gate_reached = false;
        gate_open = false;
        const int port = free_port();
        syslog_server* server = syslog_server_new(&collector, protocol, port);
        syslog_handler* handler = recording_handler(1, "h1");
        handler->parser = take_after_gate;
        syslog_handler_list_append(server, handler);
        syslog_listener* l = syslog_listener_start(server);

        tcp_client client(protocol == syslog_protocol_tcp ? port : 0);
        auto send_lines = [&](const std::string& tag, int count) {
            for (int i = 0; i < count; ++i) {
                const std::string line = line_from("h1", tag + ": " + std::to_string(i));
                if (protocol == syslog_protocol_tcp) {
                    ASSERT_TRUE(client.send(line + "\n"));
                } else {
                    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, as_bytes(line)), "");
                }
            }
        };
        send_lines("first", 1);
        ASSERT_TRUE(wait_until([] { return gate_reached.load(); }, 5000));
        send_lines("before", 50);
        sleep_ms(50);  // in the kernel's queue by now
        syslog_listener_stop_request(l);
        send_lines("after", 50);  // a sender that goes on and on
        gate_open = true;
        syslog_listener_stop_finish(l);
        sleep_ms(100);
        size_t after = 0;
        for (const auto& [id, message] : seen().snapshot()) {
            after += message.rfind("after", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(seen().size() - after, 51u);
        EXPECT_EQ(after, 0u);
    }
}

}  // namespace
