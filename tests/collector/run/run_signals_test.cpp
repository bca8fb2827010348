// Signals an operator's habits or the system send a run: SIGHUP (a closed
// terminal, a logrotate postrotate script) and SIGPIPE, to a console and a
// service run in the middle of a flood, end neither: every line is logged
// once, and the later stop ends the run with status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include "tests/collector/run/tcp_syslog_run.h"

namespace {

void signals_under_flood(bool service)
{
    tcp_syslog::run run;
    ASSERT_TRUE(run.start(service, "rotate_interval = 1000000000\n")) << run.log();
    tcp_client sender(static_cast<unsigned>(run.port));
    ASSERT_TRUE(sender.connected());

    constexpr int total = 20000, batch = 100;
    // One signal after each fifth of the flood.
    const int signals[] = {SIGHUP, SIGPIPE, SIGHUP, SIGPIPE};
    for (int i = 0, next = 0; i < total; i += batch) {
        if (next < 4 && i >= (next + 1) * total / 5) {
            run.harvd->send(signals[next++]);
        }
        ASSERT_TRUE(sender.send(tcp_syslog::flood_lines(i, batch))) << "at line " << i << "\n" << run.log();
    }
    EXPECT_TRUE(run.wait_logged(total)) << run.log();
    ASSERT_TRUE(run.running()) << run.log();
    const process_result r = run.stop();
    EXPECT_EQ(r.status, 0) << run.log();
    EXPECT_EQ(r.signal, 0);

    size_t bad = 0;
    const std::multiset<std::string> names = run.logged(&bad);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(names.size(), static_cast<size_t>(total));
    int missing = 0;
    for (int i = 0; i < total; ++i) {
        missing += names.count(tcp_syslog::flood_name(i)) == 1 ? 0 : 1;
    }
    EXPECT_EQ(missing, 0);
}

TEST(RunSignals, HangupAndBrokenPipeUnderAFloodLoseNothing)
{
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service run" : "console run");
        signals_under_flood(service);
    }
}

}  // namespace
