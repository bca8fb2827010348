// A diagnostic built whole in a caller's buffer, with every text argument
// ("%s", "%c": paths, keys, lines, values from a command line or a file)
// in echo_text's form, so that no message can drive the operator's
// terminal and each one can go out in a single write. The format's own
// text is kept as it is. No heap: it serves the out-of-memory path too.
#pragma once

#include <cstdarg>
#include <cstddef>

// Writes `prefix`, then `fmt` formatted with `ap`, into `buf` (at most
// `size` bytes, no NUL); returns the length. Conversions: flags, width and
// precision ('*' too) with d i u x X o p c s and the lengths hh h l ll z j
// t; a text too long for the buffer ends in "...". "%.*s" takes exactly
// that many bytes, NUL bytes included (a key or a line is no C string). A conversion outside
// these ends the formatting, the rest of the format copied as it is.
size_t message_format(char* buf, size_t size, const char* prefix, const char* fmt, va_list ap);
