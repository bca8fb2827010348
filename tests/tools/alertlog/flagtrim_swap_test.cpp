// flagtrim's swap of the pruned log into place: a kill at any step leaves
// nothing a rerun cannot finish or explain, a log replaced during the prune
// is never swapped away, and a record planted by another user is not
// acted on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/as_user.h"
#include "tests/support/planted_record.h"
#include "tests/support/process.h"
#include "tests/support/syscall_kill.h"
#include "tests/tools/alertlog/alert_logs.h"
#include "tests/tools/alertlog/locked_writer.h"

namespace {

// The calls of a swap: its writes, links, renames, removals and syncs.
const char swap_syscalls[] = "write,link,linkat,rename,renameat,renameat2,unlink,unlinkat,fsync";

int calls_in(const std::map<std::string, int>& counts)
{
    int calls = 0;
    for (const auto& entry : counts) {
        calls += entry.second;
    }
    return calls;
}

// Killed at each write, link, rename, removal and sync of a prune: the log
// is whole, old or pruned, and a rerun prunes it and leaves nothing else
// (a kill after the swap leaves the old log at "log.old", which the rerun
// removes: nothing reached it after the copy).
TEST(FlagtrimSwap, KilledAtEveryStepThenRerun)
{
    SKIP_WITHOUT_STRACE();
    const std::string original = alert_entries(1, 3000), pruned = alert_entries(501, 3000);
    const std::vector<std::string> argv = {flagtrim, "log", "2500"};
    std::map<std::string, int> counts = kill_sweep(
        argv, swap_syscalls, [&](const temp_dir& dir) { write_file(dir.file("log"), original); },
        [&](const temp_dir& dir, const process_result& killed, const std::string& what) {
            EXPECT_EQ(killed.signal, SIGKILL) << what;
            const std::string now = read_file(dir.file("log"));
            EXPECT_TRUE(now == original || now == pruned) << what << ": " << now.size() << " bytes";
            process_result rerun = run_process(argv, "", dir.path());
            EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.err;
            EXPECT_TRUE(read_file(dir.file("log")) == pruned) << what;
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"log"}) << what;
        });
    EXPECT_GT(counts["link"] + counts["linkat"], 0);
    EXPECT_GT(calls_in(counts), 5);
}

// Whether `log` is a tail of `all` (its last entries, from some entry on to
// the end) holding at least `keep` entries, and fewer than all of them.
::testing::AssertionResult is_pruned_tail(const std::string& log, const std::string& all, size_t keep)
{
    const std::vector<std::string> have = lines_of(log), every = lines_of(all);
    if (have.size() < keep || have.size() >= every.size()) {
        return ::testing::AssertionFailure() << have.size() << " entries of " << every.size() << ", " << keep
                                             << " kept";
    }
    if (!std::equal(have.begin(), have.end(), every.end() - static_cast<std::ptrdiff_t>(have.size()))) {
        return ::testing::AssertionFailure() << "the " << have.size() << " entries are not the last ones, in order";
    }
    return ::testing::AssertionSuccess();
}

