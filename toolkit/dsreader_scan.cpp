// Whole-file scans of a dataset reader: line-aligned blocks read with pread
// on several threads, handed to the caller in reading order.
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "toolkit/alloc.h"
#include "toolkit/diag.h"
#include "toolkit/dsreader.h"
#include "toolkit/fd_io.h"

namespace {

constexpr int64_t block_bytes = static_cast<int64_t>(DSREADER_SCAN_BLOCK);
constexpr size_t tail_step = 64 * 1024;  // reads while looking for a line's end

// What is scanned: the bytes [0, end) of the file, in `blocks` ranges; the
// file mapped into memory when it could be, so that a block is looked at
// where the page cache holds it instead of being copied out first.
struct scan_file {
    int fd;
    const char* path;
    bool forward;
    int64_t end;
    int64_t blocks;
    const char* map = nullptr;
};

// A mapped file cut shorter while it is scanned raises SIGBUS where a page
// is gone. The threads of a scan look at the mapping only inside a guard
// that turns the signal into the end of the file, as a read would have
// seen it; elsewhere the signal keeps its usual effect.
thread_local sigjmp_buf* bus_guard = nullptr;

void on_bus(int sig, siginfo_t*, void*)
{
    if (bus_guard != nullptr) {
        siglongjmp(*bus_guard, 1);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// The mapping and the SIGBUS handler of one scan, undone when it ends.
class scan_mapping {
public:
    scan_mapping(scan_file& file) : file_(file)
    {
        if (file.end < 2 * block_bytes) {
            return;  // a copy costs less than the mapping
        }
        void* at = mmap(nullptr, static_cast<size_t>(file.end), PROT_READ, MAP_PRIVATE, file.fd, 0);
        if (at == MAP_FAILED) {
            return;  // read as any other file
        }
        struct sigaction sa {};
        sa.sa_sigaction = on_bus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &old_);
        file.map = static_cast<const char*>(at);
    }
    scan_mapping(const scan_mapping&) = delete;
    scan_mapping& operator=(const scan_mapping&) = delete;
    ~scan_mapping()
    {
        if (file_.map != nullptr) {
            munmap(const_cast<char*>(file_.map), static_cast<size_t>(file_.end));
            sigaction(SIGBUS, &old_, nullptr);
            file_.map = nullptr;
        }
    }

private:
    scan_file& file_;
    struct sigaction old_ {};
};

// One block's place: its buffer (kept for the next block), the block's text
// in it, and how the read went.
struct scan_slot {
    char* buf = nullptr;
    size_t capacity = 0;
    const char* text = nullptr;
    size_t size = 0;
    int err = 0;              // errno of a failed read
    bool cut = false;         // the file ended early: it was cut shorter meanwhile
    int64_t done = -1;        // the number of the block scanned here, once it is
    int64_t rest = -1;        // read forward, where a file of one block has its last line without '\n'

    scan_slot() = default;
    scan_slot(const scan_slot&) = delete;
    scan_slot& operator=(const scan_slot&) = delete;
    ~scan_slot() { xfree(buf); }
};

void reserve(scan_slot& slot, size_t bytes)
{
    if (bytes + DSREADER_SCAN_PAD > slot.capacity) {
        slot.capacity = std::max(bytes + DSREADER_SCAN_PAD, slot.capacity * 2);
        slot.buf = static_cast<char*>(xrealloc(slot.buf, slot.capacity));
    }
}

// Reads `count` bytes at `at` to buf + `into`; false when the read failed
// (err set) or the file ended first (cut set).
bool read_into(const scan_file& file, scan_slot& slot, size_t into, size_t count, int64_t at)
{
    size_t got = 0;
    int err = fd_read_at(file.fd, slot.buf + into, count, at, &got, file.path, nullptr);
    if (err != 0) {
        slot.err = err;
        return false;
    }
    if (got != count) {
        slot.cut = true;
        return false;
    }
    return true;
}

// Block k from the mapping, when the block and the padding after it lie
// inside the file; false when it must be read.
bool map_block(const scan_file& file, scan_slot& slot, int64_t k)
{
    int64_t lo = k * block_bytes;
    int64_t hi = std::min(lo + block_bytes, file.end);
    int64_t first = 0;
    if (k != 0) {
        const char* from = file.map + lo - 1;
        auto* nl = static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(hi - lo + 1)));
        if (nl == nullptr || nl == file.map + hi - 1) {
            return true;  // no line starts here
        }
        first = nl - file.map + 1;
    }
    const char* from = file.map + hi - 1;
    auto* nl = static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(file.end - (hi - 1))));
    if (nl == nullptr || file.end - (nl - file.map + 1) < static_cast<int64_t>(DSREADER_SCAN_PAD)) {
        return false;
    }
    slot.text = file.map + first;
    slot.size = static_cast<size_t>(nl - file.map + 1 - first);
    return true;
}

