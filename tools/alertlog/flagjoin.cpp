// flagjoin: appends one alert log to the end of another, bytes unchanged,
// whole entries at a time. A record beside the output lets a retry after a
// kill finish the join without adding any entry twice: it names the input
// and the output by identity and, before each write, the input bytes that
// write takes and where the output ended.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "toolkit/commit_record.h"
#include "toolkit/diag.h"
#include "toolkit/fd_io.h"
#include "toolkit/out_file.h"
#include "toolkit/run_record.h"
#include "tools/alertlog/entry_append.h"
#include "tools/alertlog/line_reader.h"
#include "tools/alertlog/own_bytes.h"

namespace {

const char usage_text[] =
    "\n   flagjoin - %s - Quorvane Security\n\n      alert log append tool\n\n   usage:\n\n"
    "      flagjoin <intput-file> <output-file>\n\n   options:\n\n"
    "      <input-file>   Input alert log.\n"
    "      <output-file>  Output alert log.\n\n";

// Bytes written at a time: whole lines up to this much (a longer line alone).
constexpr size_t piece = 64 * 1024;

struct join_input {
    const char* path;
    int fd = -1;
    struct stat st {};
    int64_t size = 0;  // a regular input: its size when it was opened
};

// How far an interrupted join got: the input bytes already in the output.
struct join_resume {
    int64_t done = 0;
    std::string pending;  // input bytes taken from the reader and still to append
};

[[noreturn]] void refuse(const char* fmt, const std::string& a, const std::string& b = "", const std::string& c = "")
{
    fatal(-1, fmt, a.c_str(), b.c_str(), c.c_str());  // fatal escapes every text argument
}

// The record an interrupted run left, when this run is to finish it. A run
// of another tool, of another input or onto a file no longer at the path is
// refused with what finishes it; nothing is written then.
bool interrupted_run(entry_log& out, join_input& in, const std::string& input_path, run_record& record)
{
    bool present = false;
    file_id record_id;
    file_error err;
    file_error_check(run_record_read(out.journal.path, record, present, record_id, &err), err);
    if (!present) {
        return false;
    }
    const run_record_file* output = record.file("output");
    const run_record_file* input = record.file("input");
    if (record.tool != "flagjoin" || record.kind != "append" || output == nullptr || input == nullptr ||
        !record.has_step) {
        file_error_check(run_record_left_by(out.journal.path, record, &err), err);
    }
    const bool regular_in = S_ISREG(in.st.st_mode);
    const bool same_input = input->id.ino != 0 ? regular_in && file_id_of(in.st) == input->id
                                               : !regular_in && input->path == input_path;
    if (!same_input) {
        if (input->path == input_path) {
            refuse("'%s' is no longer the file the interrupted flagjoin recorded in '%s' was reading (it was moved or "
                   "replaced): nothing written; run flagjoin on that file and '%s' again to finish it",
                   in.path, out.journal.path, out.path);
        }
        file_error_check(run_record_left_by(out.journal.path, record, &err), err);
    }
    if (output->id != out.id) {
        refuse("'%s' is left by an interrupted flagjoin into a file that is no longer at '%s': nothing written; put "
               "that file back at '%s' and run flagjoin again to finish it",
               out.journal.path, out.path, out.path);
    }
    if (out.start_size < output->number || (regular_in && in.size < input->number)) {
        refuse("'%s' or '%s' was cut after the interrupted flagjoin recorded in '%s': nothing written; look into "
               "them, then remove the record to give that run up",
               out.path, in.path, out.journal.path);
    }
    if (regular_in) {
        in.size = input->number;  // what the interrupted run was to append, and no more
    }
    file_error_check(run_record_adopt(out.journal, record, out.journal.path, record_id, &err), err);
    out.record_size = output->number;
    return true;
}

// Takes from the reader what the interrupted run appended, counting its
// entries, and keeps what it had in hand but did not append.
join_resume resume(entry_log& out, line_reader& reader, const run_record& record)
{
    join_resume r;
    const int64_t from = record.step[0], count = record.step[1];
    if (out.start_size == out.record_size) {
        return r;  // nothing of the run is in the output
    }
    while (reader.taken() < from) {
        std::string_view line = reader.line();
        if (line.empty()) {
            break;
        }
        out.entries_found += line.back() == '\n' ? 1 : 0;
    }
    if (reader.taken() != from) {
        refuse("'%s' does not hold what the interrupted flagjoin recorded in '%s' read: nothing written; look into "
               "it, then remove the record to give that run up",
               std::string(out.source), out.journal.path);
    }
    std::string piece;
    while (static_cast<int64_t>(piece.size()) < count) {
        std::string_view line = reader.line();
        if (line.empty()) {
            break;
        }
        piece.append(line);
    }
    piece_place place = piece_in_file(out.fd, out.path.c_str(), piece, record.step[2], out.start_size);
    if (place.cut_at >= 0) {
        entry_log_cut(out, place.cut_at, out.start_size);
    }
    const int64_t in_place = place.in;
    out.entries_found += std::count(piece.begin(), piece.begin() + in_place, '\n');
    r.done = from + in_place;
    r.pending = piece.substr(static_cast<size_t>(in_place));
    return r;
}

// Makes this run's record before its first append. A folder this user
// cannot write keeps none: the join still runs, without that safety.
void record_this_run(entry_log& out, const join_input& in, const std::string& input_path)
{
    run_record record;
    record.tool = "flagjoin";
    record.kind = "append";
    const bool regular_in = S_ISREG(in.st.st_mode);
    record.files.push_back({"output", out.id, out.start_size, commit_absolute_path(out.path)});
    record.files.push_back({"input", regular_in ? file_id_of(in.st) : file_id{}, regular_in ? in.size : 0,
                            input_path});
    record.has_step = true;
    record.step = {0, 0, out.start_size};
    file_error err;
    int rc = run_record_write(out.journal, record, &err);
    if (rc == EACCES || rc == EPERM) {
        log_info("'%s' cannot be created (%d): a retry after a kill of this run would append its entries again",
                 out.journal.path.c_str(), rc);
        out.journal.path.clear();
        return;
    }
    file_error_check(rc, err);
    out.record_made = true;
    out.record_size = out.start_size;
}

}  // namespace

