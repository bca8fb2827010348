/*
 * Implements a blocking loopback TCP client for tests: the constructor opens and connects the
 * socket, and every later method acts on the descriptor fd_, which is -1 once opening, binding or
 * connecting failed or the socket was closed. ended_by_peer_ is set only when connect itself fails
 * with a reset or broken pipe, and lets peer_closed and send_fails_within answer true with no
 * socket at all. The waiting methods (peer_closed, send_fails_within, delivered) each work against
 * a timeout, so a test never blocks forever on a peer that does nothing.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

tcp_client::tcp_client(unsigned port, const char* from)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    if (from != nullptr) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        // The port stays 0, so the kernel picks the local port; binding here only fixes the source
        // address that connect will use.
        at.sin_addr.s_addr = inet_addr(from);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd_);
            // Leaving fd_ at -1 makes connected() false and turns every later call into a no-op or
            // a failure.
            fd_ = -1;
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // Taken and then reset before this thread came back from connect
        // (a refusal would be ECONNREFUSED).
        ended_by_peer_ = errno == EPIPE || errno == ECONNRESET;
        ::close(fd_);
        fd_ = -1;
    }
}

tcp_client::~tcp_client()
{
    close();
}

bool tcp_client::send(const std::string& bytes)
{
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL makes a send on a connection the peer has ended fail with EPIPE instead of
        // raising SIGPIPE, which would end the whole test process; the loop covers partial sends.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // A client that never connected reports failure even for an empty string.
    return fd_ >= 0;
}

void tcp_client::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void tcp_client::close_sending()
{
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_WR);
    }
}

void tcp_client::abort()
{
    if (fd_ >= 0) {
        // Linger on with a zero timeout makes the close below discard unsent data and send a reset
        // instead of the normal end of stream.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
}

bool tcp_client::peer_closed(int timeout_ms)
{
    if (ended_by_peer_) {
        return true;
    }
    if (fd_ < 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return false;
    }
    char byte;
    // Readable means end of stream (recv gives 0), an error such as a reset (negative), or data;
    // in the last case one byte is consumed and the answer is false.
    return recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
}

bool tcp_client::send_fails_within(const std::string& bytes, int timeout_ms)
{
    if (ended_by_peer_) {
        return true;  // as its first write would have
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fd_ >= 0) {
        // With MSG_DONTWAIT a full send buffer gives EAGAIN, which means only that the peer does
        // not read; any other error, as EPIPE or ECONNRESET, means the peer ended the connection.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int tcp_client::local_port() const
{
    return fd_ < 0 ? -1 : static_cast<int>(bound_port(fd_));
}

bool tcp_client::delivered(int timeout_ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int queued = 0;  // bytes sent but not acknowledged, or not sent yet
        // SIOCOUTQ is a Linux ioctl giving the bytes still in this socket's send queue; a failed
        // ioctl counts as not delivered.
        if (fd_ < 0 || ioctl(fd_, SIOCOUTQ, &queued) != 0) {
            return false;
        }
        if (queued == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

unsigned bound_port(int fd)
{
    sockaddr_in at{};
    socklen_t len = sizeof at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        return 0;
    }
    // The port comes back in host order; 0 means getsockname failed.
    return ntohs(at.sin_port);
}
