// The configuration file and the key:value words of `method` / `alert` entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "toolkit/strlist.h"

struct conf_option {
    char* key;    // file list: lower-cased and trimmed; entry list: as written
    char* value;  // file list: trimmed; entry list: as written (may be empty)
    conf_option* next;
    int32_t line;  // the configuration file's line it came from (an entry's words: the entry's); 0 when not known
};

conf_option* conf_load(const char* path);
char* conf_read_line(FILE* stream);
conf_option* conf_parse_line(const char* line);
conf_option* conf_option_new();
conf_option* conf_find(conf_option* list, const char* name);
void conf_free(conf_option* list);
// The key:value words of an entry value. With `entry_key` ("method",
// "alert") every word that is not key:value is warned about as it is dropped.
// Each option keeps `line`.
conf_option* opts_parse(const char* value, const char* entry_key = nullptr, int32_t line = 0);

// A configuration mistake the collector goes on with: "*** WARN ***
// configuration line N: " and the message (without a line when not known).
void conf_warn(const conf_option* opt, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The option's value as a number, as num_parse_i64 reads it; text that is
// no number, or has more after it, is warned about ("'55l4' is not a
// number: read as 55").
int64_t conf_number(const conf_option* opt);
// The same as num_parse_i32 reads it (saturated).
int32_t conf_number_i32(const conf_option* opt);
strlist* strlist_read_file(const char* path);

// Owns a list for the length of a scope.
struct conf_deleter {
    void operator()(conf_option* list) const { conf_free(list); }
};
using conf_ptr = std::unique_ptr<conf_option, conf_deleter>;
