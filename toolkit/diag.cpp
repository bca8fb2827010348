#include "toolkit/diag.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolkit/alloc.h"
#include "toolkit/message_format.h"

const char tool_version[] = "1.0.3";

namespace {

// Plain pointers only: nothing here may need a destructor at exit.
fatal_reporter bound_reporter = nullptr;
const char* usage_format_text = nullptr;

struct cleanup_entry {
    failure_cleanup handler;
    void* arg;
};
constexpr int cleanup_capacity = 16;
cleanup_entry cleanups[cleanup_capacity];
int cleanup_count = 0;

void run_cleanups()
{
    while (cleanup_count > 0) {
        cleanup_entry e = cleanups[--cleanup_count];  // taken off first: a failure inside runs the rest only
        e.handler(e.arg);
    }
}

// One message at a time, built whole (tools are single-threaded): room for
// two escaped keys of the longest kind and a path.
char message_buffer[1 << 17];

// The whole message in one write, so that a kill never leaves part of it;
// a short write (a pipe) goes on with the rest.
void write_whole(const char* text, size_t length)
{
    while (length > 0) {
        ssize_t done = write(STDERR_FILENO, text, length);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        text += done;
        length -= static_cast<size_t>(done);
    }
}

// `prefix`, the message with its text arguments escaped, `note` and '\n'.
void write_message(const char* prefix, const char* fmt, va_list ap, const char* note)
{
    const size_t room = sizeof message_buffer - 1;
    size_t length = message_format(message_buffer, room, prefix, fmt, ap);
    size_t note_length = strlen(note);
    if (note_length <= room - length) {
        memcpy(message_buffer + length, note, note_length);
        length += note_length;
    }
    message_buffer[length++] = '\n';
    write_whole(message_buffer, length);
}

}  // namespace

fatal_reporter fatal_reporter_set(fatal_reporter reporter)
{
    fatal_reporter previous = bound_reporter;
    bound_reporter = reporter;
    return previous;
}

void error_exit(int code, const char* fmt, va_list ap)
{
    // Too many files open: the limit the run met is worth knowing.
    char note[64] = "";
    struct rlimit files;
    if (code == EMFILE && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        snprintf(note, sizeof note, " (the limit of open files is %llu)",
                 static_cast<unsigned long long>(files.rlim_cur));
    }
    write_message("ERROR: ", fmt, ap, note);
    exit(fatal_code(code));
}

void failure_cleanup_push(failure_cleanup handler, void* arg)
{
    if (cleanup_count == cleanup_capacity) {
        fatal(-1, "failure clean-up stack is full");
    }
    cleanups[cleanup_count++] = {handler, arg};
}

void failure_cleanup_pop(void* arg)
{
    for (int i = cleanup_count - 1; i >= 0; --i) {
        if (cleanups[i].arg == arg) {
            for (int j = i; j + 1 < cleanup_count; ++j) {
                cleanups[j] = cleanups[j + 1];
            }
            --cleanup_count;
            return;
        }
    }
}

void fatal_v(int code, const char* fmt, va_list ap)
{
    run_cleanups();
    if (bound_reporter != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        bound_reporter(code, fmt, copy);
        va_end(copy);
    }
    // A reporter must not return; if it does, the default still ends the process.
    error_exit(code, fmt, ap);
}

void fatal(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fatal_v(code, fmt, ap);
}

void log_info(const char* fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    write_message("INFO: ", fmt, ap, "");
    va_end(ap);
    errno = saved;
}

void usage_set(const char* usage_format)
{
    usage_format_text = usage_format;
}

void tool_start(const char* usage_format)
{
    alloc_failure_is_fatal();
    usage_set(usage_format);
    // A write past the file size limit (ulimit -f) then fails with EFBIG and
    // is reported like any failed write, instead of ending the tool silently.
    signal(SIGXFSZ, SIG_IGN);
    // A list of a thousand logs or datasets is open at once: the soft limit
    // of open files goes up to the hard one (Debian's soft default is 1024).
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

void usage_exit()
{
    if (usage_format_text != nullptr) {
        fprintf(stderr, usage_format_text, tool_version);
    }
    exit(1);
}
