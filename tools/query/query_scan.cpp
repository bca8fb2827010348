#include "tools/query/query_scan.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/diag.h"
#include "toolkit/echo_text.h"

namespace {

// A line as the walk finds it: its end (the '\n'), the positions of its
// first separators (offsets from its start), how many there are in all, and
// whether a NUL lies in it.
struct line_shape {
    const char* end;
    int bars;
    bool nul;
    size_t bar[DSREADER_MAX_FIELDS];
};

// One pass over the line starting at `s`, sixteen bytes at a time; the line
// ends with a '\n' inside the block, and the block's padding covers the
// last load.
inline void walk_line(const char* s, line_shape& shape)
{
    shape.bars = 0;
    shape.nul = false;
    const char* p = s;
#ifdef __SSE2__
    const __m128i nl_v = _mm_set1_epi8('\n');
    const __m128i bar_v = _mm_set1_epi8('|');
    const __m128i nul_v = _mm_setzero_si128();
    for (;;) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl_v)));
        auto bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar_v)));
        auto nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nul_v)));
        if (nl != 0) {
            unsigned before = (nl & (0U - nl)) - 1;
            bars &= before;
            nuls &= before;
        }
        shape.nul |= nuls != 0;
        for (; bars != 0; bars &= bars - 1) {
            if (shape.bars < DSREADER_MAX_FIELDS) {
                shape.bar[shape.bars] = static_cast<size_t>(p - s) + static_cast<size_t>(__builtin_ctz(bars));
            }
            ++shape.bars;
        }
        if (nl != 0) {
            shape.end = p + __builtin_ctz(nl);
            return;
        }
        p += 16;
    }
#else
    for (; *p != '\n'; ++p) {
        if (*p == '|') {
            if (shape.bars < DSREADER_MAX_FIELDS) {
                shape.bar[shape.bars] = static_cast<size_t>(p - s);
            }
            ++shape.bars;
        } else if (*p == '\0') {
            shape.nul = true;
        }
    }
    shape.end = p;
#endif
}

// A run of output lines: in the block's text (lines that go out as they
// are, '\n' and all) or in the block's own output buffer.
struct out_span {
    bool in_text;
    size_t offset;
    size_t length;
    int64_t lines;
};

// What the scan of one block leaves for its take.
struct block_result {
    const char* text = nullptr;
    std::unique_ptr<char[]> out;
    size_t out_capacity = 0;
    size_t out_length = 0;
    std::vector<out_span> spans;
    std::vector<std::pair<size_t, size_t>> lines;  // backward: offset and length of each passing line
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
            }
        }
        counting_only_.store(opts.limit != -1 && opts.limit <= 0, std::memory_order_relaxed);
    }

    void start(size_t slots) override { results_.resize(slots); }

    void scan(size_t slot, char* text, size_t size) override
    {
        block_result& r = results_[slot];
        r.text = text;
        r.spans.clear();
        r.lines.clear();
        r.out_length = 0;
        r.matches = 0;
        r.too_many = false;
        const bool printing = !counting_only_.load(std::memory_order_relaxed);
        if (printing && r.out_capacity < size + 1) {
            r.out.reset(new char[size + 1]);
            r.out_capacity = size + 1;
        }
        const char* end = text + size;
        line_shape shape;
        for (const char* s = text; s < end; s = shape.end + 1) {
            walk_line(s, shape);
            size_t length = static_cast<size_t>(shape.end - s);
            if (shape.nul) {
                if (!odd_line(r, s, length, printing)) {
                    break;
                }
                continue;
            }
            size_t seen = length;
            if (seen != 0 && s[seen - 1] == '\r') {
                --seen;  // never a separator: the bars are all before it
            }
            if (shape.bars >= DSREADER_MAX_FIELDS) {
                if (!too_many_fields(r, s, shape.bar[0])) {
                    break;
                }
                continue;
            }
            if (shape.bars + 1 != field_count_ || !passes(s, seen, shape)) {
                continue;
            }
            ++r.matches;
            if (printing) {
                keep(r, s, seen, length);
            }
        }
        if (!forward_ && printing) {
            // Backward: the block's passing lines, last one first.
            char* out = r.out.get();
            for (auto it = r.lines.rbegin(); it != r.lines.rend(); ++it) {
                memcpy(out + r.out_length, text + it->first, it->second);
                r.out_length += it->second;
                out[r.out_length++] = '\n';
            }
            if (!r.lines.empty()) {
                r.spans.push_back({false, 0, r.out_length, static_cast<int64_t>(r.lines.size())});
            }
        }
    }

    bool take(size_t slot) override
    {
        block_result& r = results_[slot];
        int64_t before = match_count_;
        for (const out_span& span : r.spans) {
            const char* base = span.in_text ? r.text : r.out.get();
            emit(base + span.offset, span.length, span.lines, before);
            before += span.lines;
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
    bool passes(const char* s, size_t seen, const line_shape& shape) const
    {
        for (const field_filter* f : filters_) {
            int i = f->index - 1;
            size_t from = i == 0 ? 0 : shape.bar[i - 1] + 1;
            size_t to = i < shape.bars ? shape.bar[i] : seen;
            if (!filter_match_text(*f, s + from, to - from)) {
                return false;
            }
        }
        return true;
    }

    // A passing line for the output. Forward, a line that goes out as it is
    // (no '\r' dropped) joins the run of such lines before it in the text.
    void keep(block_result& r, const char* s, size_t seen, size_t length) const
    {
        size_t at = static_cast<size_t>(s - r.text);
        if (!forward_) {
            r.lines.emplace_back(at, seen);
            return;
        }
        if (seen == length) {
            if (!r.spans.empty() && r.spans.back().in_text &&
                r.spans.back().offset + r.spans.back().length == at) {
                r.spans.back().length += length + 1;
                ++r.spans.back().lines;
            } else {
                r.spans.push_back({true, at, length + 1, 1});
            }
            return;
        }
        copy_out(r, s, seen);
    }

    void copy_out(block_result& r, const char* s, size_t seen) const
    {
        size_t at = r.out_length;
        memcpy(r.out.get() + at, s, seen);
        r.out[at + seen] = '\n';
        r.out_length += seen + 1;
        if (!r.spans.empty() && !r.spans.back().in_text && r.spans.back().offset + r.spans.back().length == at) {
            r.spans.back().length += seen + 1;
            ++r.spans.back().lines;
        } else {
            r.spans.push_back({false, at, seen + 1, 1});
        }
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
        line_shape shape;
        shape.bars = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '|') {
                if (shape.bars < DSREADER_MAX_FIELDS) {
                    shape.bar[shape.bars] = i;
                }
                ++shape.bars;
            }
        }
        if (shape.bars >= DSREADER_MAX_FIELDS) {
            return too_many_fields(r, line.c_str(), shape.bar[0]);
        }
        if (shape.bars + 1 != field_count_ || !passes(line.c_str(), line.size(), shape)) {
            return true;
        }
        ++r.matches;
        if (printing) {
            if (forward_) {
                copy_out(r, line.c_str(), line.size());
            } else {
                // The text is the block's, which may be changed: the line as
                // seen is put where it was, cut at the NUL.
                char* at = const_cast<char*>(s);
                memcpy(at, line.data(), line.size());
                r.lines.emplace_back(static_cast<size_t>(s - r.text), line.size());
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
    std::vector<block_result> results_;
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
        fatal(-1, "line '%s' has too many fields (more than %d)", echo_text(job.first_field()).c_str(),
              DSREADER_MAX_FIELDS);
    }
    return true;
}
