// An alert log opened to take whole entries at its end, as other writers may
// append to it at the same time: every write is one or more whole lines in a
// single call on a descriptor opened for appending, so the kernel puts it at
// the end in one piece and no other writer's entry lands inside it.
//
// A regular log is locked (an exclusive flock, the lock flagtrim takes and
// writers are asked to take for each entry) from the open to the end of the
// run, so writers that lock wait and this run's bytes stand together. The
// space of each write is reserved first (fallocate), so a full disk fails
// before a byte is written. A run that fails removes only bytes it wrote
// itself, under the lock: its last write when it was cut short and nothing
// follows it, and all it wrote while nothing follows that; otherwise every
// whole entry stays where it is and it says how many entries of its input
// stay. (A writer that does not lock and appends in the instant between
// that look and the cut loses its entry: the one window left to them.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/file_lock.h"
#include "toolkit/run_record.h"

struct entry_log {
    int fd = -1;
    std::string path;
    const char* source = "";  // what is appended, named in messages
    bool created = false;     // the run created the file
    bool regular = false;     // only a regular file is locked and can be cut back
    int64_t start_size = 0;   // its size once locked
    file_id id;

    // Where this run's writes landed (regular logs).
    int64_t first_start = -1;     // start of its first write; -1 before it
    int64_t run_start = -1;       // start of its last stretch not broken by others' bytes
    int64_t written_end = 0;      // end of its last write
    int64_t last_start = -1;      // start of its last write
    bool last_short = false;      // the last write was cut short
    int64_t entries = 0;          // line feeds it wrote
    int64_t entries_before_last = 0;  // of those, the ones before its last append
    int64_t entries_earlier = 0;  // of those, the ones before run_start
    int64_t entries_found = 0;    // entries of the input an interrupted run appended already

    // The run's record (run_record.h); its step names the input bytes each
    // write takes: [step_from, step_from + count) of the input.
    run_journal journal;
    bool record_made = false;     // this run made the record (it was not resuming)
    int64_t record_size = 0;      // the output's size the record names
    int64_t input_at = 0;         // input offset of the next write
};

// Opens `path` for appending (readable too when it is a regular file),
// creating it when missing, and locks it, waiting for the lock. Failures end
// the run: "fopen(%s) failed: %d", "flock(%s) failed: %d". From here on,
// every fatal error of the run (the failure clean-up stack) first takes this
// run's bytes back as far as it may.
void entry_log_open(entry_log& log, const char* path, const char* source);

// Appends `count` bytes, whole lines (or the input's last line), in one
// write, after noting in the record which input bytes it takes and the
// log's size before. A failed or short write ends the run: "write(%s)
// failed: %d".
void entry_log_append(entry_log& log, const char* data, size_t count);

// Cuts the log to `size` before this run writes, while nothing was appended
// after `size_seen` (its size when the caller looked). Failure ends the run:
// "ftruncate(%s) failed: %d".
void entry_log_cut(entry_log& log, int64_t size, int64_t size_seen);

// After the last append: syncs the log ("fsync(%s) failed: %d"); the log is
// kept from here on. Removing the record comes after, as the run's last act
// (entry_log_done).
void entry_log_close(entry_log& log);
void entry_log_done(entry_log& log);
