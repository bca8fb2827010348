// flagjoin after a failure or a kill: it never takes away another writer's
// entry, a retry gives each input entry exactly once, and the record that
// makes the retry possible is trusted only when it is this user's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/syscall_kill.h"
#include "tests/tools/alertlog/alert_logs.h"

namespace {

std::string entries(int first, int last)
{
    return alert_entries(first, last, "join|b|c|some text to fill the line");
}

void append(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

off_t size_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// `text` without its lines equal to `line` (which ends in '\n'), and how
// many there were.
std::string without(const std::string& text, const std::string& line, int& count)
{
    std::string rest;
    count = 0;
    for (const std::string& l : lines_of(text)) {
        if (l + "\n" == line) {
            ++count;
        } else {
            rest += l + "\n";
        }
    }
    return rest;
}

// The record a run leaves beside its output while it appends: the input
// bytes [from, from + count) of its last write, made when the output was
// `at` bytes long.
std::string join_record(const std::string& out, off_t size, const std::string& input, ino_t ino_shift = 0,
                        long from = 0, long count = 0, long at = -1)
{
    struct stat st, in_st;
    EXPECT_EQ(stat(out.c_str(), &st), 0);
    std::string in_id = "0 0 0";
    if (stat(input.c_str(), &in_st) == 0) {
        in_id = std::to_string(in_st.st_dev) + " " + std::to_string(in_st.st_ino) + " " + std::to_string(in_st.st_size);
    }
    char step[80];
    snprintf(step, sizeof step, "step %020ld %020ld %020ld\n", from, count, at < 0 ? static_cast<long>(size) : at);
    return "harvd record 1\ntool flagjoin\nkind append\nfile output " + std::to_string(st.st_dev) + " " +
           std::to_string(st.st_ino + ino_shift) + " " + std::to_string(size) + " " + std::to_string(out.size()) +
           " " + out + "\nfile input " + in_id + " " + std::to_string(input.size()) + " " + input + "\n" + step +
           "end\n";
}

// flagjoin reading a pipe that the test feeds, with files limited to
// `fsize` bytes (a write beyond fails, as on a full disk).
class piped_join {
public:
    piped_join(const std::string& out, off_t fsize, const std::string& err_path)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            struct rlimit limit = {static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
            if (err < 0 || dup2(fds[0], 0) < 0 || dup2(err, 2) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(127);
            }
            close(fds[1]);
            signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            execl(flagjoin.c_str(), flagjoin.c_str(), "/dev/stdin", out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        feed_ = fds[1];
    }
    ~piped_join()
    {
        if (feed_ >= 0) {
            close(feed_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool feed(const std::string& text) { return write(feed_, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
    int finish()
    {
        close(feed_);
        feed_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int feed_ = -1;
};

// Another process appends an entry (without the lock) between two writes of
// a join that then fails: that entry stays, with the join's entries before
// it, and the retry adds only the rest.
TEST(FlagjoinRecovery, FailureKeepsAnotherWritersEntry)
{
    signal(SIGPIPE, SIG_IGN);
    temp_dir dir;
    const std::string out = dir.file("out");
    const std::string before = entries(1, 10);
    const std::string first = entries(11, 110), second = entries(111, 600);
    const std::string theirs = "1700000001|theirs|x|y|z|w\n";
    write_file(out, before);
    const off_t limit = static_cast<off_t>(before.size() + first.size() + theirs.size() + second.size() / 2);
    {
        piped_join join(out, limit, dir.file("err"));
        ASSERT_TRUE(join.feed(first));
        ASSERT_TRUE(wait_until([&] { return size_of(out) == static_cast<off_t>(before.size() + first.size()); }, 20000))
            << "the join wrote nothing";
        append(out, theirs);
        join.feed(second);
        EXPECT_EQ(join.finish(), EFBIG);
    }
    EXPECT_EQ(read_file(dir.file("err")), "INFO: 100 entries of '/dev/stdin' stay in '" + out +
                                              "': other writers' entries follow them\nERROR: write(" + out +
                                              ") failed: 27\n");
    EXPECT_EQ(read_file(out), before + first + theirs);
    EXPECT_TRUE(file_exists(out + ".commit"));

    process_result retry = run_process({flagjoin, "/dev/stdin", out}, first + second);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.err, "INFO: '" + out + "' already holds 100 entries of '/dev/stdin' from an interrupted run: "
                                           "appending the rest\n");
    EXPECT_EQ(read_file(out), before + first + theirs + second);
    EXPECT_FALSE(file_exists(out + ".commit"));
}

// Killed at each system call that makes or changes a file (its record's
// and its output's), joining onto another log (with another writer's entry
// appended after the kill) or onto itself, then retried: the retry ends
// with every input entry in the output exactly once, that entry kept, and
// no record left. A kill after the record's removal would find the join
// done; a kill at any call before it (the last close included) leaves a
// record that tells the retry how far the join got.
TEST(FlagjoinRecovery, KilledAtEveryStepThenRetriedAddsEachEntryOnce)
{
    SKIP_WITHOUT_STRACE();
    const std::string theirs = "1700000001|theirs|x|y|z|w\n";
    struct join {
        std::string name;
        std::string input;  // "" for a join onto itself
        std::string before;
        bool other_writer;  // appends an entry after the kill (onto itself, a fresh retry would double it too)
    } joins[] = {
        {"onto another log", entries(21, 3020), entries(1, 20), true},  // several writes
        {"onto itself", "", entries(1, 3000), false},
    };
    for (const join& j : joins) {
        const std::vector<std::string> argv = {flagjoin, j.input.empty() ? "out" : "in", "out"};
        const std::string after = j.before + (j.input.empty() ? j.before : j.input);
        auto set_up = [&](const temp_dir& dir) {
            if (!j.input.empty()) {
                write_file(dir.file("in"), j.input);
            }
            write_file(dir.file("out"), j.before);
        };
        std::map<std::string, int> counts = kill_sweep(
            argv, "write,pwrite64,fallocate,fsync,openat,rename,renameat2,unlink,unlinkat,close", set_up,
            [&](const temp_dir& dir, const process_result& killed, const std::string& call) {
                const std::string what = j.name + ", " + call;
                if (j.other_writer) {
                    append(dir.file("out"), theirs);
                }
                int found = 0;
                if (killed.signal != SIGKILL) {
                    EXPECT_EQ(killed.status, 0) << what << ": " << killed.err;  // the call came after the last step
                } else {
                    process_result retry = run_process(argv, "", dir.path());
                    EXPECT_EQ(retry.status, 0) << what << ": " << retry.err;
                }
                std::string ours = without(read_file(dir.file("out")), theirs, found);
                EXPECT_EQ(found, j.other_writer ? 1 : 0) << what;
                EXPECT_TRUE(ours == after) << what << ": " << ours.size() << " bytes besides theirs, " << after.size()
                                           << " expected";
                EXPECT_FALSE(file_exists(dir.file("out.commit"))) << what;
                EXPECT_FALSE(file_exists(dir.file("out.commit.tmp"))) << what;
            });
        EXPECT_GT(counts["write"], 2) << j.name;
    }
}

// A kill in the middle of a write leaves part of an entry at the end of the
// output: the retry takes it away and writes that entry whole.
TEST(FlagjoinRecovery, RetryRewritesAnEntryCutShort)
{
    temp_dir dir;
    const std::string out = dir.file("out");
    const std::string before = entries(1, 3), input = entries(4, 9);
    const std::string done = entries(4, 6), cut = entries(7, 7).substr(0, 15);
    write_file(dir.file("in"), input);
    write_file(out, before + done + cut);
    write_file(out + ".commit", join_record(out, static_cast<off_t>(before.size()), dir.file("in"), 0,
                                            static_cast<long>(done.size()), static_cast<long>(input.size() - done.size()),
                                            static_cast<long>(before.size() + done.size())));
    ASSERT_EQ(chmod((out + ".commit").c_str(), 0600), 0);
    process_result res = run_process({flagjoin, dir.file("in"), out});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "INFO: '" + out + "' already holds 3 entries of '" + dir.file("in") +
                           "' from an interrupted run: appending the rest\n");
    EXPECT_EQ(read_file(out), before + input);
    EXPECT_FALSE(file_exists(out + ".commit"));
}

// A record another user could have put there, one that is no record, or one
// of another join is never acted on: the run refuses before it writes,
// naming the record, and leaves everything as it was.
TEST(FlagjoinRecovery, ForeignOrStrangeRecordIsRefused)
{
    struct row {
        std::string name;
        std::function<void(const temp_dir&, const std::string& out, const std::string& record)> plant;
        std::string message;  // %R: the record, %O: the output
        bool needs_root = false;
    };
    const std::string not_ours =
        "'%R' is another user's or others can write it: it is named and left alone; its owner removes it or runs the "
        "tool again";
    auto valid = [](const temp_dir& dir, const std::string& out, const std::string& record) {
        write_file(record, join_record(out, 0, dir.file("in")));
        chmod(record.c_str(), 0600);
    };
    const row rows[] = {
        {"another user's",
         [&](const temp_dir& dir, const std::string& out, const std::string& record) {
             valid(dir, out, record);
             ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
         },
         not_ours, true},
        {"writable by others",
         [&](const temp_dir& dir, const std::string& out, const std::string& record) {
             valid(dir, out, record);
             ASSERT_EQ(chmod(record.c_str(), 0666), 0);
         },
         not_ours},
        {"a link",
         [&](const temp_dir& dir, const std::string& out, const std::string&) {
             valid(dir, out, dir.file("elsewhere"));
             ASSERT_EQ(symlink("elsewhere", (out + ".commit").c_str()), 0);
         },
         not_ours},
        {"a FIFO",
         [](const temp_dir&, const std::string&, const std::string& record) {
             ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
         },
         not_ours},
        {"no record",
         [](const temp_dir&, const std::string&, const std::string& record) {
             write_file(record, "join record 1\nsomething else\n");
             chmod(record.c_str(), 0600);
         },
         "'%R' is not a record of an interrupted run: look into it, then remove it to go on"},
        {"of another input",
         [](const temp_dir&, const std::string& out, const std::string& record) {
             write_file(record, join_record(out, 0, "/var/other.log"));
             chmod(record.c_str(), 0600);
         },
         "'%R' is left by an interrupted flagjoin of '/var/other.log': run flagjoin '/var/other.log' '%O' again to "
         "finish it"},
        {"of another output",
         [](const temp_dir& dir, const std::string& out, const std::string& record) {
             write_file(record, join_record(out, 0, dir.file("in"), 1));
             chmod(record.c_str(), 0600);
         },
         "'%R' is left by an interrupted flagjoin into a file that is no longer at '%O': nothing written; put that "
         "file back at '%O' and run flagjoin again to finish it"},
    };
    for (const row& r : rows) {
        if (r.needs_root && geteuid() != 0) {
            continue;
        }
        temp_dir dir;
        const std::string out = dir.file("out"), record = out + ".commit";
        write_file(dir.file("in"), entries(1, 5));
        write_file(out, entries(100, 101));
        r.plant(dir, out, record);
        struct stat planted, after;
        ASSERT_EQ(lstat(record.c_str(), &planted), 0) << r.name;
        child_process join({flagjoin, dir.file("in"), out}, "", dir.file("err"));
        process_result res;
        if (!join.wait_for(20000, res)) {
            ADD_FAILURE() << r.name << ": flagjoin waits on it";
            continue;
        }
        std::string message = r.message;
        for (auto [from, to] : {std::pair<std::string, std::string>{"%R", record}, {"%O", out}}) {
            for (size_t at; (at = message.find(from)) != std::string::npos;) {
                message.replace(at, from.size(), to);
            }
        }
        EXPECT_EQ(res.status, 255) << r.name;
        EXPECT_EQ(read_file(dir.file("err")), "ERROR: " + message + "\n") << r.name;
        EXPECT_EQ(read_file(out), entries(100, 101)) << r.name;
        ASSERT_EQ(lstat(record.c_str(), &after), 0) << r.name;
        EXPECT_EQ(after.st_ino, planted.st_ino) << r.name;
        EXPECT_EQ(after.st_mode, planted.st_mode) << r.name;
    }
}

}  // namespace

namespace {

// Appends `text` the way the writers' contract asks: O_APPEND, the
// exclusive lock, one write.
void append_locked(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

}  // namespace

// Input [X, Y], the join killed once X is in; a writer that locks then
// appends a line equal to Y. That line is the writer's: the retry appends Y
// from the input as well, and each of the two stays.
TEST(FlagjoinRecovery, RetryTellsItsOwnBytesFromOthersThatLookTheSame)
{
    signal(SIGPIPE, SIG_IGN);
    temp_dir dir;
    const std::string out = dir.file("out");
    const std::string before = entries(1, 2), x = entries(3, 7), y = entries(8, 8);
    write_file(out, before);
    {
        piped_join join(out, 1 << 30, dir.file("err"));
        ASSERT_TRUE(join.feed(x));
        ASSERT_TRUE(wait_until([&] { return size_of(out) == static_cast<off_t>(before.size() + x.size()); }, 20000))
            << "the join wrote nothing";
    }  // killed while it waits for more input
    append_locked(out, y);
    process_result retry = run_process({flagjoin, "/dev/stdin", out}, x + y);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.err, "INFO: '" + out + "' already holds 5 entries of '/dev/stdin' from an interrupted run: "
                                           "appending the rest\n");
    EXPECT_EQ(read_file(out), before + x + y + y);
    EXPECT_FALSE(file_exists(out + ".commit"));
}

// The join killed half-way, then its input rotated (renamed, a new file at
// its name): the retry refuses the new file, naming what finishes the run;
// the old file, under its new name, finishes it exactly once; the new one
// then joins as any other.
TEST(FlagjoinRecovery, RetryAfterTheInputWasRotatedFinishesTheRightFile)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string before = entries(1, 20), old_input = entries(21, 3020), new_input = entries(5001, 5010);
    write_file(dir.file("in"), old_input);
    write_file(dir.file("out"), before);
    process_result killed = run_killed_at({flagjoin, "in", "out"}, dir.path(), "write", 3);  // the record, a piece
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::string part = read_file(dir.file("out"));
    ASSERT_GT(part.size(), before.size());
    ASSERT_LT(part.size(), before.size() + old_input.size());
    ASSERT_EQ(rename(dir.file("in").c_str(), dir.file("in.1").c_str()), 0);
    write_file(dir.file("in"), new_input);

    process_result refused = run_process({flagjoin, "in", "out"}, "", dir.path());
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "ERROR: 'in' is no longer the file the interrupted flagjoin recorded in 'out.commit' was "
                           "reading (it was moved or replaced): nothing written; run flagjoin on that file and 'out' "
                           "again to finish it\n");
    EXPECT_EQ(read_file(dir.file("out")), part);

    process_result finished = run_process({flagjoin, "in.1", "out"}, "", dir.path());
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(read_file(dir.file("out")), before + old_input);
    EXPECT_FALSE(file_exists(dir.file("out.commit")));

    process_result fresh = run_process({flagjoin, "in", "out"}, "", dir.path());
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(read_file(dir.file("out")), before + old_input + new_input);
}

// A join killed half-way, then a prune of its output: the prune refuses,
// naming the command that finishes the join; that command finishes it
// exactly once, and the prune then goes on.
TEST(FlagjoinRecovery, PruneRefusesWhileAJoinIsPending)
{
    SKIP_WITHOUT_STRACE();
    temp_dir dir;
    const std::string before = entries(1, 20), input = entries(21, 3020);
    write_file(dir.file("in"), input);
    write_file(dir.file("out"), before);
    process_result killed = run_killed_at({flagjoin, "in", "out"}, dir.path(), "write", 3);
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::string part = read_file(dir.file("out"));

    process_result prune = run_process({flagtrim, "out", "100"}, "", dir.path());
    EXPECT_EQ(prune.status, 255);
    EXPECT_EQ(prune.err, "ERROR: 'out.commit' is left by an interrupted flagjoin of '" + dir.file("in") +
                             "': run flagjoin '" + dir.file("in") + "' '" + dir.file("out") +
                             "' again to finish it\n");
    EXPECT_EQ(read_file(dir.file("out")), part);
    EXPECT_FALSE(file_exists(dir.file("out.new")));

    process_result join = run_process({flagjoin, dir.file("in"), dir.file("out")});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(read_file(dir.file("out")), before + input);
    process_result again = run_process({flagtrim, "out", "100"}, "", dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(dir.file("out")), entries(2921, 3020));
}

// Two kills: the join killed at each call, its retry killed at each call
// that changes a file, then a last retry; with a writer that locks and one that does not
// appending an entry after each kill. Each input entry ends in the output
// exactly once, each writer entry once, and no record stays.
TEST(FlagjoinRecovery, RetryKilledAtEveryStepStillAddsEachEntryOnce)
{
    SKIP_WITHOUT_STRACE();
    const std::string before = entries(1, 20), input = entries(21, 1220);  // two writes
    const std::string locked = "1700000002|locked|x|y|z|w\n", plain = "1700000003|plain|x|y|z|w\n";
    const std::vector<std::string> argv = {flagjoin, "in", "out"};
    const std::vector<std::string> calls = {"write", "pwrite64", "fsync", "rename", "unlink", "close"};
    // The retry's calls that change a file (its closes and syncs change
    // none: a kill there is one at the next of these).
    const std::vector<std::string> retry_calls = {"write", "pwrite64", "ftruncate", "unlink"};
    auto killed_once = [&](const temp_dir& dir, const std::string& call, int n) {
        write_file(dir.file("in"), input);
        write_file(dir.file("out"), before);
        return run_killed_at(argv, dir.path(), call, n).signal == SIGKILL;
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
            for (const std::string& second : retry_calls) {
                for (int m = 1;; ++m) {
                    temp_dir dir;
                    killed_once(dir, first, n);
                    append_locked(dir.file("out"), locked);
                    process_result k2 = run_killed_at(argv, dir.path(), second, m);
                    append(dir.file("out"), plain);
                    // A retry that was not killed is done: running the join once
                    // more would append the input again, as it should.
                    process_result last = k2.signal == SIGKILL ? run_process(argv, "", dir.path()) : k2;
                    ++runs;
                    const std::string what =
                        first + " #" + std::to_string(n) + ", then " + second + " #" + std::to_string(m);
                    EXPECT_EQ(last.status, 0) << what << ": " << last.err;
                    int found_locked = 0, found_plain = 0;
                    std::string ours =
                        without(without(read_file(dir.file("out")), locked, found_locked), plain, found_plain);
                    EXPECT_EQ(found_locked, 1) << what;
                    EXPECT_EQ(found_plain, 1) << what;
                    EXPECT_TRUE(ours == before + input) << what << ": " << ours.size() << " bytes besides theirs";
                    EXPECT_FALSE(file_exists(dir.file("out.commit"))) << what;
                    if (k2.signal != SIGKILL) {
                        break;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 20);
}

// A record of one tool met by another: refused with the command that
// finishes that run, which then does; never taken for rubbish.
TEST(FlagjoinRecovery, ARecordOfAnotherToolNamesTheCommandThatFinishesIt)
{
    SKIP_WITHOUT_STRACE();
    const std::string rowsift = TOOLS_BIN_DIR "/rowsift";
    if (access(rowsift.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "rowsift is not built";
    }
    temp_dir dir;
    const std::string f = dir.file("f"), clean = dir.file("clean");
    write_file(f, "3|c\n1|a\n2|b\n");
    write_file(clean, read_file(f));
    ASSERT_EQ(run_process({rowsift, "--field", "1", "--outfile", clean, clean}).status, 0);
    // rowsift in place, killed at its exchange of names (after it committed).
    process_result killed = run_killed_at({rowsift, "--field", "1", "--outfile", f, f}, "", "renameat2", 1);
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_TRUE(file_exists(f + ".commit"));
    for (const std::vector<std::string>& other : {std::vector<std::string>{flagtrim, f, "1"},
                                                  std::vector<std::string>{flagjoin, dir.file("f"), f}}) {
        process_result res = run_process(other);
        EXPECT_EQ(res.status, 255) << other[0];
        EXPECT_EQ(res.err, "ERROR: '" + f + ".commit' is left by an interrupted rowsift of '" + f +
                               "': run rowsift on '" + f + "' again to finish it\n")
            << other[0];
    }
    process_result again = run_process({rowsift, "--field", "1", "--outfile", f, f});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(f), read_file(clean));
    EXPECT_FALSE(file_exists(f + ".commit"));

    // And the other way: a join killed half-way, then rowsift on its output.
    write_file(dir.file("in"), entries(1, 3000));
    write_file(dir.file("out"), entries(5001, 5002));
    ASSERT_EQ(run_killed_at({flagjoin, "in", "out"}, dir.path(), "write", 3).signal, SIGKILL);
    process_result sort = run_process({rowsift, "--field", "1", "--outfile", "out", "out"}, "", dir.path());
    EXPECT_EQ(sort.status, 255);
    EXPECT_EQ(sort.err, "ERROR: 'out.commit' is left by an interrupted flagjoin of '" + dir.file("in") +
                            "': run flagjoin '" + dir.file("in") + "' '" + dir.file("out") + "' again to finish it\n");
}
