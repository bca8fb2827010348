#include "toolkit/message_format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

std::string formatted(size_t room, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

std::string formatted(size_t room, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    size_t length = message_format(buf, room, "ERROR: ", fmt, ap);
    va_end(ap);
    return std::string(buf, length);
}

TEST(MessageFormat, TextArgumentsAreEscapedTheFormatIsNot)
{
    // Control bytes, DEL, bytes above it and '%' of a text argument take
    // echo_text's form; the format's own text ('\n' of trailshape's
    // messages) and numbers are kept.
    EXPECT_EQ(formatted(256, "fopen(%s) failed: %d", "a\x1b[2J%b\x7f\xc3", 2),
              "ERROR: fopen(a%1;[2J%25b%7?%<3) failed: 2");
    EXPECT_EQ(formatted(256, "node id in string '%s' is invalid\n", "0=x\ty"),
              "ERROR: node id in string '0=x%09y' is invalid\n");
    EXPECT_EQ(formatted(256, "%c|%5d|%-3u|%zu|%lld|%ld|%02x|%llu|%%", '\r', -42, 7u, size_t{9}, -1LL, 123456789L, 10,
                        18446744073709551615ULL),
              "ERROR: %0=|  -42|7  |9|-1|123456789|0a|18446744073709551615|%");
    // "%.*s": exactly that many bytes, a NUL among them.
    EXPECT_EQ(formatted(256, "'%.*s' after '%.*s'", 3, "a\0b", 1, "zz"), "ERROR: 'a%00b' after 'z'");
}

TEST(MessageFormat, ALongMessageIsCutVisibly)
{
    std::string path(100, 'p');
    EXPECT_EQ(formatted(30, "fopen(%s) failed: %d", path.c_str(), 2), "ERROR: fopen(" + std::string(14, 'p') + "...");
    EXPECT_EQ(formatted(16, "x%s", "\x1b\x1b\x1b\x1b"), "ERROR: x%1;%1...");
}

}  // namespace
