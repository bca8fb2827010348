// The journal of a run that changes a user's file: one record beside the
// file ("<path>.commit"), in one format whichever tool wrote it, so that any
// tool that meets it knows whose run it is and what that run was doing.
//
//   harvd record 1
//   tool <program>                 the tool that wrote it (flagjoin, flagtrim)
//   kind <change>                  append | prune
//   file <role> <dev> <ino> <number> <path length> <absolute path>
//   ...                            every file the run works on, by identity
//                                  as well as by path (a renamed folder or a
//                                  removed link does not lose it)
//   step <a> <b> <c>               optional: three numbers of 20 digits each,
//                                  rewritten in place as the run goes on
//   end
//
// Written through "<path>.commit.tmp", created exclusively and never through
// a link, synced and renamed into place (never over an existing record), so
// a record is whole or absent. Acted on only when it is a regular file of
// this run's user that no other user can write (file_trust.h).
//
// Recovery rule: the run that takes the file's lock next and meets a record
// finishes the interrupted run when the record proves how far it got (its
// files still are the ones it names, by identity), refuses with the command
// that finishes it when the record belongs to another tool or another run,
// and never removes a record that still guards entries not yet where they
// belong. The record's removal is a run's very last act.
//
// Status convention of the file layer (file_error.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/file_error.h"
#include "toolkit/file_lock.h"

struct run_record_file {
    std::string role;   // one word: "output", "input", "log"
    file_id id;         // dev 0 and inode 0 for a stream (no identity)
    int64_t number = 0; // the role's size or offset
    std::string path;   // absolute
};

struct run_record {
    std::string tool;
    std::string kind;
    std::vector<run_record_file> files;
    bool has_step = false;
    std::array<int64_t, 3> step{};

    const run_record_file* file(std::string_view role) const;
};

// A record open for its steps while its run goes on.
struct run_journal {
    std::string path;   // "<file>.commit"
    int fd = -1;        // the record, open for its step updates
    file_id id;
    int64_t step_at = -1;  // offset of the step numbers in the record

    run_journal() = default;
    run_journal(const run_journal&) = delete;
    run_journal& operator=(const run_journal&) = delete;
    ~run_journal();
};

inline std::string run_record_path(const std::string& file)
{
    return file + ".commit";
}

// Refuses (-1) a file whose name leaves no room for the side files a run
// keeps beside it (the longest, "<name>.commit.tmp", past 255 bytes):
// "'%s': the name is too long for the side files a safe run keeps beside it
// (255 bytes at most with '.commit.tmp' added): nothing written".
int run_record_name_fits(const std::string& file, file_error* err);

// The record's text, and its reading: 0, or -1 for text that is no whole
// record. Bounded: a path may not exceed 4096 bytes, nor the files 16.
std::string run_record_text(const run_record& record);
int run_record_parse(std::string_view text, run_record& record);

// The record at `path`: `present` false when there is none. Refused (-1):
// "'%s' is another user's or others can write it: it is named and left
// alone; its owner removes it or runs the tool again" (not this user's own,
// a link, a FIFO, a folder), and "'%s' is not a record of an interrupted
// run: look into it, then remove it to go on". `id` gets the record's
// identity.
int run_record_read(const std::string& path, run_record& record, bool& present, file_id& id, file_error* err);

// Writes `record` at journal.path as above and keeps it open for
// run_record_step. Failures: "fopen(%s) failed: %d", "write(%s) failed:
// %d", "fsync(%s) failed: %d", "rename '%s' to '%s' failed: %d" (17: another
// run's record is there).
int run_record_write(run_journal& journal, const run_record& record, file_error* err);

// Opens a record read by run_record_read for its steps (this run carries on
// the interrupted one): "fopen(%s) failed: %d".
int run_record_adopt(run_journal& journal, const run_record& record, const std::string& path, const file_id& id,
                     file_error* err);

// Rewrites the step numbers in place (one write; no sync: a kill loses
// nothing written to the page cache): "write(%s) failed: %d".
int run_record_step(run_journal& journal, const std::array<int64_t, 3>& step, file_error* err);

// Removes the record while its path still names it: "remove '%s' failed:
// %d". Meant to be a run's last system call.
int run_record_remove(run_journal& journal, file_error* err);

// The refusal for a record of another tool or another run: "'<record>' is
// left by an interrupted <tool> of '<file>': run <command> again to finish
// it".
int run_record_left_by(const std::string& record_path, const run_record& record, file_error* err);