// The same kills while a writer appends an entry every few milliseconds,
// locking the log for each as the writer contract in docs/failures.md asks
// (the rerun waits for such a hold instead of refusing). After each kill, the
// rerun and the writer's later entries leave a log that is the last entries
// of all ever written, in order: none lost beyond what the prunes drop, none
// twice, and nothing left beside it that a person would have to clear.
TEST(FlagtrimSwap, KilledAtEveryStepWhileAWriterAppends)
{
    SKIP_WITHOUT_STRACE();
    const int initial = 3000, keep = 2500;
    const std::vector<std::string> argv = {flagtrim, "log", std::to_string(keep)};
    // Each run's writer starts with its folder, so it writes through the
    // kill, the rerun and after them.
    std::unique_ptr<locked_writer> writer;
    std::map<std::string, int> counts = kill_sweep(
        argv, swap_syscalls,
        [&](const temp_dir& dir) {
            writer.reset();
            write_file(dir.file("log"), alert_entries(1, initial));
            writer = std::make_unique<locked_writer>(dir.file("log"), 3);
        },
        [&](const temp_dir& dir, const process_result& killed, const std::string& what) {
            EXPECT_TRUE(killed.signal == SIGKILL || killed.status == 0) << what << ": " << killed.err;
            child_process rerun(argv, dir.path(), dir.file("err"));
            process_result res;
            if (!rerun.wait_for(30000, res)) {
                ADD_FAILURE() << what << ": the rerun does not end";
                return;
            }
            EXPECT_TRUE(writer->wait_for_more(5, 30000)) << what << ": the writer is held up";
            writer->stop();
            EXPECT_EQ(writer->failures(), 0) << what;
            EXPECT_EQ(res.status, 0) << what << ": " << read_file(dir.file("err"));
            std::string all = alert_entries(1, initial);
            for (int n = 0; n < writer->written(); ++n) {
                all += locked_writer::entry(n);
            }
            EXPECT_TRUE(is_pruned_tail(read_file(dir.file("log")), all, keep)) << what;
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"err", "log"})) << what;
        });
    writer.reset();
    EXPECT_GT(calls_in(counts), 5);
}

// Killed after its carry-over, before the old log's name goes; a writer
// then appends one more entry to the old log: the rerun carries that entry
// over into the log, from where the record says the carry-over got, and
// leaves nothing else behind.
TEST(FlagtrimSwap, LeftoverWithLateEntriesIsCarriedOver)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string log = dir.file("log");
    write_file(log, alert_entries(1, 20));
    process_result killed = run_killed_at({flagtrim, log, "5"}, "", "unlink", 1, log + ".old");
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(read_file(log), alert_entries(16, 20));
    int fd = open((log + ".old").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string late = alert_entries(21, 21);
    ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    close(fd);

    process_result res = run_process({flagtrim, log, "5"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(log), alert_entries(17, 21));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"log"});
}

// The log rotated (renamed away, a new one made at its name) while the
// prune waits in its swap: the new log keeps its name and its entries, the
// prune writes nothing and leaves no "log.old", and a rerun prunes the new
// log.
TEST(FlagtrimSwap, LogReplacedDuringThePruneIsNotSwappedAway)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string log = dir.file("log");
    write_file(log, alert_entries(1, 20));
    process_result res = run_rotating_during_swap({flagtrim, log, "2"}, "", log + ".new", log, alert_entries(21, 24));
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, "ERROR: alert log '" + log + "' was replaced during the run: nothing written\n");
    EXPECT_EQ(read_file(log), alert_entries(21, 24));
    EXPECT_EQ(read_file(log + ".1"), alert_entries(1, 20));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"log", "log.1"}));

    res = run_process({flagtrim, log, "2"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(log), alert_entries(23, 24));
}

// In a folder everyone may write, another user plants a record that would
// prove root's "log.old" (a file of root's own) to be a prune's leftover
// with nothing to lose: root's prune does not remove it.
TEST(FlagtrimSwap, RecordOfAnotherUserIsNotActedOn)
{
    test_user nobody;
    SKIP_WITHOUT_NOBODY(nobody, "to plant the record");
    const sticky_folder folder;
    const std::string& shared = folder.path();
    ASSERT_NE(shared, "");
    const std::string log = shared + "/log";
    write_file(log, alert_entries(1, 20));
    write_file(log + ".old", "root's own copy\n");
    const std::string planted = run_as(nobody, [&] {
        commit_record record;
        record.copied = static_cast<int64_t>(read_file(log + ".old").size());
        record.entries.push_back({log, id_of(log + ".old"), id_of(log)});
        return write_commit_record(record, {log});
    });
    ASSERT_EQ(planted, "");
    process_result res = run_process({flagtrim, log, "2"});
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, "ERROR: '" + log + ".commit' is another user's or others can write it: it is named and left "
                           "alone; its owner removes it or runs the tool again\n");
    EXPECT_EQ(read_file(log + ".old"), "root's own copy\n");
    EXPECT_EQ(read_file(log), alert_entries(1, 20));
}

