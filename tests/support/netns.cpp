/*
 * Builds and removes two network namespaces joined by a veth link by running the `ip` program, one
 * command per step, through run_process, and checks on them with `ip neigh` and `ss`. Namespace
 * names hold a fixed prefix, the process id and a per-process count. That lets remove_leftovers
 * find namespaces whose owner has gone and delete them before a new pair is made. The constructor
 * keeps the error text of the first failing step in error_ and stops there; the destructor deletes
 * both namespaces either way. netns_enter_current_thread moves only the calling thread into a
 * namespace through its file under /run/netns, which in_netns uses.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <vector>

#include "tests/support/process.h"

namespace {

// Every namespace made here starts with this prefix, which is how remove_leftovers recognises
// them; sizeof minus one is its length without the terminating zero.
const char ns_prefix[] = "hvcap";

// run_process does not search PATH.
const std::string& ip_binary()
{
    // Looked up once per process. The bare name is the fallback, so a missing program shows up as
    // a failed run with exit status 127 from exec_in_child, not as an exception.
    static const std::string path = [] {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (access(p, X_OK) == 0) {
                return std::string(p);
            }
        }
        return std::string("ip");
    }();
    return path;
}

// Splits on whitespace, so no argument passed through run_ip can itself contain a blank.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// Returns "" when ip exits 0, else the command followed by its stderr and then its stdout; the
// constructor and ip_in treat any non-empty result as failure.
std::string run_ip(const std::string& args)
{
    std::vector<std::string> argv = {ip_binary()};
    for (const std::string& w : words(args)) {
        argv.push_back(w);
    }
    process_result r = run_process(argv);
    return r.status == 0 ? "" : "ip " + args + ": " + r.err + r.out;
}

// Namespaces named hvcap<pid>n<seq>a / hvcap<pid>n<seq>b whose process is gone.
void remove_leftovers()
{
    // Each line of the listing starts with the namespace name, cut here at the first blank.
    process_result r = run_process({ip_binary(), "netns", "list"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(ns_prefix, 0) != 0) {
            continue;
        }
        // E.g. hvcap1234n0a gives rest 1234n0a, digits 4 and owner 1234; a rest with no leading
        // digit, with nothing but digits, or with more than nine digits is skipped.
        std::string rest = name.substr(sizeof ns_prefix - 1);
        size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || digits > 9) {
            continue;
        }
        pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, digits)));
        // Only a pid that is not this process and that kill(pid, 0) reports as nonexistent (ESRCH)
        // marks a leftover; EPERM means the process is alive under another user, so its namespaces
        // stay.
        if (owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) {
            run_ip("netns del " + name);
        }
    }
}

// With -br the third word is the hardware address, after the interface name and its state; fewer
// words, as when the command failed, give "".
std::string mac_of(const std::string& ns, const std::string& ifname)
{
    process_result r = run_process({ip_binary(), "-n", ns, "-br", "link", "show", ifname});
    std::vector<std::string> w = words(r.out);
    return w.size() >= 3 ? w[2] : "";
}

}  // namespace

// Root is checked first, then whether `ip netns list` runs; "" means both checks passed.
std::string netns_unavailable_reason()
{
    if (geteuid() != 0) {
        return "needs root (network namespaces and raw capture); skipped";
    }
    if (run_process({ip_binary(), "netns", "list"}).status != 0) {
        return "needs 'ip netns' (iproute2); skipped";
    }
    return "";
}

veth_namespaces::veth_namespaces(const std::string& subnet) : addr_a(subnet + ".1"), addr_b(subnet + ".2")
{
    // Shared by every pair made in this process; atomic, so pairs made on different threads still
    // get distinct counts.
    static std::atomic<unsigned> made{0};
    remove_leftovers();
    // The process id keeps the names apart from other test programs running
    // at the same time, the count from other pairs of this one.
    std::string id = std::to_string(getpid()) + "n" + std::to_string(made++);
    // E.g. pid 1234 and count 0 give hvcap1234n0a and hvcap1234n0b, and interfaces hv1234n0a and
    // hv1234n0b.
    ns_a = ns_prefix + id + "a";
    ns_b = ns_prefix + id + "b";
    if_a = "hv" + id + "a";
    if_b = "hv" + id + "b";
    // Left by an earlier process that had the same id and was killed.
    run_ip("netns del " + ns_a);
    run_ip("netns del " + ns_b);
    // Fixed, locally administered addresses keep the test's frames recognisable.
    const std::vector<std::string> steps = {
        "netns add " + ns_a,
        "netns add " + ns_b,
        "-n " + ns_a + " link add " + if_a + " address 02:00:5e:10:00:01 type veth peer name " + if_b +
            " address 02:00:5e:10:00:02 netns " + ns_b,
        "-n " + ns_a + " addr add " + addr_a + "/24 dev " + if_a,
        "-n " + ns_b + " addr add " + addr_b + "/24 dev " + if_b,
        "-n " + ns_a + " link set " + if_a + " up",
        "-n " + ns_b + " link set " + if_b + " up",
        "-n " + ns_a + " link set lo up",
        "-n " + ns_b + " link set lo up",
    };
    // The steps must run in this order, each needing the ones before it. At the first error the
    // rest are skipped, so ready() is false and mac_a and mac_b stay empty.
    for (const std::string& step : steps) {
        error_ = run_ip(step);
        if (!error_.empty()) {
            return;
        }
    }
    // Read back from each namespace instead of copied from the step list.
    mac_a = mac_of(ns_a, if_a);
    mac_b = mac_of(ns_b, if_b);
}

veth_namespaces::~veth_namespaces()
{
    // Also after a failed step. Deleting a namespace removes the veth pair with it.
    run_ip("netns del " + ns_a);
    run_ip("netns del " + ns_b);
}

std::string netns_ip_binary()
{
    return ip_binary();
}

// The namespace is named explicitly, so either side can be addressed; the result follows run_ip's
// "" on success convention.
std::string veth_namespaces::ip_in(const std::string& ns, const std::string& args) const
{
    return run_ip("-n " + ns + " " + args);
}

bool wait_for_neighbour(const std::string& ns, const std::string& addr, int timeout_ms)
{
    // Polls every 10 ms and checks at least once, even with a zero or negative timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // "ADDR dev IF lladdr 02:.. REACHABLE" once answered; no lladdr while asking.
        process_result r = run_process({ip_binary(), "-n", ns, "neigh", "show", "to", addr});
        if (r.status == 0 && r.out.find(" lladdr ") != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        sleep_ms(10);
    }
}

bool port_open_in(const std::string& ns, char proto, unsigned port)
{
    // Located once, the same way as ip_binary, with the bare name as the fallback.
    static const std::string ss = [] {
        for (const char* p : {"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"}) {
            if (access(p, X_OK) == 0) {
                return std::string(p);
            }
        }
        return std::string("ss");
    }();
    // -N runs ss inside the namespace, -H drops the header, -l lists listening or bound sockets,
    // -n keeps ports numeric, and proto appends t or u; any output at all means a matching socket.
    process_result r = run_process({ss, "-N", ns, std::string("-Hln") + proto, "sport = :" + std::to_string(port)});
    return r.status == 0 && !r.out.empty();
}

bool netns_enter_current_thread(const std::string& ns)
{
    // ip netns add leaves a file per namespace under /run/netns, and a descriptor of that file is
    // what setns takes.
    std::string path = "/run/netns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // setns with CLONE_NEWNET changes the network namespace of the calling thread only; the
    // descriptor is closed whether or not it succeeded.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}
