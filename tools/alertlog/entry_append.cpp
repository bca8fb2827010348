#include "tools/alertlog/entry_append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "toolkit/diag.h"
#include "toolkit/fd_io.h"
#include "toolkit/file_error.h"

namespace {

// A path that keeps naming another file after this many lookups is being
// replaced over and over: a prune in progress.
constexpr int lookup_attempts = 100;

bool still_ours(const entry_log& log)
{
    struct stat st;
    return stat(log.path.c_str(), &st) == 0 && file_id_of(st) == log.id;
}

// The failure clean-up: takes back what this run wrote, under the lock and
// as far as no other writer's entry is cut and the record stays true. All
// of it while it is one stretch from where the record began and nothing
// follows it (the log is then as before and the record goes); else only a
// last write cut short while nothing follows it; else nothing.
void put_back(void* arg)
{
    entry_log& log = *static_cast<entry_log*>(arg);
    struct stat st;
    if (!log.regular || log.fd < 0 || fstat(log.fd, &st) != 0) {
        return;  // a pipe or device: what went out cannot be taken back
    }
    const bool ends_ours = log.first_start >= 0 && st.st_size == log.written_end;
    if (ends_ours && log.record_made && log.run_start == log.first_start && log.first_start == log.record_size &&
        log.entries_found == 0) {
        (void)ftruncate(log.fd, log.first_start);
        log.first_start = -1;
    } else if (ends_ours && log.last_short) {
        (void)ftruncate(log.fd, log.last_start);
        log.entries = log.entries_before_last;
    }
    if (log.first_start >= 0 || log.entries_found > 0) {
        int64_t kept = log.entries_found + log.entries;
        if (log.last_short && !ends_ours) {
            log_info("%lld entries of '%s' stay in '%s' and a part of one: other writers' entries follow them",
                     static_cast<long long>(kept), log.source, log.path.c_str());
        } else if (log.run_start != log.first_start || !ends_ours) {
            log_info("%lld entries of '%s' stay in '%s': other writers' entries follow them",
                     static_cast<long long>(kept), log.source, log.path.c_str());
        } else {
            log_info("%lld entries of '%s' stay in '%s': run flagjoin again to append the rest",
                     static_cast<long long>(kept), log.source, log.path.c_str());
        }
        return;
    }
    if (log.record_made) {
        run_record_remove(log.journal, nullptr);
    }
    // Removed only while the name still leads to the file this run made.
    if (log.created && fstat(log.fd, &st) == 0 && st.st_size == 0 && still_ours(log)) {
        unlink(log.path.c_str());
    }
}

[[noreturn]] void write_failed(const entry_log& log, int err)
{
    fatal(fatal_code(err), "write(%s) failed: %d", log.path.c_str(), err);
}

// Notes where `count` bytes just written landed: the descriptor appends, so
// its position is now the end of those bytes.
void note_written(entry_log& log, const char* data, size_t count)
{
    if (!log.regular) {
        return;
    }
    off_t end = lseek(log.fd, 0, SEEK_CUR);
    if (end < 0) {
        int e = errno;
        fatal(fatal_code(e), "lseek(%s) failed: %d", log.path.c_str(), e);
    }
    int64_t start = static_cast<int64_t>(end) - static_cast<int64_t>(count);
    log.last_start = start;
    if (log.first_start < 0) {
        log.first_start = log.run_start = start;
    } else if (start != log.written_end) {
        log.run_start = start;  // another writer's bytes came in between
        log.entries_earlier = log.entries;
    }
    log.written_end = static_cast<int64_t>(end);
    log.entries += std::count(data, data + count, '\n');
}

ssize_t write_once(entry_log& log, const char* data, size_t count)
{
    ssize_t n;
    do {
        n = write(log.fd, data, count);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int e = errno;
        note_written(log, data, static_cast<size_t>(n));
        errno = e;
    }
    return n;
}

[[noreturn]] void open_failed(const entry_log& log, int fd, int err, const char* what)
{
    if (fd >= 0) {
        close(fd);
    }
    if (log.created) {
        unlink(log.path.c_str());
    }
    fatal(fatal_code(err), "%s(%s) failed: %d", what, log.path.c_str(), err);
}

// Opens the file at the path: a regular one (or a new one) for reading and
// appending, anything else (a pipe, a terminal, a device) for appending as
// it is. -1 with errno set, or -2 when the path changed under the look.
int open_at_path(entry_log& log)
{
    const char* path = log.path.c_str();
    struct stat named;
    if (stat(path, &named) != 0) {
        if (errno != ENOENT) {
            return -1;
        }
        int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno == EEXIST) {
            return -2;  // created by someone else meanwhile: open theirs
        }
        log.created = fd >= 0;
        return fd;
    }
    int flags = S_ISREG(named.st_mode) ? O_RDWR : O_WRONLY;
    int fd = open(path, flags | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        return -2;
    }
    return fd;
}

}  // namespace

