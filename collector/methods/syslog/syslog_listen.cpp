#include "collector/methods/syslog/syslog_listen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collector/core/activity_log.h"
#include "collector/core/context.h"
#include "collector/core/escape.h"
#include "collector/core/log.h"
#include "collector/core/threads.h"
#include "collector/core/warn_limit.h"
#include "collector/methods/syslog/syslog_header.h"
#include "collector/methods/syslog/udp_group.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "toolkit/alloc.h"
#include "toolkit/chain.h"

struct syslog_conn;

// One socket of a UDP listener and the thread that reads it.
struct udp_reader {
    syslog_listener* listener = nullptr;
    sock* socket = nullptr;  // closed (but kept) once its thread has ended
    // Guarded by the listener's lock: the highest count of the kernel's drops
    // on the socket seen so far, and the count at the stop (taken before the
    // socket refuses input, whose drops are no news).
    uint32_t drops_seen = 0;
    bool drops_at_stop_known = false;
    uint32_t drops_at_stop = 0;
};

struct syslog_listener {
    syslog_server* server = nullptr;
    sock* socket = nullptr;  // TCP: the listening socket; UDP: the first of the port's sockets
    int wake_fd = -1;  // TCP: written at a stop to wake the accept loop
    // UDP: every socket of the port, each with its thread (udp_group.h).
    udp_reader udp[udp_group_max];
    int32_t udp_count = 0;
    // Set under the lock, read without it by the receiving threads.
    std::atomic<bool> stopping{false};
    sync_mutex lock = SYNC_MUTEX_STATIC_INIT;  // guards everything below
    int32_t threads = 0;       // listener threads (TCP: one; UDP: one per socket) not yet out of their loop
    int32_t connections = 0;   // live connection threads
    int32_t retiring = 0;      // of those, the ones told to end: they hold no slot
    syslog_conn* conns = nullptr;
    // UDP: the sum of the kernel's drop counts of the sockets at the last report.
    uint32_t drops_reported = 0;
    syslog_listener* next = nullptr;  // in syslog_methods::listeners
};

// One accepted connection, linked into its listener's list while its thread runs.
struct syslog_conn {
    syslog_listener* listener;
    sock* conn;
    bool retiring;  // gave way to a newer connection; ends once it has read what it holds
    syslog_conn* prev;
    syslog_conn* next;
};

