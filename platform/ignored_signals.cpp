/*
 * Ignores SIGPIPE and SIGXFSZ, and SIGHUP only when `hangup` is set, stopping at the first failing
 * sigaction().
 */
#include "platform/ignored_signals.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

int ignored_signals_set(bool hangup)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP}) {
        if (sig == SIGHUP && !hangup) {
            continue;
        }
        if (sigaction(sig, &ignore, nullptr) != 0) {
            // Signals already set before the failing one stay ignored.
            return errno;
        }
    }
    return 0;
}
