#include "tools/query/query_scan.h"

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/diag.h"

namespace {

constexpr size_t prefetch_distance = 4096;

// The bars that end the fields of a line: offsets from its start.
struct line_bars {
    int count;
    size_t at[DSREADER_MAX_FIELDS];
};

// Where the '\n', '|' and NUL bytes lie among the 64 bytes at `p`, one bit
// each (bit i for p[i]).
struct byte_masks {
    uint64_t nl;
    uint64_t bar;
    uint64_t nul;
};

#ifdef __SSE2__
inline uint64_t mask16(__m128i v, __m128i c, int shift)
{
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))) << shift;
}

inline byte_masks masks_narrow(const char* p)
{
    const __m128i nl_v = _mm_set1_epi8('\n');
    const __m128i bar_v = _mm_set1_epi8('|');
    const __m128i nul_v = _mm_setzero_si128();
    byte_masks m{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        m.nl |= mask16(v, nl_v, 16 * i);
        m.bar |= mask16(v, bar_v, 16 * i);
        m.nul |= mask16(v, nul_v, 16 * i);
    }
    return m;
}
#else
inline byte_masks masks_narrow(const char* p)
{
    byte_masks m{0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        m.nl |= static_cast<uint64_t>(p[i] == '\n') << i;
        m.bar |= static_cast<uint64_t>(p[i] == '|') << i;
        m.nul |= static_cast<uint64_t>(p[i] == '\0') << i;
    }
    return m;
}
#endif

#ifdef __x86_64__
__attribute__((target("avx2"))) inline uint64_t mask32(__m256i lo, __m256i hi, __m256i c)
{
    auto low = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)));
    auto high = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)));
    return static_cast<uint64_t>(low) | static_cast<uint64_t>(high) << 32;
}

// The same on processors that have AVX2.
__attribute__((target("avx2"))) inline byte_masks masks_wide(const char* p)
{
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {mask32(lo, hi, _mm256_set1_epi8('\n')), mask32(lo, hi, _mm256_set1_epi8('|')),
            mask32(lo, hi, _mm256_setzero_si256())};
}
#endif

// The first `count` bars of a line that has at least that many before its
// end; the block's padding covers the loads past them.
inline void find_bars(const char* s, int count, line_bars& bars)
{
    bars.count = 0;
    for (size_t base = 0; bars.count < count; base += 16) {
        unsigned m = 0;
#ifdef __SSE2__
        m = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + base)), _mm_set1_epi8('|'))));
#else
        for (int i = 0; i < 16; ++i) {
            m |= static_cast<unsigned>(s[base + i] == '|') << i;
        }
#endif
        for (; m != 0 && bars.count < count; m &= m - 1) {
            bars.at[bars.count++] = base + static_cast<size_t>(__builtin_ctz(m));
        }
    }
}

// What the scan of one block leaves for its take: the block's passing lines
// in reading order, each ended by '\n', in a buffer of its own (the block's
// text may be a view of the file, which only the scan reads).
struct block_result {
    const char* text = nullptr;
    std::unique_ptr<char[]> out;
    size_t out_capacity = 0;
    size_t out_length = 0;
    const char* run = nullptr;  // forward: passing lines not copied yet, as they are in the text
    size_t run_length = 0;
    // Backward: each passing line, by its offset and length in the text, or
    // in `seen` for a line with a NUL (the part of it that is printed).
    struct line_ref {
        size_t at;
        size_t length;
        bool in_seen;
    };
    std::vector<line_ref> lines;
    std::string seen;
    int64_t matches = 0;
    bool too_many = false;  // a line with too many fields ends the run after this block's lines before it
    std::string first_field;
};

class query_block_job : public dsreader_scan_job {
public:
    query_block_job(query_options& opts, int field_count, int64_t& match_count)
        : opts_(opts), field_count_(field_count), match_count_(match_count),
          forward_(opts.direction == DSREADER_FORWARD)
    {
        // Only filters on fields a line of the tool's kind has can reject it.
        for (const field_filter& f : opts.filters) {
            if (f.index <= field_count) {
                filters_.push_back(&f);
                bars_needed_ = std::max(bars_needed_, f.index);
            }
        }
        counting_only_.store(opts.limit != -1 && opts.limit <= 0, std::memory_order_relaxed);
    }

    void start(size_t slots) override { results_.resize(slots); }

    void scan(size_t slot, const char* text, size_t size) override
    {
#ifdef __x86_64__
        if (wide_) {
            scan_wide(slot, text, size);
            return;
        }
#endif
        scan_lines<false>(slot, text, size);
    }

#ifdef __x86_64__
    __attribute__((target("avx2,popcnt"))) void scan_wide(size_t slot, const char* text, size_t size)
    {
        scan_lines<true>(slot, text, size);
    }
#endif

