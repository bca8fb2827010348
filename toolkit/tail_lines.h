// Where the last lines of a file begin, found by reading it backward in
// blocks of 8192 bytes (the first block read, at the end, holds the rest of
// the length divided by 8192): a log pruned to its last entries, and a log
// cut back to its last whole line after a failed write.
#pragma once

#include <cstdint>

// Scans the bytes [from, size) of the file open on `fd` from the end and
// sets *start just past the line feed that has `lines` line feeds after it
// there, so the bytes from *start on hold the last `lines` line-feed-ended
// lines (and a last line without one); `from` when there are not that many
// (`lines` 0: just past the last line feed). 0, the errno of a failed read,
// or -1 when the file ended before `size` (cut meanwhile).
int tail_lines_start(int fd, int64_t from, int64_t size, int64_t lines, int64_t* start);
