// A merge whose dataset is rotated, the run stopped in turn after each of
// its system calls: the rotated-away dataset keeps its content or takes the
// merged one, the file that took its place is never overwritten, and
// nothing is left that stops the next run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/rotations.h"
#include "tests/support/syscall_kill.h"

namespace {

// The tool's path is built by joining the TOOLS_BIN_DIR string literal with the program name at
// compile time.
const std::string recentfuse = TOOLS_BIN_DIR "/recentfuse";

// lstat looks at the path itself rather than what it points to, so this is true only for a
// symlink, and false when the path is missing.
bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class MergeRotation : public ::testing::TestWithParam<rotation> {};

TEST_P(MergeRotation, AtEveryCall)
{
    SKIP_WITHOUT_STRACE();
    const rotation how = GetParam();
    // old_merged is old_ds with the report's k05 and k15 lines slotted in by key: k01, k05, k10,
    // k15, k20.
    const std::string old_ds = "k01|1\nk10|10\nk20|20\n", old_merged = "k01|1\nk05|5\nk10|10\nk15|15\nk20|20\n";
    // fresh_merged is the same merge into the fresh dataset, and empty_merged is what merging the
    // report into a truncated, empty dataset gives.
    const std::string fresh = "k02|2\n", fresh_merged = "k02|2\nk05|5\nk15|15\n", empty_merged = "k05|5\nk15|15\n";
    const std::vector<std::string> argv = {recentfuse, "files", "datasets"};
    // The returned map is indexed by system call name; the check at the end requires that at least
    // one openat stop was swept.
    std::map<std::string, int> counts = stop_sweep(
        argv, file_syscalls(),
        [&](const temp_dir& dir) {
            write_file(dir.file("report"), "k05|5\nk15|15\n");
            write_file(dir.file("files"), "report\n");
            write_file(dir.file("datasets"), "ds\n");
            write_file(dir.file("ds"), old_ds);
        },
        [&](const temp_dir& dir) { rotate(dir, "ds", how, fresh); },
        [&](const temp_dir& dir, const process_result& run, const std::string& what) {
            EXPECT_NE(run.status, -1) << what << ": " << run.err;
            const std::string ds = dir.file("ds");
            // ds.1 is read once for every case, but the remove case never checks it.
            const std::string rotated = read_file(ds + ".1");
            switch (how) {
            case rotation::move:
                EXPECT_TRUE(rotated == old_ds || rotated == old_merged) << what;
                EXPECT_TRUE(read_file(ds) == fresh || read_file(ds) == fresh_merged) << what;
                break;
            case rotation::copytruncate:
                EXPECT_TRUE(rotated == old_ds || rotated == old_merged) << what;
                EXPECT_TRUE(read_file(ds) == "" || read_file(ds) == empty_merged) << what;
                break;
            case rotation::remove:
                // After a remove, ds is either still gone or holds the whole merged old content.
                EXPECT_TRUE(!file_exists(ds) || read_file(ds) == old_merged) << what;
                break;
            case rotation::symlink:
                EXPECT_TRUE(rotated == old_ds || rotated == old_merged) << what;
                // ds must stay a link, and the fresh file it points to keeps its content.
                EXPECT_TRUE(is_link(ds)) << what;
                EXPECT_EQ(read_file(ds + ".elsewhere"), fresh) << what;
                break;
            }
            // A second run in the same directory shows that nothing left behind blocks the next
            // run; success is required only after move and copytruncate.
            process_result rerun = run_process(argv, "", dir.path());
            if (how == rotation::move || how == rotation::copytruncate) {
                EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.err;
            }
            // Any name outside this set, such as a temporary or lock file, fails the check.
            std::set<std::string> allowed = {"report", "files", "datasets", "ds", "ds.1", "ds.elsewhere"};
            for (const std::string& name : list_dir(dir.path())) {
                EXPECT_TRUE(allowed.count(name)) << what << ": " << name << " left behind";
            }
        });
    EXPECT_GT(counts["openat"], 0);
}

// A dataset emptied by a copytruncate while the merge syncs its new file:
// nothing is swapped in, and the rotated copy holds the lines once.
TEST(MergeChangedDataset, CopytruncateBeforeTheSwapWritesNothing)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    write_file(dir.file("report"), "k05|5\n");
    write_file(dir.file("files"), "report\n");
    write_file(dir.file("datasets"), "ds\n");
    write_file(dir.file("ds"), "k01|1\n");
    bool acted = false;
    // The copytruncate is done when the run reaches its first fsync, and acted records whether
    // that stop was reached.
    process_result res = run_stopped_at(
        {recentfuse, "files", "datasets"}, dir.path(), "fsync", 1, [&] { rotate(dir, "ds", rotation::copytruncate, ""); },
        &acted);
    ASSERT_TRUE(acted) << res.err;
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, "ERROR: dataset 'ds' changed during the run: nothing written\n");
    EXPECT_EQ(read_file(dir.file("ds")), "");
    EXPECT_EQ(read_file(dir.file("ds.1")), "k01|1\n");
    // The exact listing shows that no new dataset file was swapped in or left over.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"datasets", "ds", "ds.1", "files", "report"}));
}

// Each rotation kind becomes its own instance, named by rotation_test_name.
INSTANTIATE_TEST_SUITE_P(Rotations, MergeRotation,
                         ::testing::Values(rotation::move, rotation::copytruncate, rotation::remove, rotation::symlink),
                         [](const ::testing::TestParamInfo<rotation>& info) { return rotation_test_name(info.param); });

}  // namespace