int main(int argc, char** argv)
{
    tool_start(usage_text);
    file_error err;
    file_error_check(std_descriptors_reserve(&err), err);
    if (argc != 3) {
        usage_exit();
    }
    join_input in{argv[1]};
    FILE* in_stream = fopen(in.path, "rb");
    if (in_stream == nullptr) {
        int e = errno;
        fatal(fatal_code(e), "fopen(%s) failed: %d", in.path, e);
    }
    in.fd = fileno(in_stream);
    if (fstat(in.fd, &in.st) != 0) {
        int e = errno;
        fatal(fatal_code(e), "fstat(%s) failed: %d", in.path, e);
    }
    if (S_ISDIR(in.st.st_mode)) {
        // Refused before the output is touched, with the error a read gives.
        fatal(EISDIR, "read(%s) failed: %d", in.path, EISDIR);
    }
    if (S_ISREG(in.st.st_mode)) {
        // Read up to this size only, so that joining a log onto itself (or
        // onto a log that grows meanwhile) ends.
        file_error_check(fd_size(in.fd, &in.size, in.path, &err), err);
    }

    // The output may be the input itself, which then ends up holding its
    // content twice.
    entry_log out;
    entry_log_open(out, argv[2], in.path);
    const std::string input_path = commit_absolute_path(in.path);
    run_record record;
    bool resuming = false;
    if (out.regular) {
        file_error_check(run_record_name_fits(out.path, &err), err);
        out.journal.path = run_record_path(out.path);
        resuming = interrupted_run(out, in, input_path, record);
    }
    std::optional<line_reader> reader;
    if (S_ISREG(in.st.st_mode)) {
        reader.emplace(in.fd, in.path, 0, in.size);
    } else {
        reader.emplace(in.fd, in.path);
    }

    if (resuming) {
        join_resume r = resume(out, *reader, record);
        out.input_at = r.done;
        log_info("'%s' already holds %lld entries of '%s' from an interrupted run: appending the rest",
                 out.path.c_str(), static_cast<long long>(out.entries_found), in.path);
        entry_log_append(out, r.pending.data(), r.pending.size());
    } else if (out.regular) {
        record_this_run(out, in, input_path);
    }

    for (std::string_view lines = reader->lines(piece); !lines.empty(); lines = reader->lines(piece)) {
        entry_log_append(out, lines.data(), lines.size());
    }
    fclose(in_stream);
    entry_log_close(out);
    entry_log_done(out);
    return 0;
}
