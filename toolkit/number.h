// The one decimal parser for configuration values and command-line numbers:
// atoi's prefix rules (leading white space, optional sign, digits up to the
// first other byte; bad text reads as 0), but out-of-range values saturate
// instead of being undefined.
#pragma once

#include <cstddef>
#include <cstdint>

int64_t num_parse_i64(const char* text);
// The same over the `length` bytes at `text`, which need no NUL after them.
int64_t num_parse_i64_n(const char* text, size_t length);
int32_t num_parse_i32(const char* text);