// Block k (in file order) holds the lines that start in [k * block, (k + 1) *
// block): from the first line start there to the '\n' that ends the last.
void read_block(const scan_file& file, scan_slot& slot, int64_t k)
{
    slot.text = nullptr;
    slot.size = 0;
    slot.err = 0;
    slot.cut = false;
    slot.rest = -1;
    if (file.map != nullptr && map_block(file, slot, k)) {
        return;
    }
    int64_t lo = k * block_bytes;
    int64_t hi = std::min(lo + block_bytes, file.end);
    int64_t from = k == 0 ? 0 : lo - 1;  // the byte before tells whether a line starts at lo
    size_t length = static_cast<size_t>(hi - from);
    reserve(slot, length + 1);
    if (!read_into(file, slot, 0, length, from)) {
        return;
    }
    size_t first = 0;
    if (k != 0) {
        auto* nl = static_cast<char*>(memchr(slot.buf, '\n', length));
        if (nl == nullptr || nl == slot.buf + length - 1) {
            return;  // no line starts here: a longer one runs through
        }
        first = static_cast<size_t>(nl - slot.buf) + 1;
    }
    size_t have = length;
    // The last line runs on past hi unless hi ends it: read on to its '\n'.
    while (slot.buf[have - 1] != '\n') {
        int64_t at = from + static_cast<int64_t>(have);
        if (at == file.end) {
            if (!file.forward) {
                slot.buf[have++] = '\n';  // the file's first line, read backward
                break;
            }
            // A file of one block, read forward: its last line without '\n'
            // is left to dsreader_next, like the lines appended meanwhile.
            auto* nl = static_cast<char*>(memrchr(slot.buf + first, '\n', have - first));
            have = nl != nullptr ? static_cast<size_t>(nl - slot.buf) + 1 : first;
            slot.rest = from + static_cast<int64_t>(have);
            break;
        }
        size_t step = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(tail_step), file.end - at));
        reserve(slot, have + step + 1);
        if (!read_into(file, slot, have, step, at)) {
            return;
        }
        auto* nl = static_cast<char*>(memchr(slot.buf + have, '\n', step));
        have = nl != nullptr ? static_cast<size_t>(nl - slot.buf) + 1 : have + step;
    }
    memset(slot.buf + have, 0, DSREADER_SCAN_PAD);
    slot.text = slot.buf + first;
    slot.size = have - first;
}

// Read forward, the scan ends after the file's last '\n': what follows is
// read by dsreader_next, appended lines with it.
int64_t last_line_end(const dsreader* reader, int64_t size)
{
    std::vector<char> buf(tail_step);
    int64_t at = size;
    while (at > 0) {
        size_t step = static_cast<size_t>(std::min<int64_t>(at, static_cast<int64_t>(tail_step)));
        at -= static_cast<int64_t>(step);
        size_t got = 0;
        int err = fd_read_at(reader->descriptor, buf.data(), step, at, &got, reader->path, nullptr);
        if (err != 0) {
            fatal(fatal_code(err), "read(%s) failed: %d", reader->path, err);
        }
        if (got != step) {
            return 0;  // cut shorter meanwhile: dsreader_next reads what is there
        }
        auto* nl = static_cast<char*>(memrchr(buf.data(), '\n', step));
        if (nl != nullptr) {
            return at + (nl - buf.data()) + 1;
        }
    }
    return 0;
}

// Gives back the mapped pages of the blocks taken so far, a few MiB at a
// time, so that the scan holds about its blocks in flight of the file, not
// all of it. Blocks' texts follow each other in the file, and they are only
// read: a page a block in flight still looks at (the byte before its first
// line, the padding after its last) comes back from the page cache.
class mapped_pages {
public:
    explicit mapped_pages(const scan_file& file) : file_(file)
    {
        if (file.map != nullptr) {
            given_back_ = file.forward ? file.map : file.map + round_up(static_cast<size_t>(file.end));
        }
    }

    void taken(const scan_slot& slot)
    {
        const char* map = file_.map;
        if (map == nullptr || slot.size == 0 || slot.text < map || slot.text >= map + file_.end) {
            return;  // nothing mapped here: read, or no line
        }
        const char* from = given_back_;
        const char* to = given_back_;
        if (file_.forward) {
            to = map + round_down(static_cast<size_t>(slot.text + slot.size - map));
        } else {
            from = map + round_up(static_cast<size_t>(slot.text - map));
        }
        if (to - from >= static_cast<ptrdiff_t>(step)) {
            madvise(const_cast<char*>(from), static_cast<size_t>(to - from), MADV_DONTNEED);
            given_back_ = file_.forward ? to : from;
        }
    }

private:
    static constexpr size_t step = 8 * 1024 * 1024;
    static size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
    static size_t round_up(size_t n) { return (n + page() - 1) & ~(page() - 1); }
    static size_t round_down(size_t n) { return n & ~(page() - 1); }

    const scan_file& file_;
    const char* given_back_ = nullptr;
};

int64_t block_of(const scan_file& file, int64_t seq)
{
    return file.forward ? seq : file.blocks - 1 - seq;
}

