// The query frame's scan of one whole log: the log's lines are walked a
// block at a time (dsreader_scan), on as many threads as the machine gives,
// without cutting them apart: each line's end and separators are found in
// one pass, only the fields a filter names are looked at, and the lines
// that pass are gathered per block and written in reading order with the
// frame's paging. What is printed and counted, and every message, is what
// the frame's line-by-line reading gives.
#pragma once

#include <cstdint>

#include "tools/query/query_frame.h"

// Scans the reader's file; false when it cannot be scanned so (no regular
// file), nothing read then. True: the file's lines went through, except,
// read forward, the last one without '\n' and what was appended meanwhile,
// which dsreader_next gives.
bool query_scan_blocks(query_options& opts, dsreader* reader, int field_count, int64_t& match_count);