// The command line that runs flagtrim on `log` with its renameat2 calls
// `first` to `last` held `ms` milliseconds each on entry.
std::vector<std::string> renames_held(const std::string& log, const std::string& keep, int first, int last, int ms)
{
    return strace_command({"-o", "/dev/null", "-e",
                           "inject=renameat2:delay_enter=" + std::to_string(ms * 1000) +
                               ":when=" + std::to_string(first) + ".." + std::to_string(last)},
                          {flagtrim, log, keep});
}

off_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// logrotate's copytruncate (the log copied to "log.1", then emptied) while
// the prune waits after its copy, then K entries appended by a writer that
// does not lock: the log was cut from outside, so the prune writes nothing
// and says so; every entry stays where logrotate and the writer put it.
TEST(FlagtrimSwap, LogTruncatedDuringThePruneIsNotSwapped)
{
    SKIP_WITHOUT_STRACE();
    for (int late : {3, 60}) {
        temp_dir dir;
        const std::string log = dir.file("log");
        const std::string original = alert_entries(1, 40), tail = alert_entries(39, 40);
        write_file(log, original);
        child_process prune(delayed_at({flagtrim, log, "2"}, "fsync", 2000000, false, 1), "", dir.file("err"));
        ASSERT_TRUE(wait_until([&] { return file_size(log + ".new") == static_cast<off_t>(tail.size()); }, 30000))
            << late;
        write_file(log + ".1", read_file(log));
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        const std::string added = alert_entries(1001, 1000 + late);
        int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const std::string& line : lines_of(added)) {
            ASSERT_EQ(write(fd, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
        }
        close(fd);
        process_result res;
        ASSERT_TRUE(prune.wait_for(60000, res)) << late;
        EXPECT_EQ(res.status, 255) << late;
        EXPECT_EQ(read_file(dir.file("err")),
                  "ERROR: alert log '" + log + "' was truncated during the run: nothing written\n")
            << late;
        EXPECT_EQ(read_file(log), added) << late;
        EXPECT_EQ(read_file(log + ".1"), original) << late;
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"err", "log", "log.1"})) << late;
    }
}

// A prune stopped just before its exchange of names, the log cut then by a
// copytruncate and a writer's entry appended to it, the prune killed right
// after the exchange (before it looks at the log it displaced): the new file
// holds the log's name, the cut log "log.old" and "log.new", a record sits
// beside them, and perhaps a writer appends to the new file at the path.
// The rerun makes the look the killed run could not: the cut log goes back
// to its path with the entries of both writers, the rerun writes nothing
// and says so, and the kept entries stay in "log.1" only.
void append_file(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    close(fd);
}

struct cut_before_kill {
    std::string original = alert_entries(1, 40);
    std::string cut_entry = alert_entries(1001, 1001);
    std::string late;  // appended to the new file after the kill

    // Leaves `dir` as the killed prune does; false if it never got there.
    bool set_up(const temp_dir& dir) const
    {
        const std::string log = dir.file("log");
        write_file(log, original);
        bool acted = false;
        // Stopped after the link that gives the log its second name, which
        // comes just before the exchange; killed entering the next exchange.
        process_result res = run_stopped_at(
            {flagtrim, log, "2"}, dir.path(), "link", 1,
            [&] {
                write_file(log + ".1", read_file(log));
                truncate(log.c_str(), 0);
                append_file(log, cut_entry);
            },
            &acted, "", {"renameat2", 3});
        if (!acted || res.signal != SIGKILL || !file_exists(log + ".commit")) {
            return false;
        }
        append_file(log, late);
        return true;
    }
};

