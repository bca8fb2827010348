// flagtrim and flagjoin while the log they change (or read) is rotated, the
// run stopped in turn after each of its system calls: every entry is kept
// exactly once over the rotated file and the one that took its place (a
// prune drops only what it was asked to), the file that took its place is
// never overwritten, and nothing is left that stops the next run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/rotations.h"
#include "tests/support/syscall_kill.h"

namespace {

const std::string bin = TOOLS_BIN_DIR "/";

std::string entries(const char* tag, int from, int to)
{
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += std::to_string(1700000000 + i) + "|" + tag + "|r|00000000|text|" + std::to_string(i) + "\n";
    }
    return text;
}

bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool starts_with(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

void expect_no_leftovers(const temp_dir& dir, const std::set<std::string>& allowed, const std::string& what)
{
    for (const std::string& name : list_dir(dir.path())) {
        EXPECT_TRUE(allowed.count(name)) << what << ": " << name << " left behind";
    }
}

class FlagtrimRotation : public ::testing::TestWithParam<rotation> {};

TEST_P(FlagtrimRotation, AtEveryCall)
{
    SKIP_WITHOUT_STRACE();
    const rotation how = GetParam();
    const std::string old_log = entries("old", 1, 10), kept = entries("old", 8, 10), fresh = entries("new", 1, 1);
    const std::vector<std::string> argv = {bin + "flagtrim", "log", "3"};
    stop_sweep(
        argv, file_syscalls(), [&](const temp_dir& dir) { write_file(dir.file("log"), old_log); },
        [&](const temp_dir& dir) { rotate(dir, "log", how, fresh); },
        [&](const temp_dir& dir, const process_result& run, const std::string& what) {
            EXPECT_NE(run.status, -1) << what << ": " << run.err;
            const std::string log = dir.file("log");
            const std::string rotated = read_file(log + ".1");
            switch (how) {
            case rotation::move:
                EXPECT_TRUE(rotated == old_log || rotated == kept) << what;
                EXPECT_EQ(read_file(log), fresh) << what;
                break;
            case rotation::copytruncate:
                EXPECT_TRUE(rotated == old_log || rotated == kept) << what;
                EXPECT_EQ(read_file(log), "") << what;
                break;
            case rotation::remove:
                EXPECT_TRUE(!file_exists(log) || read_file(log) == kept) << what;
                break;
            case rotation::symlink:
                EXPECT_TRUE(rotated == old_log || rotated == kept) << what;
                EXPECT_TRUE(is_link(log)) << what;
                EXPECT_EQ(read_file(log + ".elsewhere"), fresh) << what;
                break;
            }
            if (how == rotation::move || how == rotation::copytruncate) {
                process_result rerun = run_process(argv, "", dir.path());
                EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.err;
            }
            expect_no_leftovers(dir, {"log", "log.1", "log.elsewhere"}, what);
        });
}

INSTANTIATE_TEST_SUITE_P(Rotations, FlagtrimRotation,
                         ::testing::Values(rotation::move, rotation::copytruncate, rotation::remove, rotation::symlink),
                         [](const ::testing::TestParamInfo<rotation>& info) { return rotation_test_name(info.param); });

// flagjoin appending "in" to "out" while "out" is rotated: the input's
// entries land exactly once, in the rotated file or in the one that took
// its place (after what each held), and the input stays as it was.
class FlagjoinOutputRotation : public ::testing::TestWithParam<rotation> {};

TEST_P(FlagjoinOutputRotation, AtEveryCall)
{
    SKIP_WITHOUT_STRACE();
    const rotation how = GetParam();
    const std::string input = entries("in", 1, 5), old_out = entries("out", 1, 3), fresh = entries("new", 1, 1);
    const std::vector<std::string> argv = {bin + "flagjoin", "in", "out"};
    stop_sweep(
        argv, file_syscalls(),
        [&](const temp_dir& dir) {
            write_file(dir.file("in"), input);
            write_file(dir.file("out"), old_out);
        },
        [&](const temp_dir& dir) { rotate(dir, "out", how, fresh); },
        [&](const temp_dir& dir, const process_result& run, const std::string& what) {
            EXPECT_NE(run.status, -1) << what << ": " << run.err;
            EXPECT_EQ(read_file(dir.file("in")), input) << what;
            const std::string rotated = read_file(dir.file("out.1"));
            const std::string now = read_file(dir.file(how == rotation::symlink ? "out.elsewhere" : "out"));
            if (how != rotation::remove) {
                // What each file got after what it held: the input, split
                // between them, in order.
                const std::string rotated_head = old_out;
                const std::string now_head = how == rotation::copytruncate ? "" : fresh;
                ASSERT_TRUE(starts_with(rotated, rotated_head)) << what;
                ASSERT_TRUE(starts_with(now, now_head)) << what;
                const std::string joined = rotated.substr(rotated_head.size()) + now.substr(now_head.size());
                if (run.status == 0) {
                    EXPECT_EQ(joined, input) << what;
                } else {
                    EXPECT_TRUE(starts_with(input, joined)) << what << ": " << run.err;
                }
            }
            if (how == rotation::symlink) {
                EXPECT_TRUE(is_link(dir.file("out"))) << what;
            }
            expect_no_leftovers(dir, {"in", "out", "out.1", "out.elsewhere"}, what);
        });
}

INSTANTIATE_TEST_SUITE_P(Rotations, FlagjoinOutputRotation,
                         ::testing::Values(rotation::move, rotation::copytruncate, rotation::remove, rotation::symlink),
                         [](const ::testing::TestParamInfo<rotation>& info) { return rotation_test_name(info.param); });

// flagjoin while its input is rotated: the run appends the input it opened,
// exactly once; the new input is left for the next join.
TEST(FlagjoinInputRotation, MovedAtEveryCall)
{
    SKIP_WITHOUT_STRACE();
    const std::string input = entries("in", 1, 5), old_out = entries("out", 1, 3), fresh = entries("new", 1, 1);
    const std::vector<std::string> argv = {bin + "flagjoin", "in", "out"};
    stop_sweep(
        argv, file_syscalls(),
        [&](const temp_dir& dir) {
            write_file(dir.file("in"), input);
            write_file(dir.file("out"), old_out);
        },
        [&](const temp_dir& dir) { rotate(dir, "in", rotation::move, fresh); },
        [&](const temp_dir& dir, const process_result& run, const std::string& what) {
            EXPECT_EQ(read_file(dir.file("in.1")), input) << what;
            EXPECT_EQ(read_file(dir.file("in")), fresh) << what;
            const std::string out = read_file(dir.file("out"));
            if (run.status == 0) {
                EXPECT_TRUE(out == old_out + input || out == old_out + fresh) << what;
            } else {
                EXPECT_TRUE(starts_with(old_out + input, out)) << what << ": " << run.err;
            }
            expect_no_leftovers(dir, {"in", "in.1", "out"}, what);
        });
}

}  // namespace
