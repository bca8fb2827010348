/*
 * Tests the socket layer under the syslog methods: a buffer that grows, UDP and TCP servers bound
 * to port 0 so the kernel picks the port (read back with bound_port), single and batched datagram
 * receives that record each sender's port and 16-byte address, accept and stream receive, close
 * and read shutdown, and how errno values are sorted into ones a receive or accept loop passes
 * over and ones that end it. The Sock tests derive from logged_test, and their log() text is
 * checked for warnings a step should or should not write. Every sender is on loopback.
 */
#include "collector/methods/syslog/sock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/collector/logged_test.h"
#include "tests/support/process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/udp_send.h"

namespace {

class Sock : public logged_test {};

const unsigned char loopback_peer[16] = {127, 0, 0, 1};

TEST_F(Sock, BufferGrowsInSteps)
{
    growbuf* buf = growbuf_new();
    // From 1024, three grows must reach exactly 4096, and bytes written before the grows must
    // still be there; freeing null must be accepted.
    EXPECT_EQ(buf->capacity, 1024);
    EXPECT_EQ(buf->length, 0);
    memcpy(buf->data, "kept", 4);
    for (int i = 0; i < 3; ++i) {
        growbuf_grow(buf);
    }
    EXPECT_EQ(buf->capacity, 4096);
    EXPECT_EQ(memcmp(buf->data, "kept", 4), 0);
    growbuf_free(buf);
    growbuf_free(nullptr);
}

TEST_F(Sock, DatagramRecordsItsSender)
{
    sock* server = sock_server_new(0, sock_kind_udp);
    unsigned port = bound_port(server->socket);
    ASSERT_NE(port, 0u);
    unsigned first_from = 0, second_from = 0;
    // Sending from port 0 lets each send get its own source port, reported through first_from and
    // second_from, so the test can tell which sender the server recorded.
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, {'o', 'n', 'e'}, "", &first_from), "");
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, {'t', 'w', 'o', '!'}, "", &second_from), "");
    char data[16];
    EXPECT_EQ(sock_recvfrom(server, data, sizeof data), 3);
    // server->port is overwritten on every receive with that datagram's sender, not left at the
    // bound port.
    EXPECT_EQ(server->port, static_cast<int32_t>(first_from)) << "the sender's port, not the bound one";
    EXPECT_EQ(sock_recvfrom(server, data, sizeof data), 4);
    EXPECT_EQ(std::string(data, 4), "two!");
    EXPECT_EQ(server->port, static_cast<int32_t>(second_from));
    EXPECT_EQ(memcmp(server->peer_addr, loopback_peer, 16), 0);
    sock_close_and_free(server);
    EXPECT_EQ(log().find("WARN"), std::string::npos) << "closing a datagram socket has nothing to shut down";
}

// What one receive of a batch brings: every datagram queued (up to the
// batch's size) with its own sender, an empty one as empty, one too large
// refused with the warning while the others stay whole; then an empty
// queue, which a receive that does not wait reports as EAGAIN.
TEST_F(Sock, BatchTakesTheQueuedDatagramsEachWithItsSender)
{
    sock* server = sock_server_new(0, sock_kind_udp);
    unsigned port = bound_port(server->socket);
    // A datagram of exactly sock_batch_datagram_bytes must fit; one a byte longer is refused.
    const bytes exact(sock_batch_datagram_bytes, 'e');
    unsigned last_from = 0;
    ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, {'o', 'n', 'e'}), "");
    ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port,
                            {bytes(), bytes(sock_batch_datagram_bytes + 1, 'o'), exact, {'l', 'a', 's', 't'}}, "",
                            &last_from),
              "");
    sock_batch* batch = sock_batch_new();
    // Five slots in send order: "one", the empty one, the oversize one, exact and "last"; the
    // oversize slot reports length -1 while its neighbours stay whole.
    ASSERT_EQ(sock_recv_batch(server, batch), 5);
    const int lengths[] = {3, 0, -1, sock_batch_datagram_bytes, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sock_batch_length(batch, i), lengths[i]) << i;
        EXPECT_EQ(memcmp(sock_batch_peer(batch, i), loopback_peer, 16), 0) << i;
    }
    // Each slot is NUL-terminated after its bytes, so a full slot holds sock_batch_datagram_bytes
    // + 1 bytes, as the check on slot 3 shows.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sock_batch_data(batch, 0))), "one") << "NUL after the bytes";
    EXPECT_EQ(bytes(sock_batch_data(batch, 3), sock_batch_data(batch, 3) + sock_batch_datagram_bytes + 1),
              [&] { bytes b = exact; b.push_back(0); return b; }());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sock_batch_data(batch, 4))), "last");
    EXPECT_EQ(server->port, static_cast<int32_t>(last_from)) << "the last sender";
    EXPECT_NE(log().find("*** WARN *** recvfrom(" + std::to_string(sock_batch_datagram_bytes) + ") failed: " +
                         std::to_string(EMSGSIZE) + "\r\n"),
              std::string::npos)
        << log();

    errno = 0;
    // false asks for a receive that does not wait: with the queue empty it returns -1 and leaves
    // EAGAIN in errno.
    EXPECT_EQ(sock_recv_batch(server, batch, false), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Three more datagrams than a batch holds take two receives: first a full batch, then the
    // remaining 3.
    std::vector<bytes> many(sock_batch_datagrams + 3, bytes{'m'});
    ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port, many), "");
    EXPECT_EQ(sock_recv_batch(server, batch), sock_batch_datagrams);
    EXPECT_EQ(sock_recv_batch(server, batch), 3);
    sock_batch_free(batch);
    sock_close_and_free(server);
}

