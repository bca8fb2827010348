// flagtrim's policy over the run record (run_record.h): what a prune
// writes before it swaps the new log in, and how the next prune finishes a
// prune that was cut off.
//
//   tool flagtrim, kind prune
//   file log <old dev> <old ino> <copied> <log>       the copy ended at <copied>
//   file new <new dev> <new ino> <size> <log>.new     the new log as written
//   step <from> <count> <size>                        the carry-over: the old
//        log's bytes [from, from + count) appended to the new log when it was
//        <size> bytes long (own_bytes.h)
//
// Recovery, with the file at the log's path locked: the new file at
// "<log>.new" gives the log every byte a writer put in it beyond what the
// run wrote (it may have held the log's name for a moment); the old log at
// "<log>.old" gives the new log what reached it after the copy, from where
// the carry-over got; then those names and, last, the record go. A prune
// killed after its exchange but before its look at the log it displaced
// gets that look first (log_uncut): a log cut meanwhile goes back to its
// path (the new file to "<log>.old") and takes what a writer put in the new
// file; then the new file and the record go, and the recovery is refused as
// the prune would have been ("alert log '%s' was truncated during the run:
// nothing written"). Whatever
// does not fit this (a file of another run at those names, a log moved away
// during a carry-over) is refused with the file, whose it is and what to do.
//
// Status convention of the file layer (file_error.h).
#pragma once

#include <cstdint>

#include "toolkit/file_error.h"
#include "toolkit/replace_file.h"
#include "toolkit/run_record.h"

// Settles what an interrupted run left at the log before this prune writes
// anything: finishes an interrupted prune, refuses another tool's record
// with the command that finishes it, and refuses a "<log>.old" that no
// record explains. An own "<log>.new" left without a record (a prune killed
// before its swap, which never held the log's name) is removed first.
int prune_settle(replace_file& rf, file_error* err);

// Makes sure the log is still the file read and was not cut since the copy
// ended at `copied` (copytruncate: "alert log '%s' was truncated during the
// run: nothing written"), writes the record and swaps; the exchange is
// taken back when the log it displaced turns out cut after all. When the
// swap is refused (the log was replaced or cut meanwhile) and the new file
// grew while it held the log's name, those bytes go to the log first.
int prune_swap(replace_file& rf, run_journal& journal, int64_t copied, file_error* err);

// Removes "<log>.old", syncs the folder, and removes the record: the run's
// last act.
int prune_finish(replace_file& rf, run_journal& journal, file_error* err);
