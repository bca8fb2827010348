#include "tools/alertlog/own_bytes.h"

#include <algorithm>

#include "toolkit/fd_io.h"
#include "toolkit/file_error.h"

piece_place piece_in_file(int fd, const char* name, const std::string& piece, int64_t from, int64_t end)
{
    constexpr int64_t search_limit = 1 << 20;  // how far others' bytes may push it
    piece_place place;
    if (piece.empty() || from >= end) {
        return place;
    }
    std::string text(static_cast<size_t>(std::min(end - from, static_cast<int64_t>(piece.size()) + search_limit)),
                     '\0');
    size_t got = 0;
    file_error err;
    file_error_check(fd_read_at(fd, text.data(), text.size(), from, &got, name, &err), err);
    text.resize(got);
    // The piece's first entry whole: less may be another writer's entry
    // that begins the same way.
    const size_t first_line = std::min(piece.size(), piece.find('\n') + 1);
    size_t at = 0;
    while (at < text.size()) {
        size_t same = 0;
        while (same < piece.size() && at + same < text.size() && text[at + same] == piece[same]) {
            ++same;
        }
        if (same == piece.size()) {
            place.in = static_cast<int64_t>(same);
            return place;
        }
        if (same > 0 && from + static_cast<int64_t>(at + same) == end) {
            place.cut_at = from + static_cast<int64_t>(at);
            return place;
        }
        if (same >= first_line) {
            place.in = static_cast<int64_t>(piece.rfind('\n', same - 1) + 1);
            return place;
        }
        size_t next = text.find('\n', at);
        at = next == std::string::npos ? text.size() : next + 1;
    }
    return place;
}
