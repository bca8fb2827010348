/*
 * Tests dsreader_scan, which hands a file to a dsreader_scan_job in blocks: start announces the
 * number of slots, scan fills one slot from one block's text, and take consumes the slots, which
 * these tests expect in reading order. collect_job turns each block into lines and appends them on
 * take; scan_all then appends what dsreader_next_whole still returns, and the result is compared
 * with the model's lines of a generated file. The cases are sizes around DSREADER_SCAN_BLOCK in
 * both directions and thread counts, a caller that stops early, a file truncated during the scan,
 * and a pipe, which is left to line reading.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/toolkit/dsreader_model.h"
#include "toolkit/dsreader.h"

namespace {

// Collects the lines of the blocks in reading order, each less one trailing
// '\r', as a scanning caller sees them.
class collect_job : public dsreader_scan_job {
public:
    explicit collect_job(bool forward) : forward_(forward) {}

    // One line list per slot: each scan writes only its own slot's list, and it stays there until
    // take collects it.
    void start(size_t slots) override { blocks_.resize(slots); }

    void scan(size_t slot, const char* text, size_t size) override
    {
        std::vector<std::string>& lines = blocks_[slot];
        // Slots are reused for later blocks, so the lines of the previous block must go first.
        lines.clear();
        ASSERT_TRUE(size == 0 || text[size - 1] == '\n') << "a block ends with a whole line";
        size_t start = 0;
        // Since the block ends with '\n' (asserted above), memchr always finds one; "ab\r\ncd\n"
        // yields "ab" and "cd".
        while (start < size) {
            auto* end = static_cast<const char*>(memchr(text + start, '\n', size - start));
            size_t nl = static_cast<size_t>(end - (text + start));
            std::string l(text + start, nl);
            if (!l.empty() && l.back() == '\r') {
                l.pop_back();
            }
            lines.push_back(l);
            start += nl + 1;
        }
        // Runs after every block, not only the first; the truncation test relies on truncate being
        // harmless when repeated.
        if (on_scan) {
            on_scan();
        }
    }

    bool take(size_t slot) override
    {
        std::vector<std::string>& lines = blocks_[slot];
        // A block's text is in file order, so backward its lines are reversed: a block "x\ny\n"
        // read backward gives "y", then "x".
        if (!forward_) {
            std::reverse(lines.begin(), lines.end());
        }
        got.insert(got.end(), lines.begin(), lines.end());
        ++taken;
        // stop_after 0 means no limit; with 2, the second take returns false, which asks the scan
        // to stop.
        return stop_after == 0 || taken < stop_after;
    }

    std::vector<std::string> got;
    size_t taken = 0;
    size_t stop_after = 0;
    std::function<void()> on_scan;

private:
    bool forward_;
    std::vector<std::vector<std::string>> blocks_;
};

// The lines of a file in reading order: the pieces between '\n', the last
// one only when it is not empty.
std::vector<std::string> file_lines(const std::string& content, int direction)
{
    // The forward pieces are reversed rather than asking the model for backward pieces, so an
    // empty piece after the last '\n' is left out in both directions.
    std::vector<std::string> lines = dsreader_model_pieces(content, DSREADER_FORWARD);
    if (direction == DSREADER_BACKWARD) {
        std::reverse(lines.begin(), lines.end());
    }
    return lines;
}

// Scans the file, then reads what the scan leaves with dsreader_next_whole.
std::vector<std::string> scan_all(const std::string& path, int direction, unsigned threads)
{
    dsreader_ptr reader(dsreader_open(path.c_str(), direction));
    collect_job job(direction == DSREADER_FORWARD);
    EXPECT_EQ(dsreader_scan(reader.get(), job, threads), DSREADER_SCANNED);
    // A block holds only whole lines, so pieces the scan leaves, such as a final line with no
    // '\n', come from here.
    while (dsreader_next_whole(reader.get()) == 0) {
        // Built from line_length rather than as a C string, so every byte of the line is kept.
        job.got.emplace_back(reader->line_start, reader->line_length);
    }
    return job.got;
}

// Lines of up to 90 bytes, LF or CR LF, a line longer than three blocks,
// lines ending right at block edges and crossing them.
std::string generated(size_t size, unsigned seed, int ending)
{
    std::mt19937 rng(seed);
    std::string text;
    bool long_line = size > 3 * DSREADER_SCAN_BLOCK;
    while (text.size() < size) {
        size_t length = rng() % 90;
        if (long_line && text.size() > 1000) {
            // Longer than two blocks, so at least one block holds no line end at all.
            length = 2 * DSREADER_SCAN_BLOCK + 100;
            long_line = false;
        }
        std::string l;
        for (size_t i = 0; i < length; ++i) {
            l += static_cast<char>(rng() % 7 == 0 ? '|' : 'a' + rng() % 26);
        }
        text += l + ((rng() % 3 == 0) ? "\r\n" : "\n");
    }
    // Cutting to the exact size can leave the last line unfinished; the ending chosen below
    // decides how the file ends.
    text.resize(size);
    // For a size of 4B+7 this writes '\n' at B-1, 2B, 3B-1 and 4B: edges alternate between a line
    // ending just before a block and one starting it; b+1 < size keeps the last byte for the
    // ending.
    for (size_t b = DSREADER_SCAN_BLOCK; b + 1 < size; b += DSREADER_SCAN_BLOCK) {
        text[b - 1] = '\n';  // a line ends right before a block's start
        b += DSREADER_SCAN_BLOCK;
        if (b + 1 < size) {
            text[b] = '\n';  // and right at one
        }
    }
    if (size >= 2) {
        // Endings: 0 is LF, 1 is CR LF, 2 is no final line end; a file of one byte keeps whatever
        // it has.
        if (ending == 0) text[size - 1] = '\n';
        if (ending == 1) { text[size - 2] = '\r'; text[size - 1] = '\n'; }
        if (ending == 2) text[size - 1] = 'z';
    }
    return text;
}

TEST(DsreaderScan, BlocksGiveEveryLineInReadingOrder)
{
    temp_dir dir;
    const size_t B = DSREADER_SCAN_BLOCK;
    const size_t sizes[] = {0, 1, 2, 100, B - 1, B, B + 1, 2 * B + 1, 4 * B + 7};
    unsigned seed = 1;
    for (size_t size : sizes) {
        for (int ending = 0; ending < 3; ++ending) {
            std::string content = generated(size, seed++, ending);
            std::string path = dir.file("gen");
            write_file(path, content);
            for (int direction : {DSREADER_FORWARD, DSREADER_BACKWARD}) {
                for (unsigned threads : {1U, 4U}) {
                    EXPECT_EQ(scan_all(path, direction, threads), file_lines(content, direction))
                        << "size " << size << " ending " << ending << " direction " << direction << " threads "
                        << threads;
                }
            }
        }
    }
}

TEST(DsreaderScan, StopsWhereTheCallerSays)
{
    temp_dir dir;
    std::string content = generated(3 * DSREADER_SCAN_BLOCK, 7, 0);
    std::string path = dir.file("log");
    write_file(path, content);
    for (unsigned threads : {1U, 3U}) {
        dsreader_ptr reader(dsreader_open(path.c_str(), DSREADER_FORWARD));
        collect_job job(true);
        job.stop_after = 2;
        // Three blocks of lines, but take refuses after the second, so the scan reports a stop and
        // what was taken is a prefix of the file's lines.
        EXPECT_EQ(dsreader_scan(reader.get(), job, threads), DSREADER_SCAN_STOPPED);
        EXPECT_EQ(job.taken, 2U);
        std::vector<std::string> all = file_lines(content, DSREADER_FORWARD);
        ASSERT_LE(job.got.size(), all.size());
        EXPECT_TRUE(std::equal(job.got.begin(), job.got.end(), all.begin()));
        EXPECT_EQ(dsreader_next(reader.get()), 1) << "a stopped scan leaves nothing to read";
    }
}

// A log cut short while it is scanned (copytruncate) ends the scan as the
// end of the file would: no crash from the pages that went away.
TEST(DsreaderScan, FileCutUnderTheScanEndsIt)
{
    temp_dir dir;
    std::string content = generated(4 * DSREADER_SCAN_BLOCK, 9, 0);
    std::string path = dir.file("log");
    for (int direction : {DSREADER_FORWARD, DSREADER_BACKWARD}) {
        write_file(path, content);
        dsreader_ptr reader(dsreader_open(path.c_str(), direction));
        collect_job job(direction == DSREADER_FORWARD);
        // The file drops to 10 bytes after the first block is scanned; the scan must end as at a
        // normal end of file, with fewer lines than the file had.
        job.on_scan = [&] { ASSERT_EQ(truncate(path.c_str(), 10), 0); };
        EXPECT_EQ(dsreader_scan(reader.get(), job, 1), DSREADER_SCANNED);
        std::vector<std::string> all = file_lines(content, direction);
        ASSERT_LT(job.got.size(), all.size());
        EXPECT_TRUE(std::equal(job.got.begin(), job.got.end(), all.begin()));
    }
}

TEST(DsreaderScan, PipesAreLeftToLineReading)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "a|b\n", 4), 4);
    close(fds[1]);
    // The pipe's read end reopened by path; a pipe cannot be scanned in blocks, so its line must
    // come from dsreader_next, cut into its two fields.
    std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    dsreader_ptr reader(dsreader_open(path.c_str(), DSREADER_FORWARD));
    collect_job job(true);
    EXPECT_EQ(dsreader_scan(reader.get(), job, 2), DSREADER_NOT_SCANNED);
    ASSERT_EQ(dsreader_next(reader.get()), 0);
    EXPECT_EQ(reader->field_count, 2);
    close(fds[0]);
}

}  // namespace