namespace {

constexpr int buffer_grows = 3;  // 1024 + 3 * 1024 = 4096 bytes

void grow_to_working_size(growbuf* buf)
{
    for (int i = 0; i < buffer_grows; ++i) {
        growbuf_grow(buf);
    }
}

// One tally of lines not logged: its first line of a minute written.
warn_limit* not_logged_tally(int32_t protocol, int32_t port, syslog_loss why)
{
    char subject[warn_limit_subject_bytes];
    snprintf(subject, sizeof subject, "lines not logged on %s port %d (%s)",
             protocol == syslog_protocol_tcp ? "tcp" : "udp", port, syslog_loss_text(why));
    return warn_limit_for(subject, 1);
}

bool is_tcp(const syslog_listener* listener)
{
    return listener->server->protocol == syslog_protocol_tcp;
}

// The later of two readings of a wrapping kernel counter.
uint32_t later_count(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(b - a) > 0 ? b : a;
}

// Held: listener->lock.
void report_drops(syslog_listener* listener, bool at_stop)
{
    if (is_tcp(listener) || listener->udp_count == 0) {
        return;
    }
    uint32_t count = 0;  // wraps as the kernel's counts do
    for (int i = 0; i < listener->udp_count; ++i) {
        udp_reader& r = listener->udp[i];
        // The last datagram read tells the count when it was queued; the
        // socket tells it now, also for drops after the last datagram. Once
        // the stop began, the socket's count holds the drops of refused
        // input too. A socket whose thread has ended tells nothing more.
        uint32_t seen = later_count(r.drops_seen, __atomic_load_n(&r.socket->kernel_drops, __ATOMIC_RELAXED));
        uint32_t now = 0;
        if (at_stop) {
            if (r.drops_at_stop_known) {
                seen = later_count(seen, r.drops_at_stop);
            }
        } else if (!listener->stopping.load() && sock_kernel_drops(r.socket, &now)) {
            seen = later_count(seen, now);
        }
        r.drops_seen = seen;
        count += seen;
    }
    uint32_t grown = count - listener->drops_reported;
    if (grown == 0 || static_cast<int32_t>(grown) < 0) {
        return;
    }
    listener->drops_reported = count;
    log_message("*** WARN *** syslog udp port %d: %u datagrams dropped by the kernel since the last report",
                listener->server->port, grown);
}

void serve_udp(syslog_listener* listener, sock* s)
{
    syslog_server* server = listener->server;
    sock_batch* batch = sock_batch_new();
    syslog_event event;
    bool more = false;  // the last batch was full: more may be queued
    for (;;) {
        // Once stopping, the socket refuses new datagrams: what it holds is
        // read without waiting, and an empty queue ends the loop. After a
        // full batch the next is read without waiting too, so the lines of
        // a flood go out in writes of many batches (a thread's held lines
        // are written once they fill their buffer); only before a receive
        // that may wait are the lines written, so none waits with its thread.
        const bool draining = listener->stopping.load();
        const bool wait = !draining && !more;
        if (wait) {
            al_write_held();
        }
        int n = sock_recv_batch(s, batch, wait);
        more = false;
        if (n < 0) {
            int err = errno;
            if (!wait && err == EAGAIN) {
                if (draining) {
                    break;
                }
                continue;
            }
            if (!sock_recv_error_passes(err)) {
                break;
            }
            if (sock_error_is_shortage(err)) {
                platform_sleep_ms(syslog_shortage_pause_ms);
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            // An empty datagram, which anyone can send, or the wake-up of a
            // stop (the flag is read again), or one refused as too large:
            // nothing to hand on.
            const int length = sock_batch_length(batch, i);
            if (length < 0) {
                syslog_count_not_logged(server, syslog_loss::too_long, sock_batch_peer(batch, i));
            }
            if (length <= 0) {
                continue;
            }
            syslog_dispatch(server, reinterpret_cast<const char*>(sock_batch_data(batch, i)), length + 1,
                            sock_batch_peer(batch, i), &event);
        }
        more = n == sock_batch_datagrams;
    }
    sock_batch_free(batch);
}

// The connection reads what the kernel holds for it, then meets its end:
// nothing more is taken in, and its close, whenever it comes, tells the
// sender so. Held: the listener's lock.
void stop_reading(syslog_conn* c)
{
    sock_refuse_input(c->conn);
    sock_shutdown_read(c->conn);
    sock_reset_at_close(c->conn);
}

// A connection the listener will not serve, closed so that its sender learns at once.
void turn_away(sock* conn)
{
    sock_reset_at_close(conn);
    sock_close_and_free(conn);
}

void conn_unlink(syslog_conn* c)
{
    syslog_listener* listener = c->listener;
    sync_hold hold(listener->lock);
    chain_unlink(&listener->conns, c);
    --listener->connections;
    if (c->retiring) {
        --listener->retiring;
    }
}

void* conn_thread(void* arg)
{
    auto* c = static_cast<syslog_conn*>(arg);
    sock* conn = c->conn;
    growbuf* line = growbuf_new();
    log_message("received connection from %d.%d.%d.%d", conn->peer_addr[0], conn->peer_addr[1],
                conn->peer_addr[2], conn->peer_addr[3]);
    syslog_event event;
    grow_to_working_size(conn->buf);
    grow_to_working_size(line);
    // The lines of what one receive brought are written together, before
    // the thread waits for more.
    al_hold_lines(true);
    syslog_loss loss = syslog_loss::unterminated;
    int rc;
    while ((rc = syslog_tcp_read_line(conn, line, al_write_held, &loss)) == 0) {
        syslog_dispatch(c->listener->server, reinterpret_cast<const char*>(line->data), line->length,
                        conn->peer_addr, &event);
    }
    if (rc == 2) {
        syslog_count_not_logged(c->listener->server, loss, conn->peer_addr);
    }
    al_hold_lines(false);
    // Unlinked before the socket closes, so a stop never shuts a descriptor
    // number that another thread may have been given meanwhile.
    conn_unlink(c);
    sock_close_and_free(conn);
    growbuf_free(line);
    delete c;
    return nullptr;
}

// Whether some method on the server takes lines from this address.
bool source_accepted(const syslog_server* server, const unsigned char peer[16])
{
    for (const syslog_handler* h = server->handlers.load(std::memory_order_acquire); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
        if (memcmp(h->source_ip, peer, sizeof h->source_ip) == 0) {
            return true;
        }
    }
    return false;
}

// The connection that has gone longest without receiving anything, among
// those not already ending. Held: the listener's lock.
syslog_conn* idle_longest(syslog_listener* listener)
{
    syslog_conn* found = nullptr;
    int64_t oldest = 0;
    for (syslog_conn* c = listener->conns; c != nullptr; c = c->next) {
        int64_t at = __atomic_load_n(&c->conn->last_receive_ms, __ATOMIC_RELAXED);
        if (!c->retiring && (found == nullptr || at <= oldest)) {  // ties: the older one
            found = c;
            oldest = at;
        }
    }
    return found;
}

void warn_full(const syslog_listener* listener, const sock* closed)
{
    const unsigned char* a = closed->peer_addr;
    warn_limited_on(sock_warn_limit(listener->socket),
                    "*** WARN *** %d connections on tcp port %d already: closing the one from %d.%d.%d.%d",
                    syslog_max_connections, listener->server->port, a[0], a[1], a[2], a[3]);
}

// Takes the connection on, or closes it at once when no method takes lines
// from its address. When every slot is taken, the connection idle longest
// gives way to it (during a stop, nothing gives way: it is closed).
void conn_start(syslog_listener* listener, sock* conn)
{
    const unsigned char* a = conn->peer_addr;
    // Before it takes a slot or a thread: strangers cannot crowd out the senders.
    if (!source_accepted(listener->server, a)) {
        warn_limited_on(sock_warn_limit(listener->socket),
                        "*** WARN *** no method on tcp port %d takes lines from %d.%d.%d.%d: connection closed",
                        listener->server->port, a[0], a[1], a[2], a[3]);
        turn_away(conn);
        return;
    }
    auto* c = new syslog_conn{};
    c->listener = listener;
    c->conn = conn;
    {
        sync_hold hold(listener->lock);
        bool take = listener->connections - listener->retiring < syslog_max_connections;
        if (!take && !listener->stopping.load()) {
            syslog_conn* idle = idle_longest(listener);
            if (idle != nullptr) {
                warn_full(listener, idle->conn);
                idle->retiring = true;
                ++listener->retiring;
                stop_reading(idle);
                take = true;
            }
        }
        if (take) {
            ++listener->connections;
            c->next = listener->conns;
            if (c->next != nullptr) {
                c->next->prev = c;
            }
            listener->conns = c;
            // Accepted while a stop drains the listen queue: it hands on
            // what it holds, like every other connection.
            if (listener->stopping.load()) {
                stop_reading(c);
            }
        } else {
            warn_full(listener, conn);
            c->listener = nullptr;
        }
    }
    if (c->listener == nullptr) {
        turn_away(conn);
        delete c;
        return;
    }
    if (thread_start(conn_thread, c) != 0) {
        // thread_start has warned; the connection is not served, so it goes.
        conn_unlink(c);
        turn_away(conn);
        delete c;
    }
}

void serve_tcp(syslog_listener* listener)
{
    // The listening socket does not block: the loop waits in poll, which a
    // stop wakes without disturbing the connections waiting to be accepted.
    pollfd waits[2] = {{listener->socket->socket, POLLIN, 0}, {listener->wake_fd, POLLIN, 0}};
    bool last_round = false;
    sock* conn = nullptr;
    for (;;) {
        if (conn == nullptr) {
            conn = sock_new();
        }
        if (sock_accept(listener->socket, conn) == 0) {
            conn_start(listener, conn);
            conn = nullptr;
            continue;
        }
        int err = errno;
        if (err == EAGAIN) {
            if (last_round) {
                break;
            }
            // The stop made the socket refuse new connections; one more
            // round takes those that completed before it.
            if (listener->stopping.load()) {
                last_round = true;
                continue;
            }
            if (poll(waits, 2, -1) < 0 && errno != EINTR) {
                platform_sleep_ms(syslog_shortage_pause_ms);
            }
            continue;
        }
        if (!sock_accept_error_passes(err)) {
            break;
        }
        if (sock_error_is_shortage(err)) {
            platform_sleep_ms(syslog_shortage_pause_ms);
        }
    }
    sock_close_and_free(conn);
}

// Nothing reads the socket any more: closed, so the kernel does not queue
// lines for nobody (the other sockets of a UDP port take its senders). Under
// the lock, which a stop request holds while it works on the sockets.
void thread_done(syslog_listener* listener, sock* s)
{
    sync_hold hold(listener->lock);
    sock_close(s);
    if (is_tcp(listener) && listener->wake_fd >= 0) {
        close(listener->wake_fd);
        listener->wake_fd = -1;
    }
    --listener->threads;
}

// The kernel cuts every accept queue to net.core.somaxconn: below the
// connections a listener serves, a burst of them may lose handshakes.
void warn_small_accept_queue(int32_t port)
{
    FILE* f = fopen("/proc/sys/net/core/somaxconn", "re");
    if (f == nullptr) {
        return;
    }
    int cap = 0;
    if (fscanf(f, "%d", &cap) == 1 && cap < syslog_max_connections) {
        log_message("*** WARN *** tcp port %d: net.core.somaxconn is %d, so no more connections than that wait to "
                    "be accepted (%d are served)",
                    port, cap, syslog_max_connections);
    }
    fclose(f);
}

void* tcp_listener_thread(void* arg)
{
    auto* listener = static_cast<syslog_listener*>(arg);
    serve_tcp(listener);
    thread_done(listener, listener->socket);
    return nullptr;
}

void* udp_reader_thread(void* arg)
{
    auto* reader = static_cast<udp_reader*>(arg);
    al_hold_lines(true);
    serve_udp(reader->listener, reader->socket);
    al_hold_lines(false);
    thread_done(reader->listener, reader->socket);
    return nullptr;
}

}  // namespace

syslog_methods* syslog_methods_of(collector_ctx* collector)
{
    syslog_methods* m = __atomic_load_n(&collector->syslog, __ATOMIC_ACQUIRE);
    if (m == nullptr) {
        m = new syslog_methods;
        // Published whole: the rotation thread may look at once.
        __atomic_store_n(&collector->syslog, m, __ATOMIC_RELEASE);
    }
    return m;
}

syslog_server* syslog_server_new(collector_ctx* collector, int32_t protocol, int32_t port)
{
    auto* server = new syslog_server;
    server->protocol = protocol;
    server->port = port;
    server->collector = collector;
    for (int k = 0; k < syslog_loss_kinds; ++k) {
        server->not_logged[k] = not_logged_tally(protocol, port, static_cast<syslog_loss>(k));
    }
    if (collector != nullptr) {
        server->on_dhcp_pkt = collector->on_dhcp_pkt;
        server->on_dnsq_req = collector->on_dnsq_req;
        server->on_dnsq_resp = collector->on_dnsq_resp;
    }
    return server;
}

syslog_server* syslog_server_list_find(const syslog_server_entry* head, int32_t protocol, int32_t port)
{
    for (; head != nullptr; head = head->next) {
        if (head->server->protocol == protocol && head->server->port == port) {
            return head->server;
        }
    }
    return nullptr;
}

syslog_server_entry* syslog_server_list_append(syslog_server_entry* head, syslog_server* server)
{
    auto* entry = new syslog_server_entry;
    entry->server = server;
    return chain_append(head, entry);
}

void syslog_handler_list_append(syslog_server* server, syslog_handler* handler)
{
    // Release order: the listener thread that finds the handler sees it whole.
    syslog_handler* tail = server->handlers.load(std::memory_order_relaxed);
    if (tail == nullptr) {
        server->handlers.store(handler, std::memory_order_release);
        return;
    }
    while (tail->next.load(std::memory_order_relaxed) != nullptr) {
        tail = tail->next.load(std::memory_order_relaxed);
    }
    tail->next.store(handler, std::memory_order_release);
}

syslog_listener* syslog_listener_start(syslog_server* server)
{
    auto* listener = new syslog_listener;
    listener->server = server;
    const bool tcp = is_tcp(listener);
    // Opened here, on the start-up thread, so lines sent as soon as the
    // method is started are already queued for the threads.
    if (tcp) {
        listener->socket = sock_server_new(server->port, sock_kind_tcp);
        warn_small_accept_queue(server->port);
    } else {
        sock* members[udp_group_max];
        listener->udp_count = udp_group_size();
        udp_group_open(server->port, listener->udp_count, members);
        for (int i = 0; i < listener->udp_count; ++i) {
            listener->udp[i].listener = listener;
            listener->udp[i].socket = members[i];
        }
        listener->socket = members[0];
    }
    if (tcp) {
        listener->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listener->wake_fd < 0) {
            log_error_exit(errno, "eventfd() failed: %d", errno);
        }
        int flags = fcntl(listener->socket->socket, F_GETFL);
        if (flags < 0 || fcntl(listener->socket->socket, F_SETFL, flags | O_NONBLOCK) != 0) {
            log_error_exit(errno, "fcntl(O_NONBLOCK) failed: %d", errno);
        }
    }
    log_message("%s syslog server listening on port %d", tcp ? "tcp" : "udp", server->port);
    // Published complete: the rotation thread walks the list.
    if (server->collector != nullptr) {
        syslog_methods* m = syslog_methods_of(server->collector);
        listener->next = m->listeners.load();
        m->listeners.store(listener);
    }
    {
        sync_hold hold(listener->lock);
        listener->threads = tcp ? 1 : listener->udp_count;
    }
    // A thread that cannot start will never read its socket: thread_done
    // closes it rather than let the kernel queue lines for nobody.
    if (tcp) {
        if (thread_start(tcp_listener_thread, listener) != 0) {
            thread_done(listener, listener->socket);
        }
    } else {
        for (int i = 0; i < listener->udp_count; ++i) {
            if (thread_start(udp_reader_thread, &listener->udp[i]) != 0) {
                thread_done(listener, listener->udp[i].socket);
            }
        }
    }
    return listener;
}

