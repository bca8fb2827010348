#include "tools/sort/row_table.h"

#include <sys/stat.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tools/sort/parallel_tasks.h"
#include "toolkit/alloc.h"
#include "toolkit/diag.h"
#include "toolkit/dsreader.h"
#include "toolkit/fd_io.h"
#include "toolkit/text.h"

namespace {

constexpr size_t spare_bytes = 16;                    // behind the data: whole 16-byte loads near its end
constexpr size_t parallel_read_from = size_t{32} << 20;  // smaller files are read in one go
constexpr size_t read_chunk = size_t{64} << 20;          // reads after the size first seen
constexpr size_t piece_lines = 16384;                 // lines gathered per output piece

[[noreturn]] void read_failed(const char* path, int err)
{
    fatal(fatal_code(err), "read(%s) failed: %d", path, err);
}

// The reader's message for a line with too many fields, which shows the
// line's first field.
[[noreturn]] void too_many_fields(const char* line)
{
    size_t first = strcspn(line, "|");  // there is a '|' before any NUL
    fatal(-1, "line '%.*s' has too many fields (more than %d)", static_cast<int>(first), line, DSREADER_MAX_FIELDS);
}

// The key of a field: atoi's reading (leading white space, a sign, digits)
// of the text from `p`, never past `end`, clamped to the int32 range the
// way the toolkit's number parser clamps.
int32_t key_of_field(const char* p, const char* end)
{
    const auto* q = reinterpret_cast<const unsigned char*>(p);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (q < e && ascii_space(*q)) {
        ++q;
    }
    bool negative = false;
    if (q < e && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    constexpr int64_t cap = int64_t{1} << 32;  // beyond either end of int32
    int64_t value = 0;
    for (; q < e && ascii_digit(*q); ++q) {
        if (value < cap) {
            value = value * 10 + (*q - '0');
        }
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

uint64_t biased(int32_t key)
{
    return static_cast<uint32_t>(key) ^ 0x80000000u;
}

void make_entry(uint64_t& entry, int32_t key, size_t offset)
{
    entry = (biased(key) << 32) | offset;
}
void make_entry(row_table::wide_entry& entry, int32_t key, size_t offset)
{
    entry = row_table::wide_entry{biased(key), offset};
}
size_t offset_of(uint64_t entry)
{
    return static_cast<size_t>(entry & 0xffffffffu);
}
size_t offset_of(const row_table::wide_entry& entry)
{
    return static_cast<size_t>(entry.offset);
}

// Where the lines of one part of the dataset start and end: a part begins
// at a line's first byte.
struct part {
    size_t begin;
    size_t end;
    size_t lines = 0;
    size_t first_entry = 0;
    size_t bad_line = SIZE_MAX;  // offset of the first line with too many fields
};

// The 16 bytes at `p` that are '\n', '|' or NUL, as bits.
#ifdef __SSE2__
unsigned marks_at(const char* p)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('|'))),
                                _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#else
unsigned marks_at(const char* p)
{
    unsigned bits = 0;
    for (int i = 0; i < 16; ++i) {
        bits |= static_cast<unsigned>(p[i] == '\n' || p[i] == '|' || p[i] == '\0') << i;
    }
    return bits;
}
#endif

// The '\n' in [p, p + length).
size_t count_line_feeds(const char* p, size_t length)
{
    size_t count = 0;
    size_t i = 0;
#ifdef __SSE2__
    const __m128i nl = _mm_set1_epi8('\n');
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        count += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
    }
#endif
    for (; i < length; ++i) {
        count += p[i] == '\n';
    }
    return count;
}

// The end of the line that starts at `p`: its '\n', or `end`. The data may
// be read up to 16 bytes past `end`.
const char* line_end(const char* p, const char* end)
{
#ifdef __SSE2__
    const __m128i nl = _mm_set1_epi8('\n');
    for (; p < end; p += 16) {
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl)));
        if (bits != 0) {
            const char* at = p + __builtin_ctz(bits);
            return at < end ? at : end;
        }
    }
    return end;
#else
    const void* nl = memchr(p, '\n', static_cast<size_t>(end - p));
    return nl != nullptr ? static_cast<const char*>(nl) : end;
#endif
}