void entry_log_open(entry_log& log, const char* path, const char* source)
{
    log.path = path;
    log.source = source;
    for (int attempt = 0; attempt < lookup_attempts; ++attempt) {
        log.created = false;
        int fd = open_at_path(log);
        if (fd == -2) {
            continue;
        }
        if (fd < 0) {
            open_failed(log, -1, errno, "fopen");
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            open_failed(log, fd, errno, "fstat");
        }
        int mode = fcntl(fd, F_GETFL);
        if (!S_ISREG(st.st_mode) && (mode & O_ACCMODE) == O_RDWR) {
            close(fd);  // was a regular file a moment ago: look again
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            while (flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    open_failed(log, fd, errno, "flock");
                }
            }
            // A prune that held the lock may have put a new log at the path
            // meanwhile: that one is to be appended to.
            struct stat now;
            if (stat(path, &now) != 0 || file_id_of(now) != file_id_of(st)) {
                close(fd);
                continue;
            }
            if (fstat(fd, &st) != 0) {
                open_failed(log, fd, errno, "fstat");
            }
        }
        log.fd = fd;
        log.regular = S_ISREG(st.st_mode);
        log.start_size = st.st_size;
        log.id = file_id_of(st);
        failure_cleanup_push(&put_back, &log);
        return;
    }
    fatal(-1, "alert log '%s' is in use by another run", path);
}

void entry_log_append(entry_log& log, const char* data, size_t count)
{
    if (count == 0) {
        return;
    }
    if (!log.regular) {
        file_error err;
        if (fd_write_all(log.fd, data, count, log.path.c_str(), &err) != 0) {
            write_failed(log, err.code);
        }
        return;
    }
    struct stat st;
    if (fstat(log.fd, &st) != 0) {
        int e = errno;
        fatal(fatal_code(e), "fstat(%s) failed: %d", log.path.c_str(), e);
    }
    // The space first: a full disk fails here, before a byte is written.
    if (fallocate(log.fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(count)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        write_failed(log, errno);
    }
    file_error err;
    file_error_check(run_record_step(log.journal, {log.input_at, static_cast<int64_t>(count), st.st_size}, &err),
                     err);
    log.entries_before_last = log.entries;
    ssize_t n = write_once(log, data, count);
    if (n < 0) {
        write_failed(log, errno);
    }
    if (static_cast<size_t>(n) != count) {
        // A short write (a full disk) left part of an entry: the rest is not
        // sent after it, where another writer's entry may already stand. One
        // more write of the rest tells why; the run fails either way.
        log.last_short = true;
        ssize_t more = write_once(log, data + n, count - static_cast<size_t>(n));
        write_failed(log, more < 0 ? errno : EIO);
    }
    log.input_at += static_cast<int64_t>(count);
}

void entry_log_cut(entry_log& log, int64_t size, int64_t size_seen)
{
    struct stat st;
    if (fstat(log.fd, &st) != 0 || st.st_size != size_seen) {
        return;  // someone appended after it meanwhile: it stays
    }
    if (ftruncate(log.fd, size) != 0) {
        int e = errno;
        fatal(fatal_code(e), "ftruncate(%s) failed: %d", log.path.c_str(), e);
    }
    log.start_size = size;
}

void entry_log_close(entry_log& log)
{
    if (log.regular && fsync(log.fd) != 0) {
        int e = errno;
        fatal(fatal_code(e), "fsync(%s) failed: %d", log.path.c_str(), e);
    }
}

void entry_log_done(entry_log& log)
{
    // Every entry is on the disk. The log stays open (and locked) until the
    // process ends, so that removing the record is the run's last system
    // call: a kill before it leaves a record that the next run finds done.
    failure_cleanup_pop(&log);
    if (log.journal.fd >= 0) {
        close(log.journal.fd);
        log.journal.fd = -1;
    }
    if (!log.journal.path.empty() && log.journal.id.ino != 0) {
        file_error err;
        file_error_check(run_record_remove(log.journal, &err), err);
    }
}
