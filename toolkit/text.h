// In-place trimming and comparisons that lower-case only the left operand.
// Lower-casing is ASCII only ('A'-'Z'); bytes compare as unsigned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

void str_trim(char* s);
int str_lower_cmp(const char* a, const char* b);
int str_lower_ncmp(const char* a, const char* b, size_t n);
const char* str_lower_find(const char* s, const char* p, int n);

// ASCII-only helpers taking any char value safely.
constexpr unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int ascii_hex_value(unsigned char c)
{
    if (ascii_digit(c)) return c - '0';
    unsigned char lower = ascii_lower(c);
    return (lower >= 'a' && lower <= 'f') ? lower - 'a' + 10 : -1;
}

// Eight bytes lower-cased at once, ASCII only: bytes of 0x80 and above stay.
constexpr uint64_t ascii_lower8(uint64_t x)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    uint64_t low7 = x & (0x7f * ones);
    uint64_t from_a = low7 + (0x80 - 'A') * ones;      // high bit: at least 'A'
    uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;  // high bit: past 'Z'
    uint64_t upper = from_a & ~past_z & ~x & (0x80 * ones);
    return x | (upper >> 2);
}

// True when the `n` bytes at `text`, lower-cased, are the `n` bytes at
// `lower` (already lower case). Neither needs a NUL.
inline bool ascii_lower_equal(const char* text, const char* lower, size_t n)
{
    if (n >= 8) {
        uint64_t a = 0;
        uint64_t b = 0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            memcpy(&a, text + i, 8);
            memcpy(&b, lower + i, 8);
            if (ascii_lower8(a) != b) {
                return false;
            }
        }
        if (i == n) {
            return true;
        }
        memcpy(&a, text + n - 8, 8);  // the last eight, some compared again
        memcpy(&b, lower + n - 8, 8);
        return ascii_lower8(a) == b;
    }
    for (size_t i = 0; i < n; ++i) {
        if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) {
            return false;
        }
    }
    return true;
}