// Walks the lines of [begin, end), calling line(start, end_of_text) for
// each with the number of its fields and where its field `field_index`
// starts (nullptr when it has fewer fields). Stops at the first line with
// more fields than the reader allows and returns its offset, else SIZE_MAX.
// The data may be read up to 16 bytes past `end`.
template <typename Line>
size_t walk_lines(const char* data, size_t begin, size_t end, int field_index, Line line)
{
    const char* p = data + begin;
    const char* stop = data + end;
    const char* start = p;          // the current line
    int fields = 1;
    bool cut_off = false;           // a NUL seen: no more fields in this line
    const char* wanted = field_index == 0 ? start : nullptr;
    for (const char* chunk = p; chunk < stop; chunk += 16) {
        unsigned bits = marks_at(chunk);
        size_t left = static_cast<size_t>(stop - chunk);
        if (left < 16) {
            bits &= (1u << left) - 1;
        }
        for (; bits != 0; bits &= bits - 1) {
            const char* at = chunk + __builtin_ctz(bits);
            char c = *at;
            if (c == '\n') {
                line(start, at, wanted);
                start = at + 1;
                fields = 1;
                cut_off = false;
                wanted = field_index == 0 ? start : nullptr;
            } else if (cut_off) {
                continue;
            } else if (c == '|') {
                if (fields == DSREADER_MAX_FIELDS) {
                    return static_cast<size_t>(start - data);
                }
                ++fields;
                if (fields == field_index + 1) {
                    wanted = at + 1;
                }
            } else {
                cut_off = true;
            }
        }
    }
    if (start < stop) {  // the last line, without '\n'
        line(start, stop, wanted);
    }
    return SIZE_MAX;
}

}  // namespace

void row_table::free_data::operator()(char* p) const
{
    xfree(p);
}

void row_table::load(dsreader& reader, int field_index)
{
    const char* path = reader.path;
    int fd = reader.descriptor;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t expected = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // Pages are touched by the reads themselves, not zero-filled first.
    size_t capacity = expected + read_chunk;
    data_.reset(static_cast<char*>(xalloc(capacity + spare_bytes, 0)));
    size_t have = 0;
    int failure = 0;
    if (expected >= parallel_read_from) {
        // The copy out of the page cache, split over the processors.
        size_t parts = workers_;
        std::vector<size_t> got(parts, 0);
        std::vector<int> errors(parts, 0);
        size_t step = (expected + parts - 1) / parts;
        run_tasks(parts, [&](size_t i) {
            size_t from = std::min(expected, i * step);
            size_t to = std::min(expected, from + step);
            errors[i] = fd_read_at(fd, data_.get() + from, to - from, static_cast<int64_t>(from), &got[i], path,
                                   nullptr);
        });
        // What was read without a gap from the start is the dataset so far;
        // a file cut shorter meanwhile ends there.
        for (size_t i = 0; i < parts; ++i) {
            size_t from = std::min(expected, i * step);
            size_t to = std::min(expected, from + step);
            have = from + got[i];
            if (errors[i] != 0) {
                failure = errors[i];
                break;
            }
            if (have < to) {
                break;
            }
        }
    }
    // The rest (all of a small file, or what was added since), in file order.
    while (failure == 0) {
        if (capacity - have < read_chunk) {
            capacity += read_chunk;
            data_.reset(static_cast<char*>(xrealloc(data_.release(), capacity + spare_bytes)));
        }
        size_t want = capacity - have;
        size_t got = 0;
        failure = regular ? fd_read_at(fd, data_.get() + have, want, static_cast<int64_t>(have), &got, path, nullptr)
                          : fd_read_all(fd, data_.get() + have, want, &got, path, nullptr);
        have += got;
        if (failure == 0 && got < want) {
            break;
        }
    }
    size_ = have;
    memset(data_.get() + size_, 0, spare_bytes);
    if (failure != 0) {
        // The reader would have stopped at a bad line before the failed read.
        size_t bad = walk_lines(data_.get(), 0, size_, field_index, [](const char*, const char*, const char*) {});
        if (bad != SIZE_MAX) {
            too_many_fields(data_.get() + bad);
        }
        read_failed(path, failure);
    }
    if (size_ <= UINT32_MAX) {
        scan(narrow_, field_index);
    } else {
        scan(wide_, field_index);
    }
}