// A UDP socket asks for a large buffer and says what the kernel granted.
TEST_F(Sock, UdpReceiveBufferGrantedIsLogged)
{
    sock* server = sock_server_new(0, sock_kind_udp);
    int granted = 0;
    socklen_t len = sizeof granted;
    ASSERT_EQ(getsockopt(server->socket, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
    // Linux reports twice the size that was set, and only a privileged process can go past
    // net.core.rmem_max, so the exact value is checked only as root.
    if (geteuid() == 0) {
        EXPECT_EQ(granted, 2 * sock_udp_rcvbuf_bytes) << "beyond net.core.rmem_max as root";
    }
    EXPECT_NE(log().find("udp port 0: socket receive buffer of " + std::to_string(granted) + " bytes\r\n"),
              std::string::npos)
        << log();
    sock_close_and_free(server);
}

TEST_F(Sock, OversizeDatagramIsRefusedAndTheNextOneArrivesWhole)
{
    sock* server = sock_server_new(0, sock_kind_udp);
    unsigned port = bound_port(server->socket);
    // 65 bytes into a 64-byte buffer is one byte too many: it is refused with EMSGSIZE instead of
    // cut, is gone from the queue, and the next two datagrams arrive whole.
    ASSERT_EQ(udp_send_each("127.0.0.1", 0, "127.0.0.1", port,
                            {bytes(65, 'x'), bytes(64, 'y'), bytes(3, 'z')}),
              "");
    char data[64];
    errno = 0;
    EXPECT_EQ(sock_recvfrom(server, data, sizeof data), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // EMSGSIZE counts as an error a receive loop passes over, so one oversize datagram does not
    // end the listener.
    EXPECT_TRUE(sock_recv_error_passes(errno));
    EXPECT_EQ(sock_recvfrom(server, data, sizeof data), 64) << "a datagram that just fits is taken";
    EXPECT_EQ(data[63], 'y');
    EXPECT_EQ(sock_recvfrom(server, data, sizeof data), 3);
    EXPECT_EQ(std::string(data, 3), "zzz");
    sock_close_and_free(server);
    EXPECT_NE(log().find("*** WARN *** recvfrom(64) failed: " + std::to_string(EMSGSIZE) + "\r\n"),
              std::string::npos)
        << log();
}

TEST_F(Sock, AcceptRecordsThePeerAndReceiveEndsAtEndOfStream)
{
    sock* server = sock_server_new(0, sock_kind_tcp);
    unsigned port = bound_port(server->socket);
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    sock* conn = sock_new();
    ASSERT_EQ(sock_accept(server, conn), 0);
    // The accepted connection records the client's own port and its loopback address.
    EXPECT_EQ(conn->port, client.local_port());
    EXPECT_EQ(memcmp(conn->peer_addr, loopback_peer, 16), 0);
    ASSERT_TRUE(client.send("hello\n"));
    client.close();
    char data[32];
    std::string got;
    int n;
    while ((n = sock_recv(conn, data, sizeof data)) > 0) {
        got.append(data, static_cast<size_t>(n));
    }
    // After the client closes, the receive loop ends on 0 once every sent byte has been read.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "hello\n");
    sock_close_and_free(conn);
    sock_close_and_free(server);
}

TEST_F(Sock, ClosingTwiceOrNeverOpenedIsQuiet)
{
    sock* server = sock_server_new(0, sock_kind_tcp);
    sock_close(server);
    // Closing sets socket to -1, so a second close finds nothing to close and writes no warning.
    EXPECT_EQ(server->socket, -1);
    sock_close(server);
    EXPECT_EQ(server->socket, -1);
    sock_close_and_free(server);
    sock_close_and_free(sock_new());  // as after a failed accept
    sock_close(nullptr);
    sock_close_and_free(nullptr);
    EXPECT_EQ(log(), "");
}

TEST_F(Sock, ShutdownWakesABlockedReceiveAfterQueuedBytes)
{
    // Run for both kinds: for UDP the server socket itself is read; for TCP an accepted connection
    // is.
    for (int32_t kind : {sock_kind_udp, sock_kind_tcp}) {
        sock* server = sock_server_new(0, kind);
        unsigned port = bound_port(server->socket);
        tcp_client client(kind == sock_kind_tcp ? port : 0);
        sock* conn = server;
        if (kind == sock_kind_tcp) {
            ASSERT_TRUE(client.connected());
            conn = sock_new();
            ASSERT_EQ(sock_accept(server, conn), 0);
            ASSERT_TRUE(client.send("queued"));
        } else {
            ASSERT_EQ(udp_send("127.0.0.1", 0, "127.0.0.1", port, {'q', 'u', 'e', 'u', 'e', 'd'}), "");
        }
        // Gives the queued bytes time to arrive before the reader starts.
        sleep_ms(50);
        int last = -2;
        std::string got;
        std::thread reader([&] {
            char data[32];
            int n;
            while ((n = kind == sock_kind_tcp ? sock_recv(conn, data, sizeof data)
                                              : sock_recvfrom(conn, data, sizeof data)) > 0) {
                got.append(data, static_cast<size_t>(n));
            }
            last = n;
        });
        sleep_ms(100);  // the reader is blocked by now
        // Shutting down the read side must wake the blocked reader, which first gets the queued
        // bytes and then 0.
        sock_shutdown_read(conn);
        reader.join();
        EXPECT_EQ(got, "queued") << kind;
        EXPECT_EQ(last, 0) << kind;
        if (conn != server) {
            // A listener shut the same way makes accept return -1, treated as a stop and not
            // logged as a failure.
            sock_shutdown_read(server);
            sock* late = sock_new();
            EXPECT_EQ(sock_accept(server, late), -1) << "a shut listener accepts nothing";
            EXPECT_EQ(log().find("accept() failed"), std::string::npos) << "a stop is no failure";
            sock_close_and_free(late);
            sock_close_and_free(conn);
        }
        sock_close_and_free(server);
    }
}

// A handler installed without SA_RESTART (as a fuzzer's or an embedding
// program's) interrupts the blocked receive: the connection goes on, and the
// line sent after the signal arrives, with nothing warned.
TEST_F(Sock, SignalCaughtWhileWaitingEndsNoConnection)
{
    // The handler is installed without SA_RESTART, so the signal makes the blocked receive fail
    // with EINTR; sock_recv must go on waiting instead of ending the connection.
    struct sigaction caught {}, before {};
    caught.sa_handler = [](int) {};
    sigemptyset(&caught.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &caught, &before), 0);
    sock* server = sock_server_new(0, sock_kind_tcp);
    tcp_client client(bound_port(server->socket));
    ASSERT_TRUE(client.connected());
    sock* conn = sock_new();
    ASSERT_EQ(sock_accept(server, conn), 0);
    std::string got;
    int last = -2;
    std::thread reader([&] {
        char data[32];
        int n;
        while ((n = sock_recv(conn, data, sizeof data)) > 0) {
            got.append(data, static_cast<size_t>(n));
        }
        last = n;
    });
    sleep_ms(100);  // the reader waits by now
    pthread_kill(reader.native_handle(), SIGUSR1);
    sleep_ms(50);
    ASSERT_TRUE(client.send("after the signal\n"));
    client.close();
    reader.join();
    // Restores the earlier disposition so SIGUSR1 behaves as before for later tests.
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(got, "after the signal\n");
    EXPECT_EQ(last, 0);
    EXPECT_EQ(log(), "");
    sock_close_and_free(conn);
    sock_close_and_free(server);
}

TEST_F(Sock, ErrorsThatPassAndErrorsThatEnd)
{
    // receive_passes and accept_passes tell whether a receive or accept loop goes on after the
    // error; shortage marks a lack of memory, buffers or descriptors. EMSGSIZE passes for a
    // receive but ends an accept, and EBADF, ENOTSOCK, EINVAL and EFAULT end both.
    struct row {
        int err;
        bool receive_passes;
        bool accept_passes;
        bool shortage;
    };
    const row rows[] = {
        {EINTR, true, true, false},         {ENOBUFS, true, true, true},   {ENOMEM, true, true, true},
        {EMSGSIZE, true, false, false},     {ECONNABORTED, true, true, false}, {EMFILE, true, true, true},
        {ENFILE, true, true, true},         {EPROTO, true, true, false},   {EPERM, true, true, false},
        {EBADF, false, false, false},       {ENOTSOCK, false, false, false}, {EINVAL, false, false, false},
        {EFAULT, false, false, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(sock_recv_error_passes(r.err), r.receive_passes) << strerror(r.err);
        EXPECT_EQ(sock_accept_error_passes(r.err), r.accept_passes) << strerror(r.err);
        EXPECT_EQ(sock_error_is_shortage(r.err), r.shortage) << strerror(r.err);
    }
}

TEST(SockDeathTest, PortTakenByAListenerEndsTheProcess)
{
    sock* taken = sock_server_new(0, sock_kind_tcp);
    const int port = static_cast<int>(bound_port(taken->socket));
    // A second TCP bind to a port a listener already holds ends the process with exit code
    // EADDRINUSE after writing the bind() ERROR line.
    EXPECT_EXIT(sock_server_new(port, sock_kind_tcp), testing::ExitedWithCode(EADDRINUSE),
                "\\*\\*\\* ERROR \\*\\*\\* bind\\(\\) failed: " + std::to_string(EADDRINUSE));
    sock_close_and_free(taken);
}

}  // namespace