TEST(FlagtrimSwap, LogCutBeforeAnExchangeKilledBeforeItsLookIsPutBack)
{
    SKIP_WITHOUT_STRACE();
    for (const std::string& late : {std::string(), alert_entries(2001, 2001)}) {
        cut_before_kill state;
        state.late = late;
        temp_dir dir;
        const std::string log = dir.file("log");
        ASSERT_TRUE(state.set_up(dir)) << late;
        ASSERT_EQ(read_file(log), alert_entries(39, 40) + late) << "the exchange was not made";
        process_result rerun = run_process({flagtrim, log, "2"});
        EXPECT_EQ(rerun.status, 255) << late;
        const std::string carried = late.empty() ? ""
                                                  : "INFO: '" + log + "' took " + std::to_string(late.size()) +
                                                        " bytes that a writer put in '" + log +
                                                        ".old' while it held the log's name\n";
        EXPECT_EQ(rerun.err,
                  carried + "ERROR: alert log '" + log + "' was truncated during the run: nothing written\n");
        EXPECT_EQ(read_file(log), state.cut_entry + late);
        EXPECT_EQ(read_file(log + ".1"), state.original);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"log", "log.1"})) << late;
        // The log is pruned as it is now.
        rerun = run_process({flagtrim, log, "1"});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(read_file(log), late.empty() ? state.cut_entry : late);
    }
}

// The same, the rerun killed at each of its calls, then run again: the
// entries of both writers end in the log once, none of the kept ones, and
// nothing is left beside it.
TEST(FlagtrimSwap, LogPutBackAfterACutSurvivesAKillAtEveryStep)
{
    SKIP_WITHOUT_STRACE();
    cut_before_kill state;
    state.late = alert_entries(2001, 2001);
    const std::vector<std::string> argv = {flagtrim, "log", "2"};
    std::map<std::string, int> counts = kill_sweep(
        argv, swap_syscalls, [&](const temp_dir& dir) { ASSERT_TRUE(state.set_up(dir)); },
        [&](const temp_dir& dir, const process_result& killed, const std::string& what) {
            EXPECT_EQ(killed.signal, SIGKILL) << what;
            process_result rerun = run_process(argv, "", dir.path());
            EXPECT_TRUE(rerun.status == 0 || rerun.status == 255) << what << ": " << rerun.err;
            rerun = run_process(argv, "", dir.path());
            EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.err;
            EXPECT_EQ(read_file(dir.file("log")), state.cut_entry + state.late) << what;
            EXPECT_EQ(read_file(dir.file("log.1")), state.original) << what;
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"log", "log.1"})) << what;
        });
    EXPECT_GT(counts["renameat2"], 0);
}

// The log rotated just before the exchange of names: the prune's new file
// holds the log's name until the exchange is undone, and a writer that
// does not lock appends an entry to it then. That entry ends in the log
// that took the name, after its own entries; nothing else is left.
TEST(FlagtrimSwap, EntryWrittenWhileTheNewFileHeldTheNameIsKept)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string log = dir.file("log");
    const std::string original = alert_entries(1, 20), fresh = alert_entries(21, 24), late = alert_entries(99, 99);
    write_file(log, original);
    // Every exchange of names is held (and the rename that puts the record
    // in place).
    child_process prune(renames_held(log, "2", 1, 3, 2000), "", dir.file("err"));
    ASSERT_TRUE(wait_until([&] { return file_exists(log + ".old") && file_exists(log + ".commit"); }, 30000));
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    write_file(log, fresh);
    ASSERT_TRUE(wait_until([&] { return read_file(log) == alert_entries(19, 20); }, 30000))
        << "the names were never exchanged";
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    close(fd);
    process_result res;
    ASSERT_TRUE(prune.wait_for(60000, res));
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(read_file(dir.file("err")),
              "INFO: '" + log + "' took " + std::to_string(late.size()) + " bytes that a writer put in '" + log +
                  ".new' while it held the log's name\nERROR: alert log '" + log +
                  "' was replaced during the run: nothing written\n");
    EXPECT_EQ(read_file(log), fresh + late);
    EXPECT_EQ(read_file(log + ".1"), original);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"err", "log", "log.1"}));
}

