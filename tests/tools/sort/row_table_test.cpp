#include "tools/sort/row_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "toolkit/dsreader.h"
#include "toolkit/number.h"

namespace {

// The order rowsift has always given, line by line through the reader:
// ascending stable, descending its exact reverse.
std::string model_sort(const std::string& path, int field_index, bool descending)
{
    struct row {
        int32_t key;
        std::string line;
    };
    std::vector<row> rows;
    dsreader_ptr reader(dsreader_open(path.c_str(), DSREADER_FORWARD));
    while (dsreader_next(reader.get()) == 0) {
        int32_t key = reader->field_count > field_index ? num_parse_i32(reader->fields[field_index]) : 0;
        dsreader_rejoin(reader.get(), '|');
        rows.push_back(row{key, std::string(reader->line_start, reader->line_length)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.key < b.key; });
    if (descending) {
        std::reverse(rows.begin(), rows.end());
    }
    std::string out;
    for (const row& r : rows) {
        out += r.line + "\n";
    }
    return out;
}

std::string table_sort(const std::string& path, int field_index, bool descending, unsigned workers,
                        const std::string& out_path)
{
    row_table rows(workers);
    {
        dsreader_ptr reader(dsreader_open(path.c_str(), DSREADER_FORWARD));
        rows.load(*reader, field_index);
    }
    rows.sort_ascending();
    out_file out;
    file_error err;
    EXPECT_EQ(out_file_open(out, out_path.c_str(), OUT_FILE_REPLACE, &err), 0);
    EXPECT_EQ(out_file_start(out, &err), 0);
    EXPECT_EQ(rows.write(out, descending, &err), 0);
    EXPECT_EQ(out_file_close(out, &err), 0);
    return read_file(out_path);
}

// A field that tests the key's reading: signs, blanks, overflow, text,
// many equal keys, and the line end right after it.
std::string random_field(std::mt19937& rng)
{
    static const char* const odd[] = {"",  " 7",   "\t-3x", "+12",         "-",           "99999999999999999999",
                                      "-2147483649", "2147483648", " \v\f", "12abc", "abc", "-0", " + 5"};
    switch (rng() % 4) {
    case 0:
        return odd[rng() % (sizeof odd / sizeof odd[0])];
    case 1:
        return std::to_string(static_cast<int>(rng() % 7) - 3);  // many ties
    default:
        return std::to_string(static_cast<int32_t>(rng()));
    }
}

// Lines of 0 to 20 fields, LF or CR LF, an occasional NUL, CR inside a
// field, an empty line; the last line with or without its '\n'.
std::string random_dataset(std::mt19937& rng, size_t lines, bool last_newline)
{
    std::string data;
    for (size_t i = 0; i < lines; ++i) {
        int fields = static_cast<int>(rng() % 6 == 0 ? rng() % 21 : rng() % 5);
        for (int f = 0; f < fields; ++f) {
            if (f > 0) {
                data += '|';
            }
            data += rng() % 50 == 0 ? std::string("a\rb", 3) : random_field(rng);
            if (rng() % 300 == 0) {
                data += std::string(1, '\0') + "|9";
            }
        }
        if (rng() % 100 == 0) {
            data += std::string(static_cast<size_t>(rng() % 3000), 'w');  // lines across block edges
        }
        data += rng() % 2 ? "\r\n" : "\n";
    }
    if (!last_newline && !data.empty()) {
        data.pop_back();
        if (!data.empty() && data.back() == '\r') {
            data.pop_back();
        }
        data += "|tail";
    }
    return data;
}

TEST(RowTable, SameOrderAsTheLineReaderModel)
{
    temp_dir dir;
    std::mt19937 rng(20261212);
    // Small and large datasets: the large ones are split into parts, sorted
    // in runs on several threads and written in several pieces.
    const size_t sizes[] = {0, 1, 2, 17, 1000, 150000};
    for (size_t lines : sizes) {
        for (bool last_newline : {true, false}) {
            std::string path = dir.file("data");
            write_file(path, random_dataset(rng, lines, last_newline));
            for (int field_index : {0, 1, 4, 19}) {
                for (bool descending : {false, true}) {
                    std::string expected = model_sort(path, field_index, descending);
                    for (unsigned workers : {1u, 3u, 8u}) {
                        EXPECT_EQ(table_sort(path, field_index, descending, workers, dir.file("out")), expected)
                            << lines << " lines, field " << field_index << ", workers " << workers
                            << (descending ? ", descending" : "") << (last_newline ? "" : ", no last newline");
                    }
                }
            }
        }
    }
}

TEST(RowTable, DatasetReadInParallelPartsKeepsItsOrder)
{
    // Above the size read on several threads at once.
    temp_dir dir;
    std::mt19937 rng(7);
    std::string data;
    while (data.size() < (size_t{40} << 20)) {
        data += "n" + std::to_string(data.size()) + "|" + std::to_string(rng() % 1000) + (rng() % 2 ? "\r\n" : "\n");
    }
    write_file(dir.file("data"), data);
    for (bool descending : {false, true}) {
        EXPECT_TRUE(table_sort(dir.file("data"), 1, descending, 8, dir.file("out")) ==
                    model_sort(dir.file("data"), 1, descending));
    }
}

TEST(RowTable, FirstLineWithTooManyFieldsIsTheOneReported)
{
    // Bad lines in several parts of a large dataset: the first in the file
    // is named, whichever thread finds its own first.
    temp_dir dir;
    std::string data;
    for (int i = 0; i < 200000; ++i) {
        if (i == 120000) {
            data += "first" + std::string(20, '|') + "\n";
        } else if (i == 180000 || i == 190000) {
            data += "later" + std::string(25, '|') + "\n";
        } else {
            data += "line|" + std::to_string(i % 977) + "\n";
        }
    }
    write_file(dir.file("data"), data);
    process_result res = run_process({TOOLS_BIN_DIR "/rowsift", "--outfile", dir.file("out"), dir.file("data")});
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, "ERROR: line 'first' has too many fields (more than 20)\n");
    EXPECT_EQ(read_file(dir.file("out")), "");
}

}  // namespace
