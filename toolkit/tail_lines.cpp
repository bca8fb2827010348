/*
 * Finds where the last lines of a file's byte range begin by reading it backward in blocks,
 * counting line feeds from the end.
 */
#include "toolkit/tail_lines.h"

#include <cstddef>

#include "toolkit/fd_io.h"

int tail_lines_start(int fd, int64_t from, int64_t size, int64_t lines, int64_t* start)
{
    constexpr int64_t block = 8192;
    char buf[block];
    int64_t pos = size;
    // The first read, at the end, takes the remainder so later blocks end on whole-block
    // boundaries: 20000 bytes read 3616, then 8192 twice.
    int64_t length = (size - from) % block;
    if (length == 0) {
        length = block;
    }
    int64_t newlines = 0;
    while (pos > from) {
        if (length > pos - from) {
            length = pos - from;
        }
        pos -= length;
        size_t got = 0;
        if (int rc = fd_read_at(fd, buf, static_cast<size_t>(length), pos, &got, nullptr, nullptr)) {
            return rc;
        }
        // A short read means the file shrank meanwhile.
        if (static_cast<int64_t>(got) != length) {
            return -1;
        }
        for (size_t i = got; i-- > 0;) {
            // The (lines+1)-th line feed from the end closes the line before those kept.
            if (buf[i] == '\n' && ++newlines > lines) {
                *start = pos + static_cast<int64_t>(i) + 1;
                return 0;
            }
        }
        length = block;
    }
    *start = from;
    return 0;
}
