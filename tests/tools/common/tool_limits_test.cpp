// The tools under the process limits an operator's shell may set: a file
// size limit (ulimit -f) and the open files limit (ulimit -n).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string bin = TOOLS_BIN_DIR "/";

// Runs `command` (a shell command line) in `cwd` after `limits` (ulimit
// calls of /bin/sh). A sanitized build's leak check, which needs files of
// its own at exit, is left out.
process_result run_limited(const std::string& limits, const std::string& command, const std::string& cwd)
{
    const char* asan = getenv("ASAN_OPTIONS");
    return run_process({"/usr/bin/env", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                        "/bin/sh", "-c", limits + " && exec " + command},
                       "", cwd);
}

std::string alert_lines(int count, int first_time)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(first_time + i) + "|node|rule|00000000|text of the alert, long enough|" +
                std::to_string(i) + "\n";
    }
    return text;
}

// A write past the file size limit fails with EFBIG and goes the way of any
// failed write: a message and its error number as exit code, not a silent
// death by SIGXFSZ.
TEST(ToolLimits, FileSizeLimitIsAWriteError)
{
    struct row {
        std::string command;
        std::string err;
    } rows[] = {
        {bin + "flagjoin in out", "ERROR: write(out) failed: 27\n"},
        {bin + "rowsift --outfile out in", "ERROR: write(out) failed: 27\n"},
        {bin + "flagtrim in 100000", "ERROR: write(in.new) failed: 27\n"},
        {bin + "recentfuse files datasets", "ERROR: write(ds.new) failed: 27\n"},
    };
    for (const row& r : rows) {
        temp_dir dir;
        write_file(dir.file("in"), alert_lines(4000, 1700000000));  // about 200 KiB
        write_file(dir.file("files"), "in\n");
        write_file(dir.file("datasets"), "ds\n");
        write_file(dir.file("ds"), "");
        // 64 blocks of 512 bytes: 32 KiB.
        process_result res = run_limited("ulimit -f 64", r.command, dir.path());
        EXPECT_EQ(res.signal, 0) << r.command;
        EXPECT_EQ(res.status, 27) << r.command;  // EFBIG
        EXPECT_EQ(res.err, r.err) << r.command;
    }
}

// A list of 1,019 logs under a soft limit of 1,024 open files (Debian's
// default) and a higher hard one: the tool raises its soft limit.
TEST(ToolLimits, ThousandLogsUnderTheDefaultSoftLimit)
{
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2048) {
        GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
    }
    temp_dir dir;
    std::string list;
    for (int i = 0; i < 1019; ++i) {
        const std::string name = "log" + std::to_string(i);
        write_file(dir.file(name), alert_lines(1, 1700000000 + i));
        list += name + "\n";
    }
    write_file(dir.file("list"), list);
    process_result res = run_limited("ulimit -Sn 1024", bin + "flagscan --limit 1 list", dir.path());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out.substr(0, 11), "1700001018|");

    // A hard limit too small for the list: the message names it.
    res = run_limited("ulimit -n 64", bin + "flagscan list", dir.path());
    EXPECT_EQ(res.status, 24);  // EMFILE
    const std::string tail = " failed: 24 (the limit of open files is 64)\n";
    ASSERT_GE(res.err.size(), tail.size());
    EXPECT_EQ(res.err.substr(0, 13), "ERROR: fopen(") << res.err;
    EXPECT_EQ(res.err.substr(res.err.size() - tail.size()), tail) << res.err;
}

}  // namespace
