// A run under a file-size limit (ulimit -f, systemd's LimitFSIZE=): the
// activity log that reaches it is handled as on a full disk, not ended by
// SIGXFSZ. The file keeps whole lines only, the lines beyond the limit are
// counted in the log, and the next run's first line starts a line of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "tests/collector/run/tcp_syslog_run.h"

namespace {

// Under the limit as a console or a service run, then again without it as
// the same kind of run.
void limited_then_not(bool service)
{
    tcp_syslog::run run;
    constexpr long long limit = 64 * 1024;
    constexpr int total = 3000;  // about three times what the limit holds
    ASSERT_TRUE(run.start(service, "rotate_interval = 1000000000\n", limit)) << run.log();
    {
        tcp_client sender(static_cast<unsigned>(run.port));
        ASSERT_TRUE(sender.connected());
        // The DHCP line comes after every query on the one connection, into
        // a log of its own: once it is written, every query has been handled.
        ASSERT_TRUE(sender.send(tcp_syslog::flood_lines(0, total) + tcp_syslog::dhcp_line("marker") + "\n"));
        EXPECT_TRUE(wait_until(
            [&] {
                return (file_exists(run.al("dhcp-pkt.al")) &&
                        read_file(run.al("dhcp-pkt.al")).find("|marker|") != std::string::npos) ||
                       !run.running();
            },
            60000));
    }
    ASSERT_TRUE(run.running()) << run.log();
    process_result r = run.stop();
    EXPECT_EQ(r.status, 0) << run.log();
    EXPECT_EQ(r.signal, 0);

    // Whole lines, the first ones sent, in order; the rest counted lost,
    // with the error of a write beyond the limit.
    std::vector<std::string> lines = alert_test::crlf_lines(read_file(run.al()));
    ASSERT_GT(lines.size(), 100u);
    ASSERT_LT(lines.size(), static_cast<size_t>(total));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> fields = alert_test::bar_fields(lines[i]);
        ASSERT_EQ(fields.size(), 8u) << i << ": " << lines[i];
        ASSERT_EQ(fields[5], tcp_syslog::flood_name(static_cast<int>(i))) << lines[i];
    }
    const std::string text = run.log();
    std::smatch last;
    const std::regex warning("\\*\\*\\* WARN \\*\\*\\* activity log " + run.al() +
                             ": write failed: (\\d+), (\\d+) lines lost so far\r\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), warning); it != std::sregex_iterator(); ++it) {
        last = *it;
    }
    ASSERT_FALSE(last.empty()) << text;
    EXPECT_EQ(std::stoi(last[1]), EFBIG);
    EXPECT_EQ(lines.size() + std::stoull(last[2]), static_cast<size_t>(total)) << text;

    // The next run, without the limit, appends whole lines after them.
    const size_t kept = lines.size();
    ASSERT_TRUE(run.start(service, "rotate_interval = 1000000000\n")) << run.log();
    {
        tcp_client sender(static_cast<unsigned>(run.port));
        ASSERT_TRUE(sender.send(tcp_syslog::flood_lines(total, 10)));
        size_t bad = 0;
        EXPECT_TRUE(wait_until([&] { return run.logged(&bad).size() == kept + 10; }, 30000)) << run.log();
    }
    r = run.stop();
    EXPECT_EQ(r.status, 0) << run.log();
    lines = alert_test::crlf_lines(read_file(run.al()));
    ASSERT_EQ(lines.size(), kept + 10);
    for (size_t i = kept; i < lines.size(); ++i) {
        const std::vector<std::string> fields = alert_test::bar_fields(lines[i]);
        ASSERT_EQ(fields.size(), 8u) << i << ": " << lines[i];
        EXPECT_EQ(fields[5], tcp_syslog::flood_name(total + static_cast<int>(i - kept))) << lines[i];
    }
}

TEST(RunFileSizeLimit, LinesBeyondTheLimitAreCountedAndTheNextRunStartsOnAWholeLine)
{
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service run" : "console run");
        limited_then_not(service);
    }
}

}  // namespace
