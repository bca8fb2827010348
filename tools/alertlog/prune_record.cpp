#include "tools/alertlog/prune_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "toolkit/commit_record.h"
#include "toolkit/diag.h"
#include "toolkit/fd_io.h"
#include "toolkit/file_trust.h"
#include "toolkit/unfinished_files.h"
#include "tools/alertlog/log_tail.h"
#include "tools/alertlog/own_bytes.h"

namespace {

constexpr size_t tail_check = 4096;  // bytes compared to tell a log cut and refilled

// An open descriptor closed on every path out.
struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// One style for what blocks a prune: the file, whose it is, what to do.
int in_the_way(const std::string& path, const char* why, file_error* err,
               const char* todo = "move it away to go on")
{
    return file_error_set(err, -1, "'%s' is in the way of this prune and %s: it is left alone and nothing written; %s",
                          path.c_str(), why, todo);
}

// A leftover this run may remove: this user's own regular file, or a link
// of this user's (a name only; never followed).
bool removable(const struct stat& st)
{
    return file_is_own_regular(st) || (S_ISLNK(st.st_mode) && st.st_uid == geteuid());
}

int lstat_if_there(const std::string& path, struct stat& st, bool& there, file_error* err)
{
    there = lstat(path.c_str(), &st) == 0;
    if (!there && errno != ENOENT) {
        int e = errno;
        return file_error_set(err, e, "fopen(%s) failed: %d", path.c_str(), e);
    }
    return 0;
}

int remove_name(const std::string& path, file_error* err)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        return file_error_set(err, e, "remove '%s' failed: %d", path.c_str(), e);
    }
    return 0;
}

// Opens the file at `path` for appending, when it is still the file `id`.
int open_target(const std::string& path, const file_id& id, fd_holder& out, const char* noun, file_error* err)
{
    out.fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (out.fd < 0 || fstat(out.fd, &st) != 0) {
        int e = errno;
        return file_error_set(err, e, "fopen(%s) failed: %d", path.c_str(), e);
    }
    if (file_id_of(st) != id) {
        return file_error_set(err, -1, "%s '%s' was replaced during the run: nothing written", noun,
                              path.c_str());
    }
    return 0;
}

// Gives the file open on `target_fd` what the file at `from_path` holds
// beyond `size`: a writer's entries, put there while it held the log's name.
// With `journal`, each write is noted in the record first (own_bytes.h).
int carry_beyond(const std::string& from_path, int64_t size, int target_fd, const std::string& target_path,
                 file_error* err, run_journal* journal = nullptr)
{
    fd_holder from;
    from.fd = open(from_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (from.fd < 0 || fstat(from.fd, &st) != 0) {
        int e = errno;
        return file_error_set(err, e, "fopen(%s) failed: %d", from_path.c_str(), e);
    }
    if (st.st_size <= size) {
        return 0;
    }
    log_tail_carry(from.fd, size, target_fd, true, target_path.c_str(), journal);
    log_info("'%s' took %lld bytes that a writer put in '%s' while it held the log's name", target_path.c_str(),
             static_cast<long long>(st.st_size - size), from_path.c_str());
    if (fsync(target_fd) != 0) {
        int e = errno;
        return file_error_set(err, e, "fsync(%s) failed: %d", target_path.c_str(), e);
    }
    return 0;
}

// No record: nothing can have held the log's name but the log. An own
// "<log>.new" is a prune's killed before its swap; anything at "<log>.old"
// (not the log itself, which the lock removed) is no leftover to guess at.
int settle_without_record(replace_file& rf, file_error* err)
{
    struct stat st;
    bool there = false;
    if (int rc = lstat_if_there(rf.new_path, st, there, err)) {
        return rc;
    }
    if (there) {
        if (!removable(st)) {
            return in_the_way(rf.new_path, "is another user's or no regular file", err);
        }
        if (int rc = remove_name(rf.new_path, err)) {
            return rc;
        }
    }
    if (int rc = lstat_if_there(rf.old_path, st, there, err)) {
        return rc;
    }
    if (!there) {
        return 0;
    }
    if (!file_is_own_regular(st)) {
        return in_the_way(rf.old_path, "is another user's, a link, a FIFO or a folder", err);
    }
    return in_the_way(rf.old_path, "no record tells whose it is", err,
                      "look into it (the log may lack entries at its end), then move it away to go on");
}

// How far the carry-over into the new log got: the step's bytes found in
// it, or cut back when a part of them ends it.
int carry_resume(const run_record& record, int old_fd, int target_fd, const std::string& path, int64_t& done,
                 file_error* err)
{
    const int64_t from = record.step[0], count = record.step[1];
    done = from;
    if (count == 0) {
        return 0;
    }
    std::string piece(static_cast<size_t>(count), '\0');
    size_t got = 0;
    if (int rc = fd_read_at(old_fd, piece.data(), piece.size(), from, &got, path.c_str(), err)) {
        return rc;
    }
    piece.resize(got);
    struct stat st;
    if (fstat(target_fd, &st) != 0) {
        int e = errno;
        return file_error_set(err, e, "fstat(%s) failed: %d", path.c_str(), e);
    }
    piece_place place = piece_in_file(target_fd, path.c_str(), piece, record.step[2], st.st_size);
    if (place.cut_at >= 0 && ftruncate(target_fd, place.cut_at) != 0) {
        int e = errno;
        return file_error_set(err, e, "ftruncate(%s) failed: %d", path.c_str(), e);
    }
    done = from + place.in;
    return 0;
}

// A cut log put back at its path (open on `log_fd`, locked), the run's new
// file at "<log>.old": what a writer put in the new file beyond the
// `made_size` bytes the run wrote goes to the log, each write noted in the
// record first, so that a rerun after a kill goes on from where it got
// rather than writing those entries twice. The record's step still has no
// bytes while nothing was carried this way (the run was killed before its
// own carry-over, which comes after the look).
int put_back_carry(const replace_file& rf, const run_record& record, const std::string& record_path,
                   const file_id& record_id, int64_t made_size, int log_fd, file_error* err)
{
    run_journal journal;
    if (int rc = run_record_adopt(journal, record, record_path, record_id, err)) {
        return rc;
    }
    int64_t from = made_size;
    if (record.step[1] != 0) {
        fd_holder made;
        made.fd = open(rf.old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (made.fd < 0) {
            int e = errno;
            return file_error_set(err, e, "fopen(%s) failed: %d", rf.old_path.c_str(), e);
        }
        if (int rc = carry_resume(record, made.fd, log_fd, rf.path, from, err)) {
            return rc;
        }
    }
    return carry_beyond(rf.old_path, from, log_fd, rf.path, err, &journal);
}

// The copy's last bytes, as the new file open on `fd` holds them: what the
// log must still hold just before where the copy ended.
int read_copy_tail(int fd, const std::string& path, int64_t new_size, std::string& tail, file_error* err)
{
    tail.assign(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(tail_check), new_size)), '\0');
    size_t got = 0;
    if (int rc = fd_read_at(fd, tail.data(), tail.size(), new_size - static_cast<int64_t>(tail.size()), &got,
                            path.c_str(), err)) {
        return rc;
    }
    tail.resize(got);
    return 0;
}