// A file system that cannot exchange two names (simulated): the prune
// cannot promise that a log rotated in at that moment is not overwritten,
// so it says so and writes nothing; the log and its folder stay as they
// were.
TEST(FlagtrimSwap, NoExchangeOfNamesWritesNothing)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string log = dir.file("log");
    write_file(log, alert_entries(1, 20));
    process_result res =
        run_process(strace_command({"-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"}, {flagtrim, log, "2"}));
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, "ERROR: alert log '" + log +
                           "' is on a file system that cannot exchange two names, so a file put at its path during "
                           "the run could be overwritten: nothing written\n");
    EXPECT_EQ(read_file(log), alert_entries(1, 20));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"log"});
}

// Two kills: the prune killed at each call, its rerun killed at each call,
// then a last rerun; a writer that locks appends an entry after the first
// kill and one that does not after the second. The log ends as a tail of
// everything ever written, in order, with both entries once, and nothing
// beside it.
TEST(FlagtrimSwap, RerunKilledAtEveryStepLosesAndDoublesNothing)
{
    SKIP_WITHOUT_STRACE();
    const std::string original = alert_entries(1, 3000);
    const std::string locked = alert_entries(5001, 5001), plain = alert_entries(5002, 5002);
    const std::vector<std::string> argv = {flagtrim, "log", "2500"};
    const std::vector<std::string> calls = {"write", "pwrite64", "fsync", "link", "renameat2", "unlink"};
    auto killed_once = [&](const temp_dir& dir, const std::string& call, int n) {
        write_file(dir.file("log"), original);
        return run_killed_at(argv, dir.path(), call, n).signal == SIGKILL;
    };
    auto append_to = [](const std::string& path, const std::string& text, bool lock) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (lock) {
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
        }
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    int runs = 0;
    for (const std::string& first : calls) {
        for (int n = 1;; ++n) {
            {
                temp_dir probe;
                if (!killed_once(probe, first, n)) {
                    break;
                }
            }
            for (const std::string& second : calls) {
                for (int m = 1;; ++m) {
                    temp_dir dir;
                    killed_once(dir, first, n);
                    append_to(dir.file("log"), locked, true);
                    process_result k2 = run_killed_at(argv, dir.path(), second, m);
                    append_to(dir.file("log"), plain, false);
                    process_result last = run_process(argv, "", dir.path());
                    ++runs;
                    const std::string what =
                        first + " #" + std::to_string(n) + ", then " + second + " #" + std::to_string(m);
                    EXPECT_EQ(last.status, 0) << what << ": " << last.err;
                    const std::string now = read_file(dir.file("log"));
                    EXPECT_TRUE(is_pruned_tail(now, original + locked + plain, 2500)) << what;
                    EXPECT_NE(now.find(locked), std::string::npos) << what;
                    EXPECT_NE(now.find(plain), std::string::npos) << what;
                    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"log"}) << what;
                    if (k2.signal != SIGKILL) {
                        break;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 20);
}

// The log removed while the prune waits at its swap: said as such, not as a
// failed rename, and nothing is left beside where it was.
TEST(FlagtrimSwap, LogRemovedDuringThePruneIsSaidSo)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string log = dir.file("log");
    write_file(log, alert_entries(1, 20));
    child_process prune(delayed_at({flagtrim, log, "2"}, "link,linkat", 2000000), "", dir.file("err"));
    ASSERT_TRUE(wait_until([&] { return file_exists(log + ".commit"); }, 30000));
    ASSERT_EQ(unlink(log.c_str()), 0);
    process_result res;
    ASSERT_TRUE(prune.wait_for(60000, res));
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(read_file(dir.file("err")), "ERROR: alert log '" + log + "' was replaced during the run: nothing written\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"err"});
}

}  // namespace
