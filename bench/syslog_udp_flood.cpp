// syslog_udp_flood HOST PORT RATE COUNT [DHCP_EVERY [SENDERS [THREADS]]]:
// sends COUNT syslog datagrams to HOST:PORT at RATE datagrams per second
// (BIND9 query-log lines, and one ISC dhcpd line in every DHCP_EVERY when
// given and not 0), then prints how many were sent, how long it took and how
// many sends failed. They come from SENDERS sockets (1 unless given), the
// senders the receiver sees, and THREADS threads (SENDERS unless given, at
// least SENDERS) share the work at equal shares of the rate, thread t
// sending from socket t mod SENDERS: on loopback a send carries the datagram
// all the way into the receiver's queue, which one thread cannot do much
// beyond 250,000 times a second, so one sender is driven by several threads.
// Each thread hands the kernel 32 datagrams per call (sendmmsg), which
// spares it a system call per datagram. For bench/syslog_udp_bench.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/syslog_bench_lines.h"

namespace {

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 8) {
        fprintf(stderr, "usage: syslog_udp_flood HOST PORT RATE COUNT [DHCP_EVERY [SENDERS [THREADS]]]\n");
        return 2;
    }
    const double rate = atof(argv[3]);
    const long count = atol(argv[4]);
    const syslog_bench_lines lines(argc >= 6 ? atol(argv[5]) : 0);
    const long senders = argc >= 7 ? atol(argv[6]) : 1;
    const long workers = argc == 8 ? atol(argv[7]) : senders;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || rate <= 0 || senders <= 0 || workers < senders ||
        count < 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }

    std::vector<int> sockets;
    for (long k = 0; k < senders; ++k) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            perror("socket");
            return 1;
        }
        sockets.push_back(fd);
    }
    std::atomic<long> failed{0};
    const int64_t start = now_ns();
    std::vector<std::thread> threads;
    for (long t = 0; t < workers; ++t) {
        threads.emplace_back([&, t] {
            const int fd = sockets[static_cast<size_t>(t % senders)];
            const double my_rate = rate / static_cast<double>(workers);
            constexpr int step = 32;
            char line[step][512];
            iovec data[step];
            mmsghdr msgs[step] = {};
            for (int j = 0; j < step; ++j) {
                data[j].iov_base = line[j];
                msgs[j].msg_hdr.msg_name = &to;
                msgs[j].msg_hdr.msg_namelen = sizeof to;
                msgs[j].msg_hdr.msg_iov = &data[j];
                msgs[j].msg_hdr.msg_iovlen = 1;
            }
            long mine = 0;
            long lost = 0;
            // Thread t sends the lines t, t + THREADS, ..., `step` at a time.
            for (long i = t; i < count;) {
                int n = 0;
                for (; n < step && i < count; ++n, i += workers) {
                    data[n].iov_len = static_cast<size_t>(lines.make(line[n], sizeof line[n], i, ""));
                }
                for (int done = 0; done < n;) {
                    int sent = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
                    if (sent <= 0) {
                        ++lost;  // this datagram; the call goes on with the next
                        ++done;
                        continue;
                    }
                    for (int j = done; j < done + sent; ++j) {
                        lost += msgs[j].msg_len == data[j].iov_len ? 0 : 1;
                    }
                    done += sent;
                }
                // Paced in steps of 32 datagrams, so the rate holds at any size.
                mine += n;
                if (n == step) {
                    const int64_t due = start + static_cast<int64_t>(static_cast<double>(mine) * 1e9 / my_rate);
                    for (int64_t left = due - now_ns(); left > 0; left = due - now_ns()) {
                        timespec nap{0, static_cast<long>(left < 999999999 ? left : 999999999)};
                        nanosleep(&nap, nullptr);
                    }
                }
            }
            failed += lost;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int fd : sockets) {
        close(fd);
    }
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    printf("%ld %.3f %ld\n", count - failed.load(), seconds, failed.load());
    return 0;
}
