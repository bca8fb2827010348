// Where an interrupted append's last write stands: before each write, an
// append notes in its record (run_record.h) the source bytes it takes and
// the size of the file it writes; after a kill, the retry looks for those
// bytes from that size on. They start at a line start there or later (only
// a writer that does not lock can come between the note and the write).
#pragma once

#include <cstdint>
#include <string>

struct piece_place {
    int64_t in = 0;       // bytes of the piece in the file (all, or its whole lines)
    int64_t cut_at = -1;  // a part of it ends the file from here: to be cut and written again
};

// Looks in the first `end` bytes of the file open on `fd` from `from` on,
// and up to 1 MiB beyond the piece's length. A failed read ends the run.
piece_place piece_in_file(int fd, const char* name, const std::string& piece, int64_t from, int64_t end);
