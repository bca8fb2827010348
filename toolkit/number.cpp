#include "toolkit/number.h"

#include <limits>

#include "toolkit/text.h"

namespace {

// atoi's rules over the bytes that `at` gives by index; `at` gives 0 at the
// end of the text, which no rule takes for a digit, a sign or a blank.
template <typename At>
int64_t parse_i64(At at)
{
    size_t i = 0;
    while (ascii_space(at(i))) {
        ++i;
    }
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') {
        negative = (at(i) == '-');
        ++i;
    }
    // Up to 18 digits cannot leave the range: the common case needs no
    // saturation test per digit.
    {
        int64_t quick = 0;
        for (size_t n = 0; n < 18; ++n) {
            unsigned digit = static_cast<unsigned>(at(i + n)) - '0';
            if (digit > 9) {
                return negative ? -quick : quick;
            }
            quick = quick * 10 + digit;
        }
        if (!ascii_digit(at(i + 18))) {
            return negative ? -quick : quick;
        }
    }
    // Accumulate as a negative number so INT64_MIN is reachable.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    for (; ascii_digit(at(i)); ++i) {
        int digit = at(i) - '0';
        if (saturated) {
            continue;
        }
        if (value < (lowest + digit) / 10) {
            saturated = true;
            value = lowest;
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    if (value == lowest) {
        return std::numeric_limits<int64_t>::max();
    }
    return -value;
}

}  // namespace

int64_t num_parse_i64(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    return parse_i64([p](size_t i) { return p[i]; });
}

int64_t num_parse_i64_n(const char* text, size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    return parse_i64([p, length](size_t i) { return i < length ? p[i] : static_cast<unsigned char>(0); });
}

int32_t num_parse_i32(const char* text)
{
    int64_t value = num_parse_i64(text);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}