void syslog_listener_stop_request(void* arg)
{
    auto* listener = static_cast<syslog_listener*>(arg);
    sync_hold hold(listener->lock);
    // What is queued now is handed on; what comes later is refused by the
    // kernel, so the drain ends whatever the senders do. A socket whose
    // thread has ended is closed already, and left alone.
    for (int i = 0; i < listener->udp_count; ++i) {
        udp_reader& r = listener->udp[i];
        r.drops_at_stop_known = sock_kernel_drops(r.socket, &r.drops_at_stop);
    }
    for (int i = 0; i < listener->udp_count; ++i) {
        sock_refuse_input(listener->udp[i].socket);
    }
    if (is_tcp(listener)) {
        sock_refuse_input(listener->socket);
    }
    listener->stopping.store(true);
    if (is_tcp(listener) && listener->wake_fd >= 0) {
        uint64_t one = 1;
        if (write(listener->wake_fd, &one, sizeof one) < 0) {
            // Only a full counter fails, and that wakes the loop as well.
        }
    }
    // Wakes the receives that wait on an empty queue.
    for (int i = 0; i < listener->udp_count; ++i) {
        sock_shutdown_read(listener->udp[i].socket);
    }
    for (syslog_conn* c = listener->conns; c != nullptr; c = c->next) {
        if (!c->retiring) {
            stop_reading(c);
        }
    }
}

