/*
 * Compresses a sequence of text blocks into the pieces of one gzip member, on worker threads or,
 * when none started, on the caller's thread. add queues a job at the back of jobs_. A worker
 * claims jobs_[next_], deflates it outside the lock and marks it done. take waits for the front
 * job, folds its CRC and length into the running totals and hands back its bytes, so blocks come
 * back in add order whatever order the workers finish in. mutex_ guards jobs_, next_, stopping_
 * and each job's done flag; trailer reflects only the blocks taken so far.
 */
#include "tools/format/gzip_blocks.h"

#include <zlib.h>

#include <climits>
#include <system_error>

namespace {

// Low byte first, as gzip stores its trailer fields: 0x01020304 becomes 04 03 02 01.
void put_le32(unsigned char* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

// zlib's own gzip header for the default level on this system: no name,
// no time, no extra flags, the operating system code of Unix.
const unsigned char gzip_blocks::header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

gzip_blocks::gzip_blocks(unsigned workers)
{
    for (unsigned i = 0; i < workers; ++i) {
        // A thread that cannot be created throws std::system_error and the loop stops there; if
        // none started, threads_ stays empty and add deflates inline.
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // the ones started do the work
        }
    }
}

gzip_blocks::~gzip_blocks()
{
    stop();
}

void gzip_blocks::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // stopping_ is set under the lock, so a worker between its predicate check and its wait cannot
    // miss this wake-up.
    wake_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
    // With the workers joined, queued jobs are dropped and the state reset; threads_ is now empty,
    // so a later add deflates on the caller's thread.
    jobs_.clear();
    next_ = 0;
    stopping_ = false;
}

void gzip_blocks::deflate_job(job& j)
{
    j.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    z_stream z{};
    // Raw deflate: the gzip framing is written around all blocks at once.
    j.result = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (j.result != Z_OK) {
        return;
    }
    const char* data = j.text.data();
    size_t left = j.text.size();
    // Worst-case room plus slack; the loop below still doubles the buffer whenever fewer than 64
    // bytes remain free.
    j.packed.resize(deflateBound(&z, static_cast<uLong>(left)) + 64);
    size_t produced = 0;
    int flush = Z_NO_FLUSH;
    do {
        // avail_in is an unsigned int, so a block larger than UINT_MAX / 2 bytes is fed in several
        // pieces, each added to the CRC before deflate consumes it.
        unsigned piece = left > UINT_MAX / 2 ? UINT_MAX / 2 : static_cast<unsigned>(left);
        j.crc = static_cast<uint32_t>(crc32(j.crc, reinterpret_cast<const Bytef*>(data), piece));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = piece;
        data += piece;
        left -= piece;
        // Only the final piece flushes: Z_FINISH for the stream's last block, otherwise
        // Z_SYNC_FLUSH so the block ends on a byte boundary and the next block's bytes can follow
        // directly.
        flush = left > 0 ? Z_NO_FLUSH : j.last ? Z_FINISH : Z_SYNC_FLUSH;
        int rc;
        // Repeats while deflate filled all the room it was given, since more output may be
        // pending, and when finishing until it reports Z_STREAM_END.
        do {
            if (j.packed.size() - produced < 64) {
                j.packed.resize(j.packed.size() * 2);
            }
            size_t room = j.packed.size() - produced;
            z.next_out = j.packed.data() + produced;
            z.avail_out = room > UINT_MAX / 2 ? UINT_MAX / 2 : static_cast<unsigned>(room);
            unsigned before = z.avail_out;
            rc = deflate(&z, flush);
            // The output count is the drop in avail_out.
            produced += before - z.avail_out;
            if (rc == Z_STREAM_ERROR) {
                j.result = rc;
                deflateEnd(&z);
                return;
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (left > 0);
    j.packed.resize(produced);
    deflateEnd(&z);
    j.result = Z_OK;
}

void gzip_blocks::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Wakes for a job not yet started or for stop; stop wins even with jobs waiting, which
        // stop then drops.
        wake_.wait(lock, [this] { return stopping_ || next_ < jobs_.size(); });
        if (stopping_) {
            return;
        }
        // Taking the pointer and advancing next_ under the lock gives this job to one worker only;
        // deflating unlocked lets add and the other workers proceed.
        std::shared_ptr<job> j = jobs_[next_++];
        lock.unlock();
        deflate_job(*j);
        lock.lock();
        // done is set under the lock, where take's wait reads it.
        j->done = true;
        done_.notify_all();
    }
}

void gzip_blocks::add(std::vector<char>&& text, bool last)
{
    auto j = std::make_shared<job>();
    j->text = std::move(text);
    j->last = last;
    // Without workers the job is deflated now and queued already done; next_ moves past it so it
    // still indexes the first job not yet started.
    if (threads_.empty()) {
        deflate_job(*j);
        j->done = true;
        jobs_.push_back(std::move(j));
        ++next_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(j));
    }
    wake_.notify_one();
}

int gzip_blocks::take(std::vector<unsigned char>& out)
{
    std::shared_ptr<job> j;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for the oldest job rather than any finished one, which keeps blocks in add order.
        done_.wait(lock, [this] { return jobs_.front()->done; });
        j = std::move(jobs_.front());
        jobs_.pop_front();
        // The front job had been started, so next_ is at least 1 and shifts down with the deque.
        --next_;
    }
    // A failed block leaves crc_ and length_ untouched.
    if (j->result != Z_OK) {
        return j->result;
    }
    // crc_ starts as the CRC of no bytes (0), so combining the first block yields that block's own
    // CRC; each later block extends it by its text length.
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, j->crc, static_cast<z_off_t>(j->text.size())));
    length_ += static_cast<uint32_t>(j->text.size());
    out = std::move(j->packed);
    return 0;
}

void gzip_blocks::trailer(unsigned char out[8]) const
{
    put_le32(out, crc_);
    put_le32(out + 4, length_);
}
