// Typed tests on single fields of a dataset line, parsed from the values of
// the query tools' --filter-dttm/-enum/-ip/-number/-string options:
// a 1-based field index, an operator character, an operand.
//
// The parsers never return failure: a bad value ends the process through the
// fatal reporter with exit code -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "toolkit/number.h"
#include "toolkit/text.h"

enum filter_type : int {
    FILTER_DTTM = 1,
    FILTER_ENUM = 2,
    FILTER_IP = 3,
    FILTER_NUMBER = 4,
    FILTER_STRING = 5,
};

// Operator codes shared by every filter type.
enum filter_op : int {
    FILTER_OP_EQ = 0,  // '='
    FILTER_OP_GT = 1,  // '>'
    FILTER_OP_LT = 2,  // '<'
    FILTER_OP_NE = 3,  // '!'
};

struct dttm_filter {
    int64_t exact = 0;
    int64_t low = 0;  // inclusive range, used when `range` is set
    int64_t high = 0;
    int op = FILTER_OP_EQ;
    bool range = false;  // its own flag, so that '>0' and '<0' mean what they say
};

struct enum_filter {
    std::vector<std::string> items;  // case-sensitive, possibly empty strings
    int op = FILTER_OP_EQ;
};

struct ip_filter {
    uint32_t address = 0;  // stored already masked
    uint32_t mask = 0;
    bool has_mask = false;  // an explicit mask of 00000000 matches every address
    int op = FILTER_OP_EQ;
};

struct number_filter {
    int64_t value = 0;
    int op = FILTER_OP_EQ;
};

enum string_mode : int {
    STRING_EXACT = 0,
    STRING_PREFIX = 1,
    STRING_SUFFIX = 2,
    STRING_CONTAINS = 3,
};

struct string_filter {
    std::string pattern;  // lower-cased once, here
    int mode = STRING_EXACT;
    int op = FILTER_OP_EQ;
};

// One parsed filter. Its type is the kind of data it holds: the variant is
// the one place the type is kept (filter_type_of reads it).
struct field_filter {
    int index = 0;  // 1-based field number, 1 to DSREADER_MAX_FIELDS
    std::variant<dttm_filter, enum_filter, ip_filter, number_filter, string_filter> data;
};

// The filters of a run, newest first: the one given last is tested first.
using filter_list = std::vector<field_filter>;

field_filter filter_dttm_parse(const char* value);
field_filter filter_enum_parse(const char* value);
field_filter filter_ip_parse(const char* value);
field_filter filter_number_parse(const char* value);
field_filter filter_string_parse(const char* value);

// Reads the field index at *cursor and moves the cursor past its digits.
int filter_parse_index(const char** cursor);

// Puts `filter` in front of the list.
void filter_push(filter_list& list, field_filter filter);

// FILTER_DTTM to FILTER_STRING, from the filter's data.
filter_type filter_type_of(const field_filter& filter);

// True when the field passes.
bool filter_dttm_match(const dttm_filter& filter, const char* field);
bool filter_enum_match(const enum_filter& filter, const char* field);
bool filter_ip_match(const ip_filter& filter, const char* field);
bool filter_number_match(const number_filter& filter, const char* field);
bool filter_string_match(const string_filter& filter, const char* field);

// The test of the filter's own type on one field.
bool filter_match(const field_filter& filter, const char* field);

// The same on a field given as its `length` bytes, none of them a NUL, with
// no NUL needed after them: a field found in a line that is not cut apart.
// Inline (below): a scan calls it for every line.
inline bool filter_match_text(const field_filter& filter, const char* field, size_t length);

namespace field_filter_detail {

// Eight hexadecimal digits, either case, first digit most significant.
inline bool hex8_value(const char* text, uint32_t* value)
{
    uint32_t result = 0;
    for (int i = 0; i < 8; ++i) {
        int digit = ascii_hex_value(static_cast<unsigned char>(text[i]));
        if (digit < 0) {
            return false;
        }
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    *value = result;
    return true;
}

inline bool compare(int op, int64_t v, int64_t operand)
{
    switch (op) {
    case FILTER_OP_GT: return v > operand;
    case FILTER_OP_LT: return v < operand;
    case FILTER_OP_NE: return v != operand;
    default: return v == operand;
    }
}

// The tests on a field of `n` bytes without a NUL among them.

inline bool dttm_text_match(const dttm_filter& filter, const char* field, size_t n)
{
    int64_t v = num_parse_i64_n(field, n);
    if (filter.range) {
        return filter.low <= v && v <= filter.high;
    }
    return compare(filter.op, v, filter.exact);
}

inline bool enum_text_match(const enum_filter& filter, const char* field, size_t n)
{
    bool found = false;
    for (const std::string& item : filter.items) {
        if (item.size() == n && memcmp(field, item.data(), n) == 0) {
            found = true;
            break;
        }
    }
    return filter.op == FILTER_OP_NE ? !found : found;
}

inline bool ip_text_match(const ip_filter& filter, const char* field, size_t n)
{
    // A field that is not exactly eight hexadecimal digits is no address: it
    // fails under '=' and '!' alike.
    uint32_t value = 0;
    if (n != 8 || !hex8_value(field, &value)) {
        return false;
    }
    if (filter.has_mask) {
        value &= filter.mask;
    }
    bool equal = value == filter.address;
    return filter.op == FILTER_OP_NE ? !equal : equal;
}

inline bool number_text_match(const number_filter& filter, const char* field, size_t n)
{
    return compare(filter.op, num_parse_i64_n(field, n), filter.value);
}

inline bool string_text_match(const string_filter& filter, const char* field, size_t n)
{
    const char* pattern = filter.pattern.data();
    size_t length = filter.pattern.size();
    bool hit = false;
    switch (filter.mode) {
    case STRING_EXACT:
        hit = n == length && ascii_lower_equal(field, pattern, length);
        break;
    case STRING_PREFIX:
        hit = n >= length && ascii_lower_equal(field, pattern, length);
        break;
    case STRING_SUFFIX:
        hit = n >= length && ascii_lower_equal(field + (n - length), pattern, length);
        break;
    case STRING_CONTAINS:
        // The pattern is never empty here; its first byte is looked for
        // with memchr in both cases before the whole pattern is compared.
        if (length != 0 && n >= length) {
            const auto first = static_cast<unsigned char>(pattern[0]);
            const int upper = first >= 'a' && first <= 'z' ? first - ('a' - 'A') : -1;
            for (size_t i = 0; i + length <= n; ++i) {
                auto c = static_cast<unsigned char>(field[i]);
                if ((c == first || c == upper) && ascii_lower_equal(field + i, pattern, length)) {
                    hit = true;
                    break;
                }
            }
        }
        break;
    default:
        break;
    }
    return filter.op == FILTER_OP_NE ? !hit : hit;
}

}  // namespace field_filter_detail

inline bool filter_match_text(const field_filter& filter, const char* field, size_t length)
{
    using namespace field_filter_detail;
    switch (filter.data.index()) {
    case 0: return dttm_text_match(*std::get_if<dttm_filter>(&filter.data), field, length);
    case 1: return enum_text_match(*std::get_if<enum_filter>(&filter.data), field, length);
    case 2: return ip_text_match(*std::get_if<ip_filter>(&filter.data), field, length);
    case 3: return number_text_match(*std::get_if<number_filter>(&filter.data), field, length);
    default: return string_text_match(*std::get_if<string_filter>(&filter.data), field, length);
    }
}