// Reads block `seq` of the reading order into the slot and scans it.
void read_and_scan(const scan_file& file, dsreader_scan_job& job, scan_slot& slot, size_t index, int64_t seq)
{
    sigjmp_buf guard;
    if (sigsetjmp(guard, 1) != 0) {
        bus_guard = nullptr;
        slot.cut = true;  // the file lost pages under the scan: it ends here
        return;
    }
    bus_guard = file.map != nullptr ? &guard : nullptr;
    read_block(file, slot, block_of(file, seq));
    if (slot.err == 0 && !slot.cut) {
        job.scan(index, slot.text, slot.size);
    }
    bus_guard = nullptr;
}

// The threads reading and scanning blocks ahead of the calling thread. Each
// block number `seq` (in reading order) goes to slot seq % slots, once the
// block there before it was taken.
class scan_crew {
public:
    scan_crew(const scan_file& file, dsreader_scan_job& job, std::vector<scan_slot>& slots)
        : file_(file), job_(job), slots_(slots)
    {
    }
    scan_crew(const scan_crew&) = delete;
    scan_crew& operator=(const scan_crew&) = delete;
    ~scan_crew() { stop(); }

    void run(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }

    scan_slot& wait_for(int64_t seq)
    {
        scan_slot& slot = slots_[static_cast<size_t>(seq) % slots_.size()];
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return slot.done == seq; });
        return slot;
    }

    void taken(int64_t seq)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = seq + 1;
        free_.notify_one();  // one slot is free: one thread can go on
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            free_.notify_all();
        }
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

private:
    void work()
    {
        const auto count = static_cast<int64_t>(slots_.size());
        for (;;) {
            int64_t seq = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                free_.wait(lock, [&] { return stopping_ || next_ >= file_.blocks || next_ < taken_ + count; });
                if (stopping_ || next_ >= file_.blocks) {
                    return;
                }
                seq = next_++;
            }
            size_t index = static_cast<size_t>(seq % count);
            scan_slot& slot = slots_[index];
            read_and_scan(file_, job_, slot, index, seq);
            std::lock_guard<std::mutex> lock(mutex_);
            slot.done = seq;
            done_.notify_one();  // only the calling thread waits for this
        }
    }

    const scan_file& file_;
    dsreader_scan_job& job_;
    std::vector<scan_slot>& slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable free_;  // a slot was taken, or the scan stops
    std::condition_variable done_;  // a slot's block was scanned
    int64_t next_ = 0;
    int64_t taken_ = 0;
    bool stopping_ = false;
};

}  // namespace

unsigned dsreader_scan_threads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    }
    return std::max(std::thread::hardware_concurrency(), 1U);
}

int dsreader_scan(dsreader* reader, dsreader_scan_job& job, unsigned threads)
{
    struct stat st;
    bool fresh = reader->read_buf == nullptr && !reader->at_end;
    if (!fresh || fstat(reader->descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        return DSREADER_NOT_SCANNED;
    }
    scan_file file{reader->descriptor, reader->path, reader->direction == DSREADER_FORWARD, 0, 0};
    // Read forward, a file of one block finds its last '\n' in that block;
    // a larger one is looked at from its end first.
    file.end = file.forward ? (st.st_size <= block_bytes ? st.st_size : last_line_end(reader, st.st_size))
                            : reader->file_pos;
    file.blocks = (file.end + block_bytes - 1) / block_bytes;
    auto crew_size = static_cast<unsigned>(std::min<int64_t>(std::max(threads, 1U), file.blocks));
    std::vector<scan_slot> slots(crew_size > 1 ? 2 * static_cast<size_t>(crew_size) : 1);
    job.start(slots.size());
    scan_mapping mapping(file);

    scan_crew crew(file, job, slots);
    mapped_pages pages(file);
    if (crew_size > 1) {
        crew.run(crew_size);
    }
    int result = DSREADER_SCANNED;
    for (int64_t seq = 0; seq < file.blocks; ++seq) {
        scan_slot* slot = &slots[0];
        if (crew_size > 1) {
            slot = &crew.wait_for(seq);
        } else {
            read_and_scan(file, job, *slot, 0, seq);
        }
        if (slot->err != 0) {
            int err = slot->err;
            crew.stop();
            fatal(fatal_code(err), "read(%s) failed: %d", reader->path, err);
        }
        if (slot->cut) {
            break;  // as at the end of the file
        }
        if (!job.take(static_cast<size_t>(slot - slots.data()))) {
            result = DSREADER_SCAN_STOPPED;
            break;
        }
        pages.taken(*slot);
        if (crew_size > 1) {
            crew.taken(seq);
        }
    }
    crew.stop();
    if (file.forward && result == DSREADER_SCANNED) {
        // The rest, from the file's last line on, is dsreader_next's.
        int64_t rest = slots[0].rest >= 0 ? slots[0].rest : file.end;
        if (lseek(reader->descriptor, rest, SEEK_SET) < 0) {
            int err = errno;
            fatal(fatal_code(err), "lseek(%s) failed: %d", reader->path, err);
        }
    } else {
        reader->at_end = true;
        reader->field_count = 0;
    }
    return result;
}