    template <bool Wide>
    __attribute__((always_inline)) inline void scan_lines(size_t slot, const char* text, size_t size)
    {
        block_result& r = results_[slot];
        r.text = text;
        r.lines.clear();
        r.seen.clear();
        r.run = nullptr;
        r.run_length = 0;
        r.out_length = 0;
        r.matches = 0;
        r.too_many = false;
        const bool printing = !counting_only_.load(std::memory_order_relaxed);
        if (printing && r.out_capacity < size + 1) {
            r.out.reset(new char[size + 1]);
            r.out_capacity = size + 1;
        }
        // One pass over the block, 64 bytes at a time: each line's bars are
        // counted from the bit masks as its '\n' comes by.
        const char* line = text;
        int bars = 0;     // of the current line, in the 64-byte steps before
        bool nul = false;
        for (size_t c = 0; c < size; c += 64) {
            // Ahead of the loads: a mapped file's pages are not fetched
            // from memory ahead by the processor beyond a page's end.
            __builtin_prefetch(text + c + prefetch_distance);
            byte_masks m;
#ifdef __x86_64__
            if constexpr (Wide) {
                m = masks_wide(text + c);
            } else {
                m = masks_narrow(text + c);
            }
#else
            m = masks_narrow(text + c);
#endif
            if (size - c < 64) {
                uint64_t inside = (uint64_t{1} << (size - c)) - 1;
                m.nl &= inside;
                m.bar &= inside;
                m.nul &= inside;
            }
            uint64_t from = ~uint64_t{0};  // the bits of the current line
            for (; m.nl != 0; m.nl &= m.nl - 1) {
                uint64_t before = (m.nl & (0 - m.nl)) - 1;
                uint64_t here = before & from;
                bars += __builtin_popcountll(m.bar & here);
                nul |= (m.nul & here) != 0;
                const char* end = text + c + static_cast<size_t>(__builtin_ctzll(m.nl));
                if (!take_line(r, line, end, bars, nul, printing)) {
                    line = nullptr;
                    break;
                }
                line = end + 1;
                bars = 0;
                nul = false;
                from = ~(before | (before + 1));
            }
            if (line == nullptr) {
                break;
            }
            bars += __builtin_popcountll(m.bar & from);
            nul |= (m.nul & from) != 0;
        }
        if (forward_) {
            flush_run(r);
        } else if (printing) {
            // Backward: the block's passing lines, last one first.
            char* out = r.out.get();
            for (auto it = r.lines.rbegin(); it != r.lines.rend(); ++it) {
                memcpy(out + r.out_length, (it->in_seen ? r.seen.data() : text) + it->at, it->length);
                r.out_length += it->length;
                out[r.out_length++] = '\n';
            }
        }
    }

    bool take(size_t slot) override
    {
        block_result& r = results_[slot];
        if (r.out_length != 0) {
            emit(r.out.get(), r.out_length, r.matches, match_count_);
        }
        match_count_ += r.matches;
        if (r.too_many) {
            first_field_ = r.first_field;
            return false;
        }
        return true;
    }

    // The first field of the line with too many fields that stopped the scan.
    const std::string& first_field() const { return first_field_; }

private:
    // One line of the block, from `s` to its '\n' at `end`, with `bars`
    // separators; false when it ends the block's lines.
    __attribute__((always_inline)) inline bool take_line(block_result& r, const char* s, const char* end, int bars,
                                                         bool nul, bool printing)
    {
        size_t length = static_cast<size_t>(end - s);
        if (nul) {
            return odd_line(r, s, length, printing);
        }
        if (bars >= DSREADER_MAX_FIELDS) {
            return too_many_fields(r, s, static_cast<size_t>(static_cast<const char*>(memchr(s, '|', length)) - s));
        }
        if (bars + 1 != field_count_) {
            return true;
        }
        size_t seen = length;
        if (seen != 0 && s[seen - 1] == '\r') {
            --seen;  // never a separator: the bars are all before it
        }
        if (!filters_.empty()) {
            line_bars at;
            find_bars(s, std::min(bars_needed_, bars), at);
            if (!passes(s, seen, at)) {
                return true;
            }
        }
        ++r.matches;
        if (printing) {
            keep(r, s, seen, length);
        }
        return true;
    }

    bool passes(const char* s, size_t seen, const line_bars& bars) const
    {
        for (const field_filter* f : filters_) {
            int i = f->index - 1;
            size_t from = i == 0 ? 0 : bars.at[i - 1] + 1;
            size_t to = i < bars.count ? bars.at[i] : seen;
            if (!filter_match_text(*f, s + from, to - from)) {
                return false;
            }
        }
        return true;
    }

