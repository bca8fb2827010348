// The real logrotate run with `create` on a live activity log while lines
// flow, as an operator may set it up from habit: harvd follows the log to
// the new file at its path, so every line sent ends up in exactly one file
// that logrotate keeps or that harvd's own rotation names, none in a file
// that logrotate deletes while harvd still writes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/collector/run/tcp_syslog_run.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* logrotate_bin = "/usr/sbin/logrotate";

// The file harvd has open as its dnsq-req log, as /proc names it ("" when none).
std::string open_dnsq_log(int pid, const std::string& al_dir)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind(al_dir + "/dnsq-req.al", 0) == 0) {
            return target;
        }
    }
    return "";
}

// The content of each dnsq-req.al* file as last seen, by inode, and of the
// files deleted since.
struct seen_files {
    std::map<ino_t, std::string> by_inode;
    std::vector<std::string> gone;

    // Takes every dnsq-req.al* file of `dir`. The files only grow: one whose
    // earlier content no longer begins it is another file that got the
    // inode of a deleted one.
    void take(const std::string& dir)
    {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string path = entry.path().string();
            struct stat st {};
            if (entry.path().filename().string().rfind("dnsq-req.al", 0) != 0 || stat(path.c_str(), &st) != 0) {
                continue;
            }
            std::string content = read_file(path);
            std::string& last = by_inode[st.st_ino];
            if (content.compare(0, last.size(), last) != 0) {
                gone.push_back(last);
            }
            last = std::move(content);
        }
    }
    std::vector<std::string> contents() const
    {
        std::vector<std::string> all = gone;
        for (const auto& [ino, content] : by_inode) {
            all.push_back(content);
        }
        return all;
    }
};

TEST(Logrotate, CreateWithRotateOneWhileLinesFlowKeepsEveryLineOnce)
{
    if (access(logrotate_bin, X_OK) != 0) {
        GTEST_SKIP() << "no " << logrotate_bin << " (scripts/deps.sh installs it)";
    }
    const struct {
        const char* name;
        const char* rotate_interval;
    } cases[] = {
        {"harvd does not rotate meanwhile", "1000000000"},
        {"harvd rotates every 2 seconds too", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_syslog::run run;
        ASSERT_TRUE(run.start(false, std::string("rotate_interval = ") + c.rotate_interval + "\n")) << run.log();
        const std::string conf = run.dir.file("logrotate.conf");
        write_file(conf, run.al() + " {\n    rotate 1\n    create\n    missingok\n}\n");

        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread sender([&] {
            tcp_client tcp(static_cast<unsigned>(run.port));
            for (int i = 0; tcp.connected() && !stop.load(); i += 20) {
                if (!tcp.send(tcp_syslog::flood_lines(i, 20))) {
                    break;
                }
                sent = i + 20;
                sleep_ms(5);
            }
        });

        // Each file's content as last seen: a file logrotate deletes is
        // taken before, once harvd no longer writes to it.
        seen_files files;
        auto follows_its_path = [&] { return open_dnsq_log(run.harvd->pid(), run.al_dir()) == run.al(); };
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("logrotate run " + std::to_string(round + 1));
            const int before = sent.load();
            ASSERT_TRUE(wait_until([&] { return sent.load() >= before + 2000; }, 30000));
            files.take(run.al_dir());
            const process_result r =
                run_process({logrotate_bin, "-f", "-s", run.dir.file("logrotate.state"), conf}, "", run.dir.path());
            if (std::string(c.rotate_interval) == "1000000000") {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
            }
            ASSERT_TRUE(file_exists(run.al() + ".1")) << r.out << r.err;
            // harvd moves on to the new file at the path.
            ASSERT_TRUE(wait_until(follows_its_path, 20000))
                << open_dnsq_log(run.harvd->pid(), run.al_dir()) << "\n" << run.log();
        }
        stop = true;
        sender.join();
        const int total = sent.load();
        auto logged_now = [&] {
            seen_files now = files;
            now.take(run.al_dir());
            size_t n = 0;
            for (const std::string& content : now.contents()) {
                n += alert_test::crlf_lines(content).size();
            }
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return logged_now() >= static_cast<size_t>(total) || !run.running(); }, 60000))
            << run.log();
        const process_result r = run.stop();
        EXPECT_EQ(r.status, 0) << run.log();
        files.take(run.al_dir());

        std::map<std::string, int> seen;
        size_t bad = 0;
        for (const std::string& content : files.contents()) {
            for (const std::string& line : alert_test::crlf_lines(content)) {
                const std::vector<std::string> fields = alert_test::bar_fields(line);
                if (fields.size() != 8) {
                    ++bad;
                    continue;
                }
                ++seen[fields[5]];
            }
        }
        EXPECT_EQ(bad, 0u);
        int missing = 0, twice = 0;
        for (int i = 0; i < total; ++i) {
            const auto it = seen.find(tcp_syslog::flood_name(i));
            missing += it == seen.end() ? 1 : 0;
            twice += it != seen.end() && it->second > 1 ? 1 : 0;
        }
        EXPECT_EQ(missing, 0) << "of " << total;
        EXPECT_EQ(twice, 0) << "of " << total;
        EXPECT_EQ(seen.size(), static_cast<size_t>(total));
        if (std::string(c.rotate_interval) != "1000000000") {
            continue;  // its own rotation may have moved on to the new file first
        }
        const std::string text = run.log();
        EXPECT_NE(text.find("activity log " + run.al() + ": moved away from outside; reopened at its path"),
                  std::string::npos)
            << text;
    }
}

}  // namespace