// The same, from the new file at "<log>.new" before the swap.
int copy_tail(const replace_file& rf, int64_t new_size, std::string& tail, file_error* err)
{
    fd_holder made;
    made.fd = open(rf.new_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat made_st;
    if (made.fd < 0 || fstat(made.fd, &made_st) != 0 || file_id_of(made_st) != rf.new_id) {
        int e = made.fd < 0 ? errno : ESTALE;
        return file_error_set(err, e, "fopen(%s) failed: %d", rf.new_path.c_str(), e);
    }
    return read_copy_tail(made.fd, rf.new_path, new_size, tail, err);
}

// Refuses a log cut from outside since the copy that ended at `copied`
// (logrotate's copytruncate): shorter than that, or no longer holding the
// copy's last bytes `tail` there. What was copied may then no longer be the
// log's beginning, what follows the copy's end is not what writers added to
// it, and the kept entries would be both in the rotated file and back in
// the log. `log_fd` is the log as read, `path` the path it had: the one
// check for a prune before and after its exchange and for the recovery of
// one killed in between.
int log_uncut(int log_fd, const std::string& path, int64_t copied, const std::string& tail, file_error* err)
{
    struct stat st;
    if (fstat(log_fd, &st) != 0) {
        int e = errno;
        return file_error_set(err, e, "fstat(%s) failed: %d", path.c_str(), e);
    }
    bool cut = st.st_size < copied;
    if (!cut) {
        std::string now(tail.size(), '\0');
        size_t got = 0;
        if (int rc = fd_read_at(log_fd, now.data(), now.size(), copied - static_cast<int64_t>(tail.size()), &got,
                                path.c_str(), err)) {
            return rc;
        }
        now.resize(got);
        cut = now != tail;
    }
    if (cut) {
        return file_error_set(err, -1, "alert log '%s' was truncated during the run: nothing written",
                              path.c_str());
    }
    return 0;
}

// A swap whose displaced log turns out cut (refused by log_uncut) is taken
// back: the log goes back to its path, the run's new file to "<log>.old",
// from where what a writer put in it while it held the log's name goes to
// the log (put_back_carry). Only then do the new file and, last, the record
// go: a kill anywhere leaves names the next prune finishes the same way.
// The log's lock is not waited for: when a writer holds it, the new file is
// kept, with the record, for the next prune. `refusal` is what log_uncut
// said, returned once all is done, so that a rerun prunes the log as it is.
int put_back_cut_log(replace_file& rf, const run_record& record, const std::string& record_path,
                     const file_id& record_id, int refusal, file_error* err)
{
    file_error said;
    if (err != nullptr) {
        said = *err;
    }
    if (renameat2(AT_FDCWD, rf.old_path.c_str(), AT_FDCWD, rf.path.c_str(), RENAME_EXCHANGE) != 0) {
        int e = errno;
        return file_error_set(err, e, "rename '%s' to '%s' failed: %d", rf.old_path.c_str(), rf.path.c_str(), e);
    }
    fd_holder log;
    if (int rc = open_target(rf.path, record.file("log")->id, log, rf.noun, err)) {
        return rc;
    }
    if (int rc = file_lock_fd(log.fd, rf.path, rf.noun, err)) {
        return rc;
    }
    if (int rc = put_back_carry(rf, record, record_path, record_id, record.file("new")->number, log.fd, err)) {
        return rc;
    }
    if (int rc = remove_name(rf.old_path, err)) {
        return rc;
    }
    if (int rc = file_dir_sync(rf.path, err)) {
        return rc;
    }
    run_journal done;
    done.path = record_path;
    done.id = record_id;
    if (int rc = run_record_remove(done, err)) {
        return rc;
    }
    if (int rc = file_dir_sync(rf.path, err)) {
        return rc;
    }
    if (err != nullptr) {
        *err = said;
    }
    return refusal;
}

}  // namespace

