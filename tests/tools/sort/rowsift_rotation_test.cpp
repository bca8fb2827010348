// rowsift sorting a dataset in place while the dataset is rotated, stopped
// in turn after each of its system calls: the rotated-away file keeps its
// content or takes the sorted one, the file that took its place is never
// overwritten, and nothing is left that stops the next run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/rotations.h"
#include "tests/support/syscall_kill.h"

namespace {

const std::string rowsift = TOOLS_BIN_DIR "/rowsift";

std::string lines(const char* tag, int from, int to, int step)
{
    std::string text;
    for (int i = from; i != to + step; i += step) {
        text += std::string(tag) + "|" + std::to_string(i) + "\n";
    }
    return text;
}

bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class RowsiftRotation : public ::testing::TestWithParam<rotation> {};

TEST_P(RowsiftRotation, AtEveryCall)
{
    SKIP_WITHOUT_STRACE();
    const rotation how = GetParam();
    const std::string old_lines = lines("old", 1, 20, 1), old_sorted = lines("old", 20, 1, -1);
    const std::string fresh = lines("new", 1, 3, 1), fresh_sorted = lines("new", 3, 1, -1);
    const std::vector<std::string> argv = {rowsift, "--field", "2", "--outfile", "data", "data"};
    std::map<std::string, int> counts = stop_sweep(
        argv, file_syscalls(), [&](const temp_dir& dir) { write_file(dir.file("data"), old_lines); },
        [&](const temp_dir& dir) { rotate(dir, "data", how, fresh); },
        [&](const temp_dir& dir, const process_result& run, const std::string& what) {
            EXPECT_NE(run.status, -1) << what << ": " << run.err;
            const std::string data = dir.file("data");
            const std::string rotated = read_file(data + ".1");
            switch (how) {
            case rotation::move:
                EXPECT_TRUE(rotated == old_lines || rotated == old_sorted) << what;
                EXPECT_TRUE(read_file(data) == fresh || read_file(data) == fresh_sorted) << what;
                break;
            case rotation::copytruncate:
                EXPECT_TRUE(rotated == old_lines || rotated == old_sorted) << what;
                EXPECT_EQ(read_file(data), "") << what;
                break;
            case rotation::remove:
                // Removed before the run opened its output, which makes it.
                EXPECT_TRUE(!file_exists(data) || read_file(data) == old_sorted || read_file(data) == "") << what;
                break;
            case rotation::symlink:
                EXPECT_TRUE(rotated == old_lines || rotated == old_sorted) << what;
                EXPECT_TRUE(is_link(data)) << what;
                EXPECT_EQ(read_file(data + ".elsewhere"), fresh) << what;
                break;
            }
            // What the run left never stands in the way of the next.
            process_result rerun = run_process(argv, "", dir.path());
            if (how == rotation::move || how == rotation::copytruncate) {
                EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.err;
            }
            std::set<std::string> allowed = {"data", "data.1", "data.elsewhere"};
            for (const std::string& name : list_dir(dir.path())) {
                EXPECT_TRUE(allowed.count(name)) << what << ": " << name << " left behind";
            }
        });
    EXPECT_GT(counts["openat"], 0);
}

INSTANTIATE_TEST_SUITE_P(Rotations, RowsiftRotation,
                         ::testing::Values(rotation::move, rotation::copytruncate, rotation::remove, rotation::symlink),
                         [](const ::testing::TestParamInfo<rotation>& info) { return rotation_test_name(info.param); });

}  // namespace
