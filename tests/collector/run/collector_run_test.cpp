/*
 * Runs the harvd binary as a child process against configurations written into temporary folders,
 * and checks its exit status, its log messages (read through checked_log_messages), its console
 * error output and the files it leaves behind. Long-running cases start it with child_process,
 * poll with wait_until, then stop it with SIGTERM or SIGINT and wait for the exit. Cases that must
 * fail during start-up use run_process, which returns once the process has ended. Each run gets
 * its own temp_dir, and the console helper fixes the log at h.log and the configuration at h.conf
 * inside it, so a test only has to write h.conf before starting.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/collector/log_messages.h"
#include "tests/collector/methods/syslog/syslog_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

std::set<std::string> dir_names(const std::string& dir)
{
    // Returns the entry names of a folder without "." and "..". A folder that cannot be opened
    // gives an empty set, so a later comparison fails rather than the helper throwing.
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> console(const temp_dir& dir)
{
    // Console-mode argv: the log path comes before the configuration path, and both lie in the
    // test's own folder.
    return {HARVD_BIN, "--run-console", dir.file("h.log"), dir.file("h.conf")};
}

bool contains(const std::vector<std::string>& lines, const std::string& message)
{
    // Matches a whole message exactly; this is not a substring search.
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

TEST(CollectorRun, RunsRotatesAndStopsCleanlyOnSigterm)
{
    temp_dir dir;
    std::string al = dir.file("al");
    mkdir(al.c_str(), 0755);
    std::string pid_file = dir.file("harvd.pid");
    write_file(pid_file, "999999999\r\nstale\r\n");  // replaced, not appended to
    // The configuration uses CRLF line ends and starts with a comment line, and both must be
    // accepted. With verbose on, the "opening activity log" and "rotating file" messages checked
    // below are written.
    write_file(dir.file("h.conf"), "# test run\r\nal_dir = " + al + "\r\npid_file = " + pid_file +
                                       "\r\nrotate_interval = 2\r\nverbose = 1\r\n");
    child_process harvd(console(dir));
    // A rotated file is the log name plus a numeric suffix; the files still being written keep the
    // bare name.
    const std::regex rotated_re(R"(^(dhcp-pkt|dnsq-req)\.al\.(\d+)$)");
    auto rotated_count = [&] {
        int n = 0;
        for (const auto& name : dir_names(al)) n += std::regex_match(name, rotated_re) ? 1 : 0;
        return n;
    };
    // Both logs rotated at least once (a period is 2 s; the deadline is generous).
    ASSERT_TRUE(wait_until([&] { return rotated_count() >= 2; }, 30000));

    // The pid file holds exactly the decimal pid with no line end, so any leftover stale text
    // would fail this comparison.
    EXPECT_EQ(read_file(pid_file), std::to_string(harvd.pid()));
    std::set<std::string> names = dir_names(al);
    EXPECT_TRUE(names.count("dhcp-pkt.al") && names.count("dnsq-req.al"));
    std::map<std::string, int> rotated;
    for (const auto& n : names) {
        std::smatch m;
        if (std::regex_match(n, m, rotated_re)) {
            rotated[m[1]]++;
            // Rotation suffixes fall on multiples of rotate_interval: with a 2 s period a suffix
            // of 1000 passes and 1001 fails.
            EXPECT_EQ(std::stoll(m[2]) % 2, 0) << n;
        }
    }
    EXPECT_GE(rotated["dhcp-pkt"], 1) << names.size();
    EXPECT_GE(rotated["dnsq-req"], 1);

    auto start = clock_type::now();
    harvd.send(SIGTERM);
    process_result r;
    ASSERT_TRUE(harvd.wait_for(10000, r));
    // The stop must be prompt. The wait allows 10 s, but anything over 5 s counts as a failure, so
    // a slow shutdown shows as a failed check rather than a timeout.
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);

    auto log = checked_log_messages(dir.file("h.log"));
    ASSERT_GE(log.size(), 5u);
    // The first four messages come in a fixed order: the version banner, the configuration path,
    // then the dhcp-pkt log before the dnsq-req log.
    EXPECT_EQ(log[0], "harvd 2.2.0");
    EXPECT_EQ(log[1], "loading config from " + dir.file("h.conf"));
    EXPECT_EQ(log[2], "opening activity log " + al + "/dhcp-pkt.al");
    EXPECT_EQ(log[3], "opening activity log " + al + "/dnsq-req.al");
    EXPECT_TRUE(contains(log, "rotating file " + al + "/dhcp-pkt.al"));
    EXPECT_TRUE(contains(log, "rotating file " + al + "/dnsq-req.al"));
    // A rotation already under way when the stop came may still finish (its
    // lines follow); nothing else is logged after "stopping...".
    auto stop_at = std::find(log.begin(), log.end(), "stopping...");
    ASSERT_NE(stop_at, log.end());
    for (auto it = stop_at + 1; it != log.end(); ++it) {
        // rfind at position 0 is a prefix test: only rotation and reopening messages may follow
        // the stop.
        EXPECT_TRUE(it->rfind("rotating file " + al + "/", 0) == 0 ||
                    it->rfind("opening activity log " + al + "/", 0) == 0)
            << *it;
    }
}

TEST(CollectorRun, DefaultsAndFirstValuesWithSigint)
{
    // No al_dir: the logs go to the current folder. A second al_dir and a
    // non-numeric verbose are ignored / off.
    temp_dir dir;
    write_file(dir.file("h.conf"), "pid_file = harvd.pid\nverbose = yes\nverbose = 1\nbuffer_als = 1\n");
    child_process harvd(console(dir), dir.path());
    // The dnsq-req log is opened after the dhcp-pkt log, so once it exists the other one should
    // exist too.
    ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("dnsq-req.al")); }, 10000));
    EXPECT_TRUE(file_exists(dir.file("dhcp-pkt.al")));
    harvd.send(SIGINT);
    process_result r;
    ASSERT_TRUE(harvd.wait_for(10000, r));
    EXPECT_EQ(r.status, 0);
    auto log = checked_log_messages(dir.file("h.log"));
    // The stop may come before or after the start-up's last warning.
    std::sort(log.begin(), log.end());
    // Exactly these five messages are expected. A warning for any other line, or a second
    // "stopping...", would fail the comparison.
    std::vector<std::string> expected = {"harvd 2.2.0", "loading config from " + dir.file("h.conf"),
                                         "*** WARN *** configuration line 2: verbose 'yes' is not a number: read as 0",
                                         "*** WARN *** no collection method started: nothing is collected",
                                         "stopping..."};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log, expected);
}

TEST(CollectorRun, StopsDuringStartUpAreHonoured)
{
    // A signal that arrives while start-up still runs is not lost: once the
    // collector has begun (its first line is written, after the signal
    // thread took the signals over) the run ends cleanly with status 0 and
    // "stopping..."; before that only the signal's default action may end it.
    temp_dir dir;
    // The 200 alert entries give start-up enough work for a signal to land in the middle of it.
    std::string conf = "al_dir = " + dir.path() + "\n";
    for (int i = 0; i < 200; ++i) {
        conf += "alert = id:" + std::to_string(i + 1) + " type:dns-query-watch query_name:*.n" + std::to_string(i) +
                ".example\n";  // some start-up work to land in
    }
    write_file(dir.file("h.conf"), conf);
    int begun = 0;
    // Attempts 0 to 2 signal after 0, 5 and 10 ms, before or during start-up. Attempts 3 to 5
    // first wait for the banner, so at least three runs must count as begun, as the final check
    // requires.
    for (int attempt = 0; attempt < 6; ++attempt) {
        // The previous attempt's log is removed so that its banner cannot be taken for this run's.
        remove(dir.file("h.log").c_str());
        child_process harvd(console(dir));
        if (attempt < 3) {
            sleep_ms(attempt * 5);
        } else {
            ASSERT_TRUE(wait_until([&] { return file_exists(dir.file("h.log")) &&
                                                read_file(dir.file("h.log")).find("harvd 2.2.0") != std::string::npos; },
                                   10000));
        }
        harvd.send(SIGTERM);
        process_result r;
        ASSERT_TRUE(harvd.wait_for(10000, r)) << "attempt " << attempt;
        // A run killed before it created its log leaves no file; the empty list then counts as not
        // begun.
        auto log = file_exists(dir.file("h.log")) ? checked_log_messages(dir.file("h.log")) : std::vector<std::string>{};
        if (contains(log, "harvd 2.2.0")) {
            ++begun;
            EXPECT_EQ(r.status, 0) << "attempt " << attempt;
            EXPECT_EQ(r.signal, 0) << "attempt " << attempt;
            // The signal thread's line may fall between two lines of the
            // start-up, which goes on to its end (and may warn that this
            // configuration collects nothing) before the stop.
            EXPECT_TRUE(contains(log, "stopping...")) << "attempt " << attempt;
        } else {
            // A run that never wrote its banner can only have been ended by the default action of
            // SIGTERM, so it must report that signal.
            EXPECT_EQ(r.signal, SIGTERM) << "attempt " << attempt << " status " << r.status;
        }
    }
    EXPECT_GE(begun, 3);
}

// These runs start the rotation thread before they fail; a period whose
// boundaries never fall within a test keeps a rotated file out of the listing
// (the default 300 s would rotate when a run crosses a five-minute boundary).
#define quiet_rotation "rotate_interval = 1000000000\n"

TEST(CollectorRun, ConfigurationErrorsEndWithTheirMessage)
{
    // Each case gives an exit status, the last log message, and whether the two activity logs
    // exist when the run ends. The status is 255 for configuration errors and, for a failing
    // system call, the errno shown in the message (2 or 21). Cases holding a NUL byte use the s
    // suffix so that the std::string keeps the bytes after it; a plain literal would end at the
    // NUL.
    const struct {
        const char* name;
        std::string conf;  // "@" stands for the test's folder
        int status;
        std::string last;  // last message of the log; "@" as above
        bool creates_logs;
    } cases[] = {
        {"comments only", "# verbose = 1\n#al_dir = @\n\n   \n", 255,
         "*** ERROR *** configuration file @/h.conf holds no option", false},
        {"rotate_interval 0", "al_dir = @\nrotate_interval = 0\n", 255,
         "*** ERROR *** rotate_interval must be a number of seconds greater than 0, not '0'", true},
        {"rotate_interval negative", "al_dir = @\nrotate_interval = -5\n", 255,
         "*** ERROR *** rotate_interval must be a number of seconds greater than 0, not '-5'", true},
        {"rotate_interval text", "al_dir = @\nrotate_interval = soon\n", 255,
         "*** ERROR *** rotate_interval must be a number of seconds greater than 0, not 'soon'", true},
        {"unknown alert", "al_dir = @\n" quiet_rotation "alert = id:1 type:x\n", 255, "*** ERROR *** unknown alert 'x'", true},
        {"unknown method", "al_dir = @\n" quiet_rotation "method = id:1 node_id:1 type:x\n", 255,
         "*** ERROR *** unknown collection method 'x'", true},
        {"alerts load before methods", "al_dir = @\n" quiet_rotation "method = id:1 node_id:1 type:dhcp-pkt-raw\nalert = id:2 type:x\n",
         255, "*** ERROR *** unknown alert 'x'", true},
        {"unknown alert after a skipped one", "al_dir = @\n" quiet_rotation "alert = id:0 type:y\nalert = id:2 type:x\n", 255,
         "*** ERROR *** unknown alert 'x'", true},
        {"pid file folder missing", "pid_file = @/none/harvd.pid\nal_dir = @\n", 2,
         "*** ERROR *** fpen(@/none/harvd.pid) failed: 2", false},
        {"al_dir missing", "al_dir = @/none\n", 2, "*** ERROR *** fopen(@/none/dhcp-pkt.al) failed: 2", false},
        // The NUL ends its line's text; the next line is still a line of its own.
        {"NUL byte inside a line", "rotate_interval = 0\0 rest of the line\nal_dir = @\n"s, 255,
         "*** ERROR *** rotate_interval must be a number of seconds greater than 0, not '0'", true},
        {"NUL byte before a comment", "al_dir = @\0\n# comment\nrotate_interval = -1\n"s, 255,
         "*** ERROR *** rotate_interval must be a number of seconds greater than 0, not '-1'", true},
        {"domain_list is a directory", "al_dir = @\n" quiet_rotation "alert = id:1 type:dns-query-watch domain_list:@\n",
         21, "*** ERROR *** ferror() while reading file @: 21", true},
        {"mac_list is a directory", "al_dir = @\n" quiet_rotation "alert = id:1 type:dhcp-mac-watch mac_list:@\n",
         21, "*** ERROR *** ferror() while reading file @: 21", true},
    };
    // Replaces every '@' with the folder path, both in the configuration and in the expected
    // message.
    auto fill = [](std::string text, const std::string& dir) {
        for (size_t at; (at = text.find('@')) != std::string::npos;) {
            text.replace(at, 1, dir);
        }
        return text;
    };
    for (const auto& c : cases) {
        temp_dir dir;
        write_file(dir.file("h.conf"), fill(c.conf, dir.path()));
        // run_process returns once the process has exited; no signal is sent in these cases.
        process_result r = run_process(console(dir));
        EXPECT_EQ(r.status, c.status) << c.name;
        auto log = checked_log_messages(dir.file("h.log"));
        ASSERT_FALSE(log.empty()) << c.name;
        EXPECT_EQ(log.back(), fill(c.last, dir.path())) << c.name;
        // On the console too: whoever started it sees why it ended.
        EXPECT_NE(r.err.find(fill(c.last, dir.path()) + "\n"), std::string::npos) << c.name << ": " << r.err;
        // The listing must match exactly: no pid file, no rotated file (quiet_rotation keeps those
        // away) and nothing else.
        std::set<std::string> expected = {"h.conf", "h.log"};
        if (c.creates_logs) {
            expected.insert({"dhcp-pkt.al", "dnsq-req.al"});
        }
        EXPECT_EQ(dir_names(dir.path()), expected) << c.name;
    }
}

TEST(CollectorRun, MissingConfigurationIsReportedAndFails)
{
    temp_dir dir;
    // No h.conf is written, so opening the configuration fails with errno 2.
    process_result r = run_process(console(dir));
    EXPECT_EQ(r.status, 255);
    auto log = checked_log_messages(dir.file("h.log"));
    // The three messages are the banner, "loading config" and the fopen error.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "*** ERROR *** fopen(" + dir.file("h.conf") + ") failed: 2");
    EXPECT_NE(r.err.find("*** ERROR *** fopen(" + dir.file("h.conf") + ") failed: 2\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("loading config"), std::string::npos) << "only errors go to the console: " << r.err;
}

// Mistakes a run goes on with, each value keeping its meaning: every one is
// warned with its line. Each configuration ends in an unknown method type,
// so the run ends once the entries before it were handled.
TEST(CollectorRun, ConfigurationMistakesAreWarnedWithTheirLine)
{
    // The syslog method entries get a port that no other socket holds, since they are handled
    // before the run ends; 0 means no port was found.
    const int port = syslog_test::free_port();
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);
    // The trailing space lets each case append its port and any extra keys.
    const std::string syslog_method = "method = type:dnsq-req-bind9-syslog id:1 node_id:1 hostname:h source_ip:127.0.0.1 "
                                      "server_ip:127.0.0.1 ";
    const struct {
        const char* name;
        std::string lines;  // from line 3 on ("@" the test's folder)
        std::string warning;
    } cases[] = {
        {"unknown key", "al_dri = @\n", "configuration line 3: unknown key 'al_dri', ignored"},
        {"unknown key after a comment", "# a comment\nverbse = 1\n", "configuration line 4: unknown key 'verbse', ignored"},
        {"number with trailing text", syslog_method + "port:" + p + "l4\n",
         "configuration line 3: port '" + p + "l4' is not a number: read as " + p},
        {"top-level number with trailing text", "verbose = 1x\n", "configuration line 3: verbose '1x' is not a number: read as 1"},
        {"entry key that is no number", syslog_method + "port:" + p + " protocol:tcp\n",
         "configuration line 3: protocol 'tcp' is not a number: read as 0"},
        {"protocol out of its range", syslog_method + "port:" + p + " protocol:3\n",
         "configuration line 3: protocol '3' of method 1 is neither 1 (UDP) nor 2 (TCP): UDP is used"},
        {"unknown key of a method", syslog_method + "port:" + p + " timezon:UTC\n",
         "configuration line 3: unknown key 'timezon' in a method entry of type dnsq-req-bind9-syslog, ignored"},
        {"key of another method type", "method = type:dhcp-pkt-isc-syslog id:1 node_id:1 hostname:h source_ip:127.0.0.1 "
                                       "server_ip:127.0.0.1 port:" + p + "\n",
         "configuration line 3: unknown key 'server_ip' in a method entry of type dhcp-pkt-isc-syslog, ignored"},
        {"alert number with trailing text", "alert = id:5 type:dns-query-rate count:10x unit:2\n",
         "configuration line 3: count '10x' is not a number: read as 10"},
        {"unknown key of an alert", "alert = id:5 type:dns-query-rate count:10 unit:2 units:3\n",
         "configuration line 3: unknown key 'units' in an alert entry of type dns-query-rate, ignored"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        std::string conf = "al_dir = " + dir.path() + "\n" quiet_rotation + c.lines + "method = id:9 node_id:1 type:x\n";
        for (size_t at; (at = conf.find('@')) != std::string::npos;) {
            conf.replace(at, 1, dir.path());
        }
        write_file(dir.file("h.conf"), conf);
        process_result r = run_process(console(dir));
        EXPECT_EQ(r.status, 255) << c.name;
        auto log = checked_log_messages(dir.file("h.log"));
        // The warning must appear as a whole message with the value read: "<p>l4" reads as <p>,
        // "10x" as 10 and "tcp" as 0.
        EXPECT_TRUE(contains(log, "*** WARN *** " + c.warning)) << c.name << "\n" << read_file(dir.file("h.log"));
        // The unknown method stays the last message, so each warning was logged before the run
        // failed.
        EXPECT_EQ(log.back(), "*** ERROR *** unknown collection method 'x'") << c.name;
    }
}

TEST(CollectorRun, AConfigurationWithoutAMethodIsWarned)
{
    temp_dir dir;
    // The configuration holds an alert but no method. The run warns and then keeps running until
    // it is stopped, instead of failing.
    write_file(dir.file("h.conf"), "al_dir = " + dir.path() + "\n" quiet_rotation "alert = id:5 type:dns-query-rate count:10 unit:2\n");
    child_process harvd(console(dir));
    const std::string warning = "*** WARN *** no collection method started: nothing is collected";
    EXPECT_TRUE(wait_until([&] { return contains(checked_log_messages(dir.file("h.log")), warning); }, 10000))
        << read_file(dir.file("h.log"));
    harvd.send(SIGTERM);
    process_result r;
    ASSERT_TRUE(harvd.wait_for(10000, r));
    // Status 0: a run that collects nothing still stops cleanly on SIGTERM.
    EXPECT_EQ(r.status, 0);
}

}  // namespace