int prune_settle(replace_file& rf, file_error* err)
{
    const std::string record_path = run_record_path(rf.path);
    run_record record;
    bool present = false;
    file_id record_id;
    if (int rc = run_record_read(record_path, record, present, record_id, err)) {
        return rc;
    }
    if (!present) {
        return settle_without_record(rf, err);
    }
    const run_record_file* log = record.file("log");
    const run_record_file* made = record.file("new");
    if (record.tool != "flagtrim" || record.kind != "prune" || log == nullptr || made == nullptr || !record.has_step) {
        return run_record_left_by(record_path, record, err);
    }
    const file_id now = rf.lock.id();
    fd_holder target;
    if (int rc = open_target(rf.path, now, target, rf.noun, err)) {
        return rc;
    }
    struct stat st;
    bool there = false;
    // "<log>.new": the run's new file, which may have held the log's name
    // for a moment, or the old log's name just after the exchange.
    if (int rc = lstat_if_there(rf.new_path, st, there, err)) {
        return rc;
    }
    if (there && file_id_of(st) != now) {
        if (file_id_of(st) == made->id) {
            if (int rc = carry_beyond(rf.new_path, made->number, target.fd, rf.path, err)) {
                return rc;
            }
        } else if (!(file_id_of(st) == log->id && st.st_nlink > 1)) {
            return in_the_way(rf.new_path, "is no file of the interrupted prune recorded beside it",
                              err);
        }
        if (int rc = remove_name(rf.new_path, err)) {
            return rc;
        }
    }
    // "<log>.old": the old log, when the new one took the path; what
    // reached it after the copy goes to the log.
    if (int rc = lstat_if_there(rf.old_path, st, there, err)) {
        return rc;
    }
    if (there && file_id_of(st) == log->id && now != log->id) {
        if (!file_may_stand_for(st, rf.lock.st)) {
            return file_trust_refusal(rf.old_path, record_path, err);
        }
        fd_holder old;
        old.fd = open(rf.old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (old.fd < 0) {
            int e = errno;
            return file_error_set(err, e, "fopen(%s) failed: %d", rf.old_path.c_str(), e);
        }
        if (now == made->id && record.step[1] == 0) {
            // Killed before its look at the log it displaced: the same look
            // now. A log cut before the exchange goes back to its path.
            std::string tail;
            if (int rc = read_copy_tail(rf.lock.fd, rf.path, made->number, tail, err)) {
                return rc;
            }
            if (int refusal = log_uncut(old.fd, rf.path, log->number, tail, err)) {
                return put_back_cut_log(rf, record, record_path, record_id, refusal, err);
            }
        }
        if (now != made->id && record.step[1] != 0) {
            return file_error_set(err, -1,
                                  "'%s' is left by an interrupted flagtrim whose new log was moved away from '%s' "
                                  "while it took entries: nothing written; append to that log what '%s' holds from "
                                  "byte %lld on, then remove '%s' and '%s'",
                                  rf.old_path.c_str(), rf.path.c_str(),
                                  rf.old_path.c_str(), static_cast<long long>(record.step[0]),
                                  rf.old_path.c_str(), record_path.c_str());
        }
        run_journal journal;
        if (int rc = run_record_adopt(journal, record, record_path, record_id, err)) {
            return rc;
        }
        int64_t done = record.step[0];
        if (int rc = carry_resume(record, old.fd, target.fd, rf.path, done, err)) {
            return rc;
        }
        log_tail_carry(old.fd, done, target.fd, true, rf.path.c_str(), &journal);
        if (fsync(target.fd) != 0) {
            int e = errno;
            return file_error_set(err, e, "fsync(%s) failed: %d", rf.path.c_str(), e);
        }
        if (int rc = remove_name(rf.old_path, err)) {
            return rc;
        }
    } else if (there && file_id_of(st) == made->id && now == log->id) {
        // A cut log put back, killed before the new file went: what a writer
        // put in it while it held the log's name goes to the log.
        if (int rc = put_back_carry(rf, record, record_path, record_id, made->number, target.fd, err)) {
            return rc;
        }
        if (int rc = remove_name(rf.old_path, err)) {
            return rc;
        }
    } else if (there && file_id_of(st) != now) {
        return in_the_way(rf.old_path, "is no file of the interrupted prune recorded beside it",
                          err);
    }
    if (int rc = file_dir_sync(rf.path, err)) {
        return rc;
    }
    run_journal done;
    done.path = record_path;
    done.id = record_id;
    if (int rc = run_record_remove(done, err)) {
        return rc;
    }
    return file_dir_sync(rf.path, err);
}

int prune_swap(replace_file& rf, run_journal& journal, int64_t copied, file_error* err)
{
    if (int rc = replace_file_unchanged(rf, err)) {
        return rc;
    }
    struct stat new_st;
    if (fstat(rf.new_fd, &new_st) != 0) {
        int e = errno;
        return file_error_set(err, e, "fstat(%s) failed: %d", rf.new_path.c_str(), e);
    }
    std::string tail;
    if (int rc = copy_tail(rf, new_st.st_size, tail, err)) {
        return rc;
    }
    if (int rc = log_uncut(rf.lock.fd, rf.path, copied, tail, err)) {
        return rc;
    }
    // Checked again right after the exchange, when a copytruncate can no
    // longer reach the log: one made up to that moment (while the record is
    // written, say) puts the log back.
    rf.check_displaced = [&rf, copied, tail](file_error* e) {
        return log_uncut(rf.lock.fd, rf.path, copied, tail, e);
    };
    run_record record;
    record.tool = "flagtrim";
    record.kind = "prune";
    record.files.push_back({"log", rf.lock.id(), copied, commit_absolute_path(rf.path)});
    record.files.push_back({"new", rf.new_id, new_st.st_size, commit_absolute_path(rf.new_path)});
    record.has_step = true;
    record.step = {copied, 0, new_st.st_size};
    journal.path = run_record_path(rf.path);
    if (int rc = run_record_write(journal, record, err)) {
        return rc;
    }
    unfinished_file_add(journal.path);
    if (int rc = replace_file_swap(rf, err)) {
        struct stat grown;
        if (!rf.swapped && fstat(rf.new_fd, &grown) == 0 && grown.st_size > new_st.st_size) {
            // The new file held the log's name for a moment (the exchange and
            // the one that put the log back): a writer's entries in it go to
            // the log now at the path, under its lock (this run's own when
            // that is the cut log put back). The lock is not waited for: when
            // the names could not be put back, the file at the path may be
            // this run's own new file, whose lock it holds.
            fd_holder target;
            file_id at_path;
            file_error carry_err;
            if (file_id_at(rf.path, at_path) && open_target(rf.path, at_path, target, rf.noun, &carry_err) == 0 &&
                (at_path == rf.lock.id() || file_lock_fd(target.fd, rf.path, rf.noun, &carry_err) == 0) &&
                carry_beyond(rf.new_path, new_st.st_size, target.fd, rf.path, &carry_err) == 0) {
                return rc;
            }
            // Kept, with the record that explains it, for the next prune.
            unfinished_files_forget_all();
            log_info("'%s' holds entries a writer put in it while it held the log's name: it is kept for the next "
                     "prune of '%s' to carry over",
                     rf.new_path.c_str(), rf.path.c_str());
        }
        return rc;
    }
    unfinished_file_forget(journal.path);
    return 0;
}

int prune_finish(replace_file& rf, run_journal& journal, file_error* err)
{
    if (int rc = replace_file_remove_old(rf, err)) {
        return rc;
    }
    if (int rc = file_dir_sync(rf.path, err)) {
        return rc;
    }
    if (journal.fd >= 0) {
        close(journal.fd);
        journal.fd = -1;
    }
    return run_record_remove(journal, err);
}