namespace {

// What a stop left in the kernel's queues of the listener's sockets: read
// out here and counted, since nothing will read it any more.
struct unread_tally {
    int64_t lines = 0;  // TCP: line ends (LF or NUL); UDP: datagrams with a line
    int64_t bytes = 0;
};

// Reads the socket's queue to its end without waiting. A thread still
// serving the socket may take some of it meanwhile: each byte goes to one
// reader, so nothing is counted twice.
void drain_unread(int fd, bool stream, unread_tally* t)
{
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | (stream ? 0 : MSG_TRUNC));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Without waiting, an empty datagram queue answers EAGAIN, shut or
        // not; a stream shut for reading answers 0 once it is empty.
        if (n < 0 || (stream && n == 0)) {
            return;
        }
        if (!stream) {
            t->lines += n > 0 ? 1 : 0;  // an empty datagram holds no line
            t->bytes += n;
            continue;
        }
        t->bytes += n;
        const size_t got = static_cast<size_t>(n);
        for (size_t i = 0; i < got; ++i) {
            t->lines += buf[i] == '\n' || buf[i] == 0 ? 1 : 0;
        }
    }
}

// Held: the listener's lock, so no socket is closed (and its number given
// to another) while it is read. Connections still waiting to be accepted
// hold lines too: taken, read and ended here.
unread_tally take_unread(syslog_listener* listener)
{
    unread_tally t;
    for (int i = 0; i < listener->udp_count; ++i) {
        if (listener->udp[i].socket->socket >= 0) {
            drain_unread(listener->udp[i].socket->socket, false, &t);
        }
    }
    if (!is_tcp(listener)) {
        return t;
    }
    for (syslog_conn* c = listener->conns; c != nullptr; c = c->next) {
        if (c->conn->socket >= 0) {
            drain_unread(c->conn->socket, true, &t);
        }
    }
    if (listener->socket->socket >= 0) {
        for (;;) {
            int fd = accept4(listener->socket->socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            drain_unread(fd, true, &t);
            linger at_once{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
            close(fd);
        }
    }
    return t;
}

}  // namespace

void syslog_listener_stop_finish(void* arg)
{
    auto* listener = static_cast<syslog_listener*>(arg);
    // Elapsed time: a slowed process (a loaded machine, a sanitizer) must
    // not stretch the bound.
    const int64_t deadline = clock_monotonic_ms() + syslog_stop_wait_ms;
    bool done = false;
    for (;;) {
        {
            sync_hold hold(listener->lock);
            done = listener->threads == 0 && listener->connections == 0;
        }
        if (done || clock_monotonic_ms() >= deadline) {
            break;
        }
        platform_sleep_ms(10);
    }
    unread_tally unread;
    {
        sync_hold hold(listener->lock);
        report_drops(listener, true);
        if (!done) {
            unread = take_unread(listener);
        }
    }
    if (!done) {
        log_message("*** WARN *** %s syslog server on port %d still busy at stop", is_tcp(listener) ? "tcp" : "udp",
                    listener->server->port);
    }
    if (unread.bytes > 0) {
        log_message("*** WARN *** syslog %s port %d: %lld %s (%lld bytes) left unread at stop",
                    is_tcp(listener) ? "tcp" : "udp", listener->server->port, static_cast<long long>(unread.lines),
                    is_tcp(listener) ? "lines" : "datagrams", static_cast<long long>(unread.bytes));
    }
}

void syslog_drops_report(void* collector)
{
    syslog_methods* m = __atomic_load_n(&static_cast<collector_ctx*>(collector)->syslog, __ATOMIC_ACQUIRE);
    if (m == nullptr) {
        return;  // no syslog method started
    }
    for (syslog_listener* l = m->listeners.load(); l != nullptr; l = l->next) {
        sync_hold hold(l->lock);
        report_drops(l, false);
    }
}

namespace {

// The first LF or NUL among n bytes, or nullptr.
const unsigned char* find_terminator(const unsigned char* p, size_t n)
{
    const auto* lf = static_cast<const unsigned char*>(memchr(p, '\n', n));
    const auto* nul = static_cast<const unsigned char*>(memchr(p, 0, lf != nullptr ? static_cast<size_t>(lf - p) : n));
    return nul != nullptr ? nul : lf;
}

}  // namespace

namespace {

enum class frame_kind { none, need_more, whole, too_long };

struct octet_frame {
    frame_kind kind;
    int32_t header;  // the length's digits and the blank after them
    int32_t length;  // the message's bytes
};

// Octet counting: "LEN SP MSG", LEN a decimal count without a leading 0. A
// line-framed syslog line begins with '<', never with a digit. `n` bytes are
// at `p`; a frame must fit in `room` bytes whole.
octet_frame octet_frame_at(const unsigned char* p, int32_t n, int32_t room)
{
    constexpr int32_t max_digits = 9;
    if (n <= 0 || p[0] < '1' || p[0] > '9') {
        return {frame_kind::none, 0, 0};
    }
    int64_t length = 0;
    int32_t i = 0;
    for (; i < n && i < max_digits && p[i] >= '0' && p[i] <= '9'; ++i) {
        length = length * 10 + (p[i] - '0');
    }
    if (i == n && i < max_digits) {
        return {frame_kind::need_more, 0, 0};
    }
    if (i == n || p[i] != ' ') {
        return {frame_kind::none, 0, 0};
    }
    const int32_t header = i + 1;
    if (length > room - header) {
        return {frame_kind::too_long, 0, 0};
    }
    if (n - header < length) {
        return {frame_kind::need_more, 0, 0};
    }
    return {frame_kind::whole, header, static_cast<int32_t>(length)};
}

// The line and its NUL into `line`, and the buffer's bytes up to `next` handed on.
void take_line(sock* conn, growbuf* line, const unsigned char* from, int32_t len, int32_t next)
{
    growbuf* in = conn->buf;
    memcpy(line->data, from, static_cast<size_t>(len));
    line->data[len] = 0;
    line->length = len + 1;
    conn->buf_start = next;
    if (conn->buf_start == in->length) {
        conn->buf_start = 0;
        in->length = 0;
    }
}

}  // namespace

int syslog_tcp_read_line(sock* conn, growbuf* line, void (*before_wait)(), syslog_loss* loss)
{
    growbuf* in = conn->buf;
    // Room for a whole connection buffer of line plus its NUL.
    while (line->capacity < in->capacity + 1) {
        growbuf_grow(line);
    }
    // The bytes not handed on yet are in->data[start, length); the lines
    // are taken where they lie, and what is left moves to the front only
    // before a receive.
    int32_t start = conn->buf_start;
    int32_t scanned = start;  // bytes before this hold no terminator
    auto cut_off = [&](syslog_loss why) {
        if (loss != nullptr) {
            *loss = why;
        }
        return 2;
    };
    for (;;) {
        const octet_frame frame = octet_frame_at(in->data + start, in->length - start, in->capacity);
        if (frame.kind == frame_kind::whole) {
            take_line(conn, line, in->data + start + frame.header, frame.length, start + frame.header + frame.length);
            return 0;
        }
        if (frame.kind == frame_kind::none) {
            const unsigned char* end =
                find_terminator(in->data + scanned, static_cast<size_t>(in->length - scanned));
            if (end != nullptr) {
                const auto i = static_cast<int32_t>(end - in->data);
                take_line(conn, line, in->data + start, i + 1 - start, i + 1);
                return 0;
            }
        }
        if (start > 0) {
            in->length -= start;
            memmove(in->data, in->data + start, static_cast<size_t>(in->length));
            start = 0;
            conn->buf_start = 0;
        }
        scanned = in->length;
        if (in->length == in->capacity || frame.kind == frame_kind::too_long) {
            warn_limited_on(sock_warn_limit(conn),
                            "*** WARN *** line of more than %d bytes from %d.%d.%d.%d: connection closed",
                            in->capacity, conn->peer_addr[0], conn->peer_addr[1], conn->peer_addr[2],
                            conn->peer_addr[3]);
            sock_reset_at_close(conn);
            return cut_off(syslog_loss::too_long);
        }
        unsigned char* free_tail = in->data + in->length;
        const int room = in->capacity - in->length;
        int n;
        if (before_wait != nullptr) {
            // What has come already is read on; only a receive that would
            // wait is preceded by the caller's hook.
            n = sock_recv(conn, free_tail, room, false);
            if (n < 0 && errno == EAGAIN) {
                before_wait();
                n = sock_recv(conn, free_tail, room);
            }
        } else {
            n = sock_recv(conn, free_tail, room);
        }
        if (n < 0) {
            sock_reset_at_close(conn);  // given up on: whatever the sender still sends is not read
        }
        if (n <= 0) {
            // A line begun and never ended: the sender's last, or one cut by a failed receive.
            return in->length > 0 ? cut_off(syslog_loss::unterminated) : 1;
        }
        in->length += n;
    }
}

namespace {

// Whether a method on the server takes lines from this address and host.
bool method_for(const syslog_server* server, const unsigned char peer[16], const char* hostname)
{
    for (const syslog_handler* h = server->handlers.load(std::memory_order_acquire); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
        if (memcmp(h->source_ip, peer, sizeof h->source_ip) == 0 && strcmp(h->hostname, hostname) == 0) {
            return true;
        }
    }
    return false;
}

// The debug lines about lines nobody took follow the collector's setting.
bool verbose(const syslog_server* server)
{
    return server->collector != nullptr && server->collector->verbose != 0;
}

}  // namespace

void syslog_dispatch(syslog_server* server, const char* line, int length, const unsigned char peer[16],
                     syslog_event* event)
{
    if (syslog_header_parse(line, length, event) != 0) {
        if (verbose(server)) {
            log_message("received unhandled event from %d.%d.%d.%d", peer[0], peer[1], peer[2], peer[3]);
        }
        syslog_count_not_logged(server, syslog_loss::header, peer);
        return;
    }
    memcpy(event->peer, peer, sizeof event->peer);
    for (syslog_handler* h = server->handlers.load(std::memory_order_acquire); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
        if (h->parser != nullptr && h->parser(server, h, event) == parse_result::taken) {
            return;
        }
    }
    if (verbose(server)) {
        log_message("received unhandled event from %d.%d.%d.%d (hostname=%s)", peer[0], peer[1], peer[2], peer[3],
                    log_escaped(event->hostname).text);
    }
    syslog_count_not_logged(server, method_for(server, peer, event->hostname) ? syslog_loss::not_read
                                                                              : syslog_loss::no_method,
                            peer);
}

const char* syslog_loss_text(syslog_loss why)
{
    switch (why) {
    case syslog_loss::header:
        return "header not read";
    case syslog_loss::no_method:
        return "no method for that address and host";
    case syslog_loss::not_read:
        return "not a line its method reads";
    case syslog_loss::too_long:
        return "line over the limit";
    case syslog_loss::unterminated:
        return "line without its end when the connection ended";
    }
    return "";
}

void syslog_count_not_logged(syslog_server* server, syslog_loss why, const unsigned char peer[16])
{
    const auto k = static_cast<int>(why);
    warn_limit* tally = server->not_logged[k];
    if (tally == nullptr) {
        tally = not_logged_tally(server->protocol, server->port, why);
    }
    warn_limited_on(tally, "*** WARN *** syslog %s port %d: line from %d.%d.%d.%d not logged: %s",
                    server->protocol == syslog_protocol_tcp ? "tcp" : "udp", server->port, peer[0], peer[1], peer[2],
                    peer[3], syslog_loss_text(why));
}
