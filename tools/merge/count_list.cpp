/*
 * Holds a list of id=count pairs stored tail first: the last vector element is the head, the first
 * pair of the written text. Counts for the same id are merged with saturating addition. Lookups
 * scan back from the head until the list reaches index_threshold pairs; from then on, `find`
 * builds a hash index of positions, and `add_pair` keeps it current. `clear`, `assign` and
 * `release_spare` drop that index.
 */
#include "tools/merge/count_list.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "toolkit/text.h"

namespace {

// The toolkit parser's reading (leading white space, a sign, digits,
// saturating) of the text in [begin, end), without copying it out to end it.
// Values beyond the int32 range stay beyond it, which is all the caller's
// clamp needs.
int64_t parse_part(const char* begin, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e && ascii_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Digits after the value reaches 2^40 are ignored, so a long number never overflows int64 and
    // still clamps to the int32 limit.
    constexpr int64_t cap = int64_t{1} << 40;
    int64_t value = 0;
    for (; p < e && ascii_digit(*p); ++p) {
        if (value < cap) {
            value = value * 10 + (*p - '0');
        }
    }
    return negative ? -value : value;
}

int32_t clamp32(int64_t value)
{
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

}  // namespace

int64_t count_add_saturated(int64_t a, int64_t b)
{
    int64_t sum;
    // Overflow happens only when both operands share a sign, so the sign of b gives the direction.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

void append_decimal(std::string& out, int64_t value)
{
    // 24 bytes hold the 20 characters of the int64 minimum.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void count_list::clear()
{
    pairs_.clear();
    if (indexed_) {
        index_.clear();
        indexed_ = false;
    }
}

void count_list::release_spare()
{
    if (indexed_) {
        // Swapping with an empty map frees its buckets, which clear() would keep.
        std::unordered_map<int32_t, uint32_t>().swap(index_);
        indexed_ = false;
    }
    pairs_.shrink_to_fit();
}

void count_list::parse(const char* text, size_t len)
{
    clear();
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        while (p < end && *p == ' ') {
            ++p;
        }
        const char* item = p;
        while (p < end && *p != ' ') {
            ++p;
        }
        // Only trailing spaces were left.
        if (item == p) {
            break;
        }
        const auto* eq = static_cast<const char*>(memchr(item, '=', static_cast<size_t>(p - item)));
        // "5=" and "abc" are skipped, but "=5" is kept with id 0, since an empty part parses as 0.
        if (eq == nullptr || eq + 1 == p) {
            continue;  // not a pair: passed over without a word
        }
        pairs_.push_back({clamp32(parse_part(item, eq)), clamp32(parse_part(eq + 1, p))});
    }
    // Text order is reversed so that the first item read ends up last, at the head; append_written
    // walks from the end.
    std::reverse(pairs_.begin(), pairs_.end());
}

void count_list::assign(const count_list& other)
{
    // Without this, clear() would empty other.pairs_ before the copy.
    if (&other == this) {
        return;
    }
    clear();
    // The index is not copied; find rebuilds it when the size calls for it.
    pairs_ = other.pairs_;
}

void count_list::build_index()
{
    index_.clear();
    index_.reserve(pairs_.size() * 2);
    // Later positions are nearer the head and overwrite earlier ones.
    for (size_t pos = 0; pos < pairs_.size(); ++pos) {
        index_[pairs_[pos].id] = static_cast<uint32_t>(pos);
    }
    indexed_ = true;
}

count_pair* count_list::find(int32_t id)
{
    if (!indexed_ && pairs_.size() >= index_threshold) {
        build_index();
    }
    if (indexed_) {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : &pairs_[it->second];
    }
    // The scan starts at the head, so for a duplicate id from parse the pair nearest the head
    // wins, as in the index.
    for (size_t pos = pairs_.size(); pos-- > 0;) {
        if (pairs_[pos].id == id) {
            return &pairs_[pos];
        }
    }
    return nullptr;
}

void count_list::add_pair(const count_pair& pair)
{
    if (count_pair* same = find(pair.id)) {
        same->count = count_add_saturated(same->count, pair.count);
        return;
    }
    // A new id goes at the end, which makes it the head of the written list.
    pairs_.push_back(pair);
    if (indexed_) {
        index_[pair.id] = static_cast<uint32_t>(pairs_.size() - 1);
    }
}

void count_list::add(const count_list& from)
{
    for (size_t i = 0; i < from.size(); ++i) {
        add_pair(from.at(i));
    }
}

void count_list::add_tail_first(const count_list& from)
{
    // The storage is tail first already.
    for (const count_pair& pair : from.pairs_) {
        add_pair(pair);
    }
}

void count_list::append_written(std::string& out) const
{
    char sep = '|';
    // The first pair written is prefixed with '|' and the rest with a space; an empty list appends
    // nothing.
    for (size_t pos = pairs_.size(); pos-- > 0;) {
        out.push_back(sep);
        sep = ' ';
        append_decimal(out, pairs_[pos].id);
        out.push_back('=');
        append_decimal(out, clamp32(pairs_[pos].count));  // the range every reader parses
    }
}