    // A passing line for the output. Forward, a line that goes out as it is
    // (no '\r' dropped) joins the run of such lines before it in the text,
    // copied in one piece when the run ends.
    void keep(block_result& r, const char* s, size_t seen, size_t length) const
    {
        if (!forward_) {
            r.lines.push_back({static_cast<size_t>(s - r.text), seen, false});
            return;
        }
        if (seen == length) {
            if (r.run + r.run_length != s) {
                flush_run(r);
                r.run = s;
            }
            r.run_length += length + 1;
            return;
        }
        flush_run(r);
        copy_out(r, s, seen);
    }

    static void flush_run(block_result& r)
    {
        if (r.run_length != 0) {
            memcpy(r.out.get() + r.out_length, r.run, r.run_length);
            r.out_length += r.run_length;
        }
        r.run = nullptr;
        r.run_length = 0;
    }

    static void copy_out(block_result& r, const char* s, size_t seen)
    {
        memcpy(r.out.get() + r.out_length, s, seen);
        r.out_length += seen;
        r.out[r.out_length++] = '\n';
    }

    // A line of more fields than a line may have. Forward it ends the block's
    // lines; backward the lines before it in the file come after it, so the
    // block's last such line is the one met first, and only the lines after
    // it go out.
    bool too_many_fields(block_result& r, const char* s, size_t first_length)
    {
        r.too_many = true;
        r.first_field.assign(s, first_length);
        if (forward_) {
            flush_run(r);
            return false;
        }
        r.lines.clear();
        r.matches = 0;
        return true;
    }

    // A line with a NUL in it: what the reader's callers see of it ends at
    // the NUL, after one '\r' at its very end was dropped.
    bool odd_line(block_result& r, const char* s, size_t length, bool printing)
    {
        std::string line(s, length);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        line.resize(strlen(line.c_str()));
        line_bars bars;
        bars.count = 0;
        int total = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '|') {
                if (total < DSREADER_MAX_FIELDS) {
                    bars.at[bars.count++] = i;
                }
                ++total;
            }
        }
        if (total >= DSREADER_MAX_FIELDS) {
            return too_many_fields(r, line.c_str(), bars.at[0]);
        }
        if (total + 1 != field_count_ || !passes(line.c_str(), line.size(), bars)) {
            return true;
        }
        ++r.matches;
        if (printing) {
            if (forward_) {
                flush_run(r);
                copy_out(r, line.c_str(), line.size());
            } else {
                r.lines.push_back({r.seen.size(), line.size(), true});
                r.seen += line;
            }
        }
        return true;
    }

    // The output lines of a span, counted and paged like query_emit does
    // one line at a time; `before` is the match count before its first.
    void emit(const char* text, size_t length, int64_t lines, int64_t before)
    {
        int64_t skip = opts_.offset > before ? std::min(opts_.offset - before, lines) : 0;
        int64_t print = 0;
        if (opts_.limit == -1) {
            print = lines - skip;
        } else if (opts_.limit > 0) {
            print = std::min(opts_.limit, lines - skip);
            opts_.limit -= print;
            if (opts_.limit == 0) {
                counting_only_.store(true, std::memory_order_relaxed);
            }
        }
        if (print == 0) {
            return;
        }
        const char* from = text;
        const char* end = text + length;
        for (int64_t i = 0; i < skip; ++i) {
            from = static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(end - from))) + 1;
        }
        const char* to = end;
        if (skip + print < lines) {
            to = from;
            for (int64_t i = 0; i < print; ++i) {
                to = static_cast<const char*>(memchr(to, '\n', static_cast<size_t>(end - to))) + 1;
            }
        }
        file_error err;
        file_error_check(out_file_write(opts_.output, from, static_cast<size_t>(to - from), &err), err);
    }

    query_options& opts_;
    const int field_count_;
    int64_t& match_count_;
    const bool forward_;
    std::vector<const field_filter*> filters_;
    int bars_needed_ = 0;  // the bars that end the fields the filters test
    std::vector<block_result> results_;
#ifdef __x86_64__
    const bool wide_ = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif
    // Once nothing more can be printed, blocks are only counted.
    std::atomic<bool> counting_only_{false};
    std::string first_field_;
};

}  // namespace

bool query_scan_blocks(query_options& opts, dsreader* reader, int field_count, int64_t& match_count)
{
    static const unsigned threads = dsreader_scan_threads();
    query_block_job job(opts, field_count, match_count);
    int rc = dsreader_scan(reader, job, threads);
    if (rc == DSREADER_NOT_SCANNED) {
        return false;
    }
    if (rc == DSREADER_SCAN_STOPPED) {
        fatal(-1, "line '%.*s' has too many fields (more than %d)", static_cast<int>(job.first_field().size()),
              job.first_field().data(), DSREADER_MAX_FIELDS);
    }
    return true;
}
