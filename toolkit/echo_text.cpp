/*
 * Each byte becomes one or three characters through echo_byte, and echo_text appends those forms
 * to a string reserved at the input's length.
 */
#include "toolkit/echo_text.h"

size_t echo_byte(unsigned char b, char out[3])
{
    if (b >= 0x20 && b < 0x7F && b != '%') {
        out[0] = static_cast<char>(b);
        return 1;
    }
    out[0] = '%';
    // 0x7F gives '7', then '?' from its low nibble 15, so it reads "%7?".
    out[1] = static_cast<char>(0x30 + (b >> 4));
    out[2] = static_cast<char>(0x30 + (b & 0x0F));
    return 3;
}

std::string echo_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char form[3];
    for (char c : text) {
        out.append(form, echo_byte(static_cast<unsigned char>(c), form));
    }
    return out;
}
