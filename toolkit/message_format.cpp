/*
 * Builds a message in a fixed buffer: the prefix, then fmt with each conversion expanded in turn,
 * its argument read from ap by the conversion letter and length letter. Strings and characters
 * pass through echo_byte, while numbers and pointers go through snprintf with the conversion
 * rebuilt. message_sink clamps every write to the buffer and records whether anything was cut. Cut
 * output ends in "...", no NUL is written, and the returned count is the only end marker.
 */
#include "toolkit/message_format.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "toolkit/echo_text.h"

namespace {

// Writes at buf from length up to size bytes; length never passes size, so size - length cannot
// wrap.
struct message_sink {
    char* buf;
    size_t size;
    size_t length = 0;
    bool cut = false;

    void put(const char* text, size_t n)
    {
        // With size 10, length 8 and n 5, two bytes are copied and cut is set.
        if (n > size - length) {
            n = size - length;
            cut = true;
        }
        memcpy(buf + length, text, n);
        length += n;
    }

    void put_escaped(const char* text, size_t n)
    {
        char form[3];
        // A form that does not fit is dropped whole, so an escape is never left half written, such
        // as "%1" without its ';'.
        for (size_t i = 0; i < n && !cut; ++i) {
            size_t k = echo_byte(static_cast<unsigned char>(text[i]), form);
            if (k > size - length) {
                cut = true;
                return;
            }
            put(form, k);
        }
    }

    // A number through snprintf with the conversion as written.
    template <typename T>
    void put_number(const char* format_spec, T value)
    {
        char number[128];
        int n = snprintf(number, sizeof number, format_spec, value);
        if (n > 0) {
            // snprintf returns the length it would have written; past 127 only the 127 bytes held
            // in number are copied.
            put(number, static_cast<size_t>(n) < sizeof number ? static_cast<size_t>(n) : sizeof number - 1);
        }
    }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

size_t message_format(char* buf, size_t size, const char* prefix, const char* fmt, va_list ap)
{
    message_sink out{buf, size};
    out.put(prefix, strlen(prefix));
    const char* p = fmt;
    // Once cut is set nothing more is parsed or written, so later arguments stay unread.
    while (*p != '\0' && !out.cut) {
        const char* pct = strchr(p, '%');
        if (pct == nullptr) {
            out.put(p, strlen(p));
            break;
        }
        out.put(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        if (*p == '%') {
            out.put("%", 1);
            ++p;
            continue;
        }
        // The conversion again, '*' replaced by its number, for snprintf.
        char format_spec[48] = "%";
        size_t format_spec_length = 1;
        // Flags are skipped in any number, but at most seven are kept in the spec.
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) {
            if (format_spec_length < 8) {
                format_spec[format_spec_length++] = *p;
            }
            ++p;
        }
        int width = -1;
        int precision = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            ++p;
        } else if (is_digit(*p)) {
            width = 0;
            while (is_digit(*p)) {
                // Growth stops once the value reaches 100000: "%1234567d" gives 1, 12, 123, 1234,
                // 12345, 123456, and then stays at 123456.
                width = width < 100000 ? width * 10 + (*p - '0') : width;
                ++p;
            }
        }
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (is_digit(*p)) {
                    precision = precision < 100000 ? precision * 10 + (*p - '0') : precision;
                    ++p;
                }
            }
        }
        if (width >= 0) {
            // The width is non-negative here, so it is at most ten digits; with seven flags, a
            // precision, two length letters and the conversion, the spec stays well under 48
            // bytes.
            format_spec_length += static_cast<size_t>(snprintf(format_spec + format_spec_length, 12, "%d", width));
        }
        if (precision >= 0) {
            format_spec_length += static_cast<size_t>(snprintf(format_spec + format_spec_length, 13, ".%d", precision));
        }
        const char* length_start = p;
        // At most two length letters are taken; a third stays and is read as the conversion.
        while (*p != '\0' && strchr("hlzjt", *p) != nullptr && p - length_start < 2) {
            ++p;
        }
        const size_t length_size = static_cast<size_t>(p - length_start);
        memcpy(format_spec + format_spec_length, length_start, length_size);
        format_spec_length += length_size;
        const char conversion = *p;
        format_spec[format_spec_length++] = conversion;
        format_spec[format_spec_length] = '\0';
        const char length = length_size == 0 ? ' ' : length_size == 2 && length_start[0] == 'l' ? 'q' : length_start[0];
        // hh and h come as int, like no length; ll reads 'q' here.
        switch (conversion) {
        case 's': {
            const char* text = va_arg(ap, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            // Width and flags are not applied to strings: each byte is escaped instead of padded.
            out.put_escaped(text, precision >= 0 ? static_cast<size_t>(precision) : strlen(text));
            break;
        }
        case 'c': {
            // A newline comes out as "%0:", since its low nibble 10 gives ':'.
            char c = static_cast<char>(va_arg(ap, int));
            out.put_escaped(&c, 1);
            break;
        }
        case 'd':
        case 'i':
            switch (length) {
            case 'l': out.put_number(format_spec, va_arg(ap, long)); break;
            case 'q': out.put_number(format_spec, va_arg(ap, long long)); break;
            case 'z': out.put_number(format_spec, va_arg(ap, ssize_t)); break;
            case 'j': out.put_number(format_spec, va_arg(ap, intmax_t)); break;
            case 't': out.put_number(format_spec, va_arg(ap, ptrdiff_t)); break;
            default: out.put_number(format_spec, va_arg(ap, int)); break;
            }
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            switch (length) {
            case 'l': out.put_number(format_spec, va_arg(ap, unsigned long)); break;
            case 'q': out.put_number(format_spec, va_arg(ap, unsigned long long)); break;
            case 'z': out.put_number(format_spec, va_arg(ap, size_t)); break;
            case 'j': out.put_number(format_spec, va_arg(ap, uintmax_t)); break;
            case 't': out.put_number(format_spec, va_arg(ap, ptrdiff_t)); break;
            default: out.put_number(format_spec, va_arg(ap, unsigned)); break;
            }
            break;
        case 'p':
            out.put_number(format_spec, va_arg(ap, void*));
            break;
        default:
            // Its argument cannot be taken safely: the rest stays as written.
            out.put(pct, strlen(pct));
            p = pct + strlen(pct);
            continue;
        }
        ++p;
    }
    // With size 10, bytes 7 to 9 become "..." and the full size is reported.
    if (out.cut && size >= 3) {
        memcpy(buf + size - 3, "...", 3);
        out.length = size;
    }
    return out.length;
}
