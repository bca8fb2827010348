// How every tool writes its messages: paths, from the command line or read
// from a list file, echoed with their control bytes escaped as keys are;
// each message in one write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/syscall_kill.h"

namespace {

const std::string bin = TOOLS_BIN_DIR "/";

// A name that would clear the screen, with '%', DEL and a byte above it.
const std::string crafted = "a\x1b[2J%b\x7f\xc3";
const std::string crafted_echo = "a%1;[2J%25b%7?%<3";

TEST(ToolMessages, PathsAreEchoedEscaped)
{
    temp_dir dir;
    const std::string missing = dir.file(crafted);
    const std::string shown = dir.file(crafted_echo);
    write_file(dir.file("list"), missing + "\n");
    write_file(dir.file("empty"), "");
    write_file(dir.file("datasets"), "empty\n");
    write_file(dir.file("log"), "1|a|b|c|d|e\n");
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        // Paths from the command line.
        {{"mirrorscan", missing}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"ledgerscan", missing}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"rowsift", missing}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"rowsift", "--outfile", dir.file(crafted + "/out"), "log"},
         "ERROR: fopen(" + shown + "/out) failed: 2\n"},
        {{"trailshape", "--type", "dnsq-req", "--outfile", dir.file("out"), missing}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"flagtrim", missing}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"flagjoin", missing, "out"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"tallyfuse", missing, "datasets", "1"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        // Paths read from list files.
        {{"flagscan", "list"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"trailscan", "list"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"tallyfuse", "list", "datasets", "1"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"recentfuse", "datasets", "list"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
        {{"peakfuse", "datasets", "list"}, "ERROR: fopen(" + shown + ") failed: 2\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv = r.args;
        argv[0] = bin + argv[0];
        process_result res = run_process(argv, "", dir.path());
        EXPECT_EQ(res.err, r.err) << r.args[0] << " " << r.args[1];
        EXPECT_EQ(res.status, r.err.find("failed: 2") != std::string::npos ? 2 : 255) << r.args[0];
    }

    // A refusal naming two paths, one of them the output.
    const std::string log = dir.file(crafted + ".log");
    write_file(log, "1|a|b|c\n");
    process_result res = run_process({bin + "mirrorscan", "--outfile", log, log}, "", dir.path());
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, "ERROR: outfile '" + shown + ".log' is the same file as input '" + shown + ".log'\n");
}

// The message goes out in one write: a kill between two writes cannot leave
// a bare "ERROR: " behind.
TEST(ToolMessages, EachMessageIsOneWrite)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string trace = dir.file("trace");
    // LeakSanitizer cannot look at a traced program: a sanitized build's
    // leak check is left out.
    const char* asan = getenv("ASAN_OPTIONS");
    process_result res = run_process({"/usr/bin/env",
                                      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                      strace_path(), "-qq", "-o", trace, "-e", "trace=write,writev", bin + "rowsift",
                                      "missing"},
                                     "", dir.path());
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "ERROR: fopen(missing) failed: 2\n");
    int writes = 0;
    std::istringstream lines(read_file(trace));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("write(2,", 0) == 0 || line.rfind("writev(2,", 0) == 0) {
            ++writes;
            EXPECT_NE(line.find("\"ERROR: fopen(missing) failed: 2\\n\""), std::string::npos) << line;
        }
    }
    EXPECT_EQ(writes, 1);
}

}  // namespace
