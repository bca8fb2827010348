// One gzip member deflated in independent blocks on worker threads.
//
// Each block of text is deflated on its own (raw deflate, zlib's default
// level) and ends on a byte boundary (a sync flush; the last one ends the
// stream), so the compressed blocks written one after another, between the
// gzip header and a trailer holding the CRC of all of them (combined block
// by block) and the length, form one standard gzip file. The caller hands
// in blocks in order and takes the compressed ones back in the same order;
// only the caller's thread writes. A failure inside zlib is handed back
// with the block instead of ending the program on a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class gzip_blocks {
public:
    // `workers` threads (0: every block is deflated on the caller's thread,
    // when it is added). Fewer start when the system refuses more.
    explicit gzip_blocks(unsigned workers);
    ~gzip_blocks();
    gzip_blocks(const gzip_blocks&) = delete;
    gzip_blocks& operator=(const gzip_blocks&) = delete;

    // The ten bytes that begin the file: those zlib's gzip writer puts there.
    static const unsigned char header[10];

    // Queues `text` (taken over) as the next block; `last` ends the stream.
    void add(std::vector<char>&& text, bool last);
    // Blocks added and not yet taken back.
    size_t pending() const { return jobs_.size(); }
    // Waits for the oldest block and moves its compressed bytes into `out`:
    // 0, or the zlib error that stopped it (nothing usable in `out`).
    int take(std::vector<unsigned char>& out);
    // The eight bytes that end the file: the CRC and the length of all
    // blocks taken so far.
    void trailer(unsigned char out[8]) const;
    // Ends and joins the workers; blocks not taken are dropped.
    void stop();

private:
    struct job {
        std::vector<char> text;
        bool last = false;
        bool done = false;
        int result = 0;
        uint32_t crc = 0;
        std::vector<unsigned char> packed;
    };
    static void deflate_job(job& j);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;  // a job to take, or stopping
    std::condition_variable done_;  // a job finished
    std::deque<std::shared_ptr<job>> jobs_;  // in order, oldest first
    size_t next_ = 0;                        // jobs_[next_] is the oldest not yet started
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    uint32_t crc_ = 0;
    uint32_t length_ = 0;  // modulo 2^32, as gzip keeps it
};