template <typename Entry>
void row_table::scan(std::vector<Entry>& entries, int field_index)
{
    // Parts of about equal size, each starting after a '\n'.
    size_t count = size_ >= (size_t{1} << 20) ? workers_ : 1;
    std::vector<part> parts;
    size_t begin = 0;
    for (size_t i = 1; i <= count && begin < size_; ++i) {
        size_t end = size_ * i / count;
        if (i < count) {
            end = std::max(end, begin);
            const void* nl = memchr(data_.get() + end, '\n', size_ - end);
            end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data_.get()) + 1 : size_;
        } else {
            end = size_;
        }
        parts.push_back(part{begin, end});
        begin = end;
    }
    const char* data = data_.get();
    run_tasks(parts.size(), [&](size_t i) {
        part& p = parts[i];
        p.lines = count_line_feeds(data + p.begin, p.end - p.begin);
        if (p.end == size_ && p.end > p.begin && data[p.end - 1] != '\n') {
            ++p.lines;  // the last line, without '\n'
        }
    });
    size_t total = 0;
    for (part& p : parts) {
        p.first_entry = total;
        total += p.lines;
    }
    entries.clear();
    entries.shrink_to_fit();
    entries.resize(total);
    run_tasks(parts.size(), [&](size_t i) {
        part& p = parts[i];
        Entry* out = entries.data() + p.first_entry;
        p.bad_line = walk_lines(data, p.begin, p.end, field_index, [&](const char* start, const char* end, const char* wanted) {
            int32_t key = wanted != nullptr ? key_of_field(wanted, end) : 0;
            make_entry(*out++, key, static_cast<size_t>(start - data));
        });
    });
    for (const part& p : parts) {
        if (p.bad_line != SIZE_MAX) {
            too_many_fields(data + p.bad_line);
        }
    }
}

template <typename Entry>
void row_table::sort_entries(std::vector<Entry>& entries)
{
    size_t n = entries.size();
    size_t runs = n >= (size_t{1} << 16) ? workers_ : 1;
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= runs; ++i) {
        bounds.push_back(n * i / runs);
    }
    run_tasks(runs, [&](size_t i) { std::sort(entries.begin() + bounds[i], entries.begin() + bounds[i + 1]); });
    if (runs == 1) {
        return;
    }
    // Neighbouring runs merged in pairs, each round on several threads.
    std::vector<Entry> other(n);
    std::vector<Entry>* from = &entries;
    std::vector<Entry>* to = &other;
    while (bounds.size() > 2) {
        size_t pairs = (bounds.size() - 1 + 1) / 2;
        run_tasks(pairs, [&](size_t k) {
            size_t lo = bounds[2 * k];
            size_t mid = bounds[std::min(2 * k + 1, bounds.size() - 1)];
            size_t hi = bounds[std::min(2 * k + 2, bounds.size() - 1)];
            std::merge(from->begin() + lo, from->begin() + mid, from->begin() + mid, from->begin() + hi,
                       to->begin() + lo);
        });
        std::vector<size_t> merged;
        for (size_t i = 0; i < bounds.size(); i += 2) {
            merged.push_back(bounds[i]);
        }
        if (merged.back() != n) {
            merged.push_back(n);
        }
        bounds.swap(merged);
        std::swap(from, to);
    }
    if (from != &entries) {
        entries.swap(other);
    }
}

void row_table::sort_ascending()
{
    if (wide_.empty()) {
        sort_entries(narrow_);
    } else {
        sort_entries(wide_);
    }
}

template <typename Entry>
int row_table::write_entries(const std::vector<Entry>& entries, out_file& output, bool descending,
                             file_error* err) const
{
    size_t n = entries.size();
    size_t pieces = (n + piece_lines - 1) / piece_lines;
    const char* data = data_.get();
    const char* data_end = data + size_;
    auto make = [&](size_t i, std::vector<char>& out) {
        size_t first = i * piece_lines;
        size_t last = std::min(n, first + piece_lines);
        // The lines lie anywhere in the dataset: ask for the ones a few
        // places ahead while this one is copied.
        constexpr size_t ahead = 16;
        auto at = [&](size_t k) { return data + offset_of(entries[descending ? n - 1 - k : k]); };
        for (size_t k = first; k < std::min(last, first + ahead); ++k) {
            __builtin_prefetch(at(k));
        }
        for (size_t k = first; k < last; ++k) {
            if (k + ahead < last) {
                __builtin_prefetch(at(k + ahead));
            }
            const char* start = at(k);
            const char* end = line_end(start, data_end);
            if (end > start && end[-1] == '\r') {
                --end;
            }
            out.insert(out.end(), start, end);
            out.push_back('\n');
        }
    };
    auto use = [&](size_t, std::vector<char>& out) { return out_file_write(output, out.data(), out.size(), err); };
    unsigned threads = pieces > 1 ? workers_ : 0;
    return ordered_pieces(pieces, threads, static_cast<size_t>(workers_) + 2, make, use);
}

int row_table::write(out_file& output, bool descending, file_error* err) const
{
    return wide_.empty() ? write_entries(narrow_, output, descending, err)
                         : write_entries(wide_, output, descending, err);
}
