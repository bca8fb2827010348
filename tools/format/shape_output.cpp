/*
 * Buffers the output: lines collect in buf_, and each flush writes it to the file or, when
 * compressing, hands it to gzip_blocks as one block and writes finished blocks in order, with the
 * header ahead of the first. finish ends the gzip stream with a final block and the trailer and
 * checks the close. failed and gz_failed stop the workers, close and exit with the error. abandon
 * is the error-time close that writes what it can and ignores failures; it does nothing after
 * finish or a previous abandon, so the destructor can always call it.
 */
#include "tools/format/shape_output.h"

#include <zlib.h>

#include <cerrno>

#include "toolkit/diag.h"
#include "toolkit/fd_io.h"

shape_output::~shape_output()
{
    abandon();
}

void shape_output::failed(const file_error& err)
{
    // Nothing more can be written; close without writing again.
    buf_.clear();
    // buf_ is cleared and gz_ dropped first, so the abandon below only closes the file and writes
    // nothing more.
    if (gz_ != nullptr) {
        gz_->stop();
        gz_.reset();
    }
    abandon();
    file_error_exit(err);
}

void shape_output::gz_failed(const char* call, int e)
{
    file_error err;
    file_error_set(&err, e, "%s(%s) failed: %d", call, file_.name(), e);
    failed(err);
}

void shape_output::open(const std::string& path, bool compress, int input_fd, const char* input_path,
                        unsigned workers)
{
    file_error err;
    if (out_file_open(file_, path.c_str(), OUT_FILE_REPLACE, &err) != 0) {
        if (compress) {
            fatal(fatal_code(err.code), "gzopen() failed: %d", err.code);
        }
        file_error_exit(err);
    }
    file_error_check(out_file_guard(file_, input_fd, input_path, &err), err);
    file_error_check(out_file_start(file_, &err), err);
    open_ = true;
    if (compress) {
        gz_ = std::make_unique<gzip_blocks>(workers);
        // Compressed output flushes at 1 MiB blocks instead of 256 KiB; with 4 workers up to 9
        // blocks stay in flight, with 0 workers 1.
        flush_at_ = block_flush_at;
        // Enough blocks queued that no worker waits for this thread.
        in_flight_ = 2 * static_cast<size_t>(workers) + 1;
        // The header goes out with the first compressed block.
        packed_.assign(gzip_blocks::header, gzip_blocks::header + sizeof gzip_blocks::header);
    }
    // A little above the threshold, since the line that crosses it is appended whole before
    // line_done flushes.
    buf_.reserve(flush_at_ + 4096);
}

int shape_output::hand_over(bool last, size_t keep)
{
    std::vector<char> block;
    block.reserve(flush_at_ + 4096);
    // The swap leaves buf_ holding the fresh reserved vector, so the next lines do not regrow it.
    block.swap(buf_);
    gz_->add(std::move(block), last);
    // take waits for each block, so with keep 0 every block has been written before this returns.
    while (gz_->pending() > keep) {
        std::vector<unsigned char> piece;
        int zrc = gz_->take(piece);
        if (zrc != 0) {
            // Any zlib failure other than running out of memory is reported as an I/O error.
            return zrc == Z_MEM_ERROR ? ENOMEM : EIO;
        }
        if (!packed_.empty()) {  // the header, before the first block
            piece.insert(piece.begin(), packed_.begin(), packed_.end());
            packed_.clear();
        }
        if (int e = fd_write_all(file_.descriptor(), piece.data(), piece.size(), file_.name(), nullptr)) {
            return e;
        }
    }
    return 0;
}

void shape_output::flush()
{
    // An empty buffer is not handed over, so no empty block is queued mid-stream.
    if (buf_.empty()) {
        return;
    }
    if (gz_ != nullptr) {
        if (int e = hand_over(false, in_flight_)) {
            gz_failed("gzwrite", e);
        }
        return;
    }
    // When not open, the buffer is simply discarded.
    if (open_) {
        file_error err;
        if (out_file_write(file_, buf_.data(), buf_.size(), &err) != 0) {
            failed(err);
        }
    }
    buf_.clear();
}

void shape_output::finish()
{
    if (gz_ != nullptr) {
        // The last block ends the stream; the trailer follows it.
        int e = hand_over(true, 0);
        // The final block is handed over even when the buffer is empty, since it is what ends the
        // deflate stream.
        if (e == 0) {
            unsigned char trailer[8];
            gz_->trailer(trailer);
            e = fd_write_all(file_.descriptor(), trailer, sizeof trailer, file_.name(), nullptr);
        }
        // Workers are stopped and gz_ dropped before any error is reported, because gz_failed
        // exits and failed then finds no stream left to write.
        gz_->stop();
        gz_.reset();
        if (e != 0) {
            gz_failed("gzclose", e);
        }
    } else {
        flush();
    }
    if (open_) {
        // open_ is cleared before the checked close so that a later abandon does not close again.
        open_ = false;
        file_error err;
        file_error_check(out_file_close(file_, &err), err);
    }
}

void shape_output::abandon()
{
    if (gz_ != nullptr) {
        // Ends the gzip stream with whatever was buffered so the file remains complete; if a block
        // fails, no trailer is written.
        if (hand_over(true, 0) == 0) {
            unsigned char trailer[8];
            gz_->trailer(trailer);
            (void)fd_write_all(file_.descriptor(), trailer, sizeof trailer, file_.name(), nullptr);
        }
        gz_->stop();
        gz_.reset();
    } else if (open_ && !buf_.empty()) {
        (void)out_file_write(file_, buf_.data(), buf_.size(), nullptr);
    }
    // Clearing buf_ and open_ makes a second call a no-op.
    buf_.clear();
    if (open_) {
        open_ = false;
        (void)out_file_close(file_, nullptr);
    }
}
