// trailshape's output: a plain file or a gzip stream, written from one
// buffer in large pieces. The file is opened and guarded through the
// toolkit's output layer; every write and the close are checked. After a
// fatal error the output is still closed (abandon), so a gzip file ends as
// a complete stream holding what was written, unless writing itself failed.
//
// Compressed, the buffer is handed over in blocks that worker threads
// deflate while the next lines are formatted (gzip_blocks); this thread
// writes the compressed blocks in order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/out_file.h"
#include "toolkit/processor_count.h"
#include "tools/format/gzip_blocks.h"

class shape_output {
public:
    shape_output() = default;
    ~shape_output();
    shape_output(const shape_output&) = delete;
    shape_output& operator=(const shape_output&) = delete;

    // Opens `path` without truncating, refuses it when it is the same file
    // as the open input `input_fd`, then empties it. `workers`: the deflate
    // threads of a compressed output.
    void open(const std::string& path, bool compress, int input_fd, const char* input_path,
              unsigned workers = processor_count());

    void put(char c)
    {
        buf_.push_back(c);
    }
    void put(const char* text, size_t length)
    {
        buf_.insert(buf_.end(), text, text + length);
    }
    // Called after each line: writes the buffer once it is large.
    void line_done()
    {
        if (buf_.size() >= flush_at_) {
            flush();
        }
    }
    // Writes what is left and closes; failures end the program.
    void finish();
    // For the fatal path: writes what is buffered and closes, ignoring
    // failures. Safe to call at any time, also twice.
    void abandon();

private:
    static constexpr size_t plain_flush_at = size_t{1} << 18;
    // A deflate block: large enough that starting each without the text
    // before it costs little compression, small enough to keep every worker busy.
    static constexpr size_t block_flush_at = size_t{1} << 20;
    void flush();
    // Compressed: hands the buffer over as a block, then writes finished
    // blocks until at most `keep` are still being deflated. Returns 0 or
    // the error number of the failing write (or deflate).
    int hand_over(bool last, size_t keep);
    [[noreturn]] void failed(const file_error& err);
    [[noreturn]] void gz_failed(const char* call, int e);

    out_file file_;
    bool open_ = false;
    std::vector<char> buf_;
    size_t flush_at_ = plain_flush_at;
    std::unique_ptr<gzip_blocks> gz_;  // gzip output
    size_t in_flight_ = 0;             // blocks the workers may hold before this thread waits
    std::vector<unsigned char> packed_;
};
