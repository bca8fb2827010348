/*
 * Runs work over indices on several threads. run_tasks has each thread, the caller's included,
 * claim the next index from one shared atomic counter until `count` is reached. ordered_pieces has
 * workers fill a ring of `window` slots, under one mutex and condition variable, while the caller
 * waits for each slot in index order, uses it and frees it. An allocation failure in a worker is
 * recorded and ends the program only after every thread is joined.
 */
#include "tools/sort/parallel_tasks.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "toolkit/diag.h"

namespace {

[[noreturn]] void out_of_memory()
{
    fatal(ENOMEM, "realloc() failed: %d", ENOMEM);
}

}  // namespace

void run_tasks(size_t count, const std::function<void(size_t)>& task)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> no_memory{false};
    auto loop = [&] {
        // fetch_add gives each index to exactly one thread; the counter may pass `count`, which
        // only ends the loop.
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                task(i);
            } catch (const std::bad_alloc&) {
                no_memory = true;
            }
        }
    };
    std::vector<std::thread> threads;
    // The caller runs `loop` too, so count - 1 threads are asked for; if one fails to start, the
    // threads already running do the rest.
    for (size_t i = 1; i < count; ++i) {
        try {
            threads.emplace_back(loop);
        } catch (const std::system_error&) {
            break;
        }
    }
    loop();
    for (std::thread& t : threads) {
        t.join();
    }
    if (no_memory) {
        out_of_memory();
    }
}

int ordered_pieces(size_t count, unsigned workers, size_t window,
                   const std::function<void(size_t, std::vector<char>&)>& make,
                   const std::function<int(size_t, std::vector<char>&)>& use)
{
    if (window == 0) {
        window = 1;
    }
    struct slot {
        std::vector<char> data;
        bool ready = false;
    };
    std::vector<slot> slots(window);
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;      // the next piece to make
    size_t used = 0;      // pieces used so far
    bool stop = false;
    bool no_memory = false;

    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // With window 3 and used 2, pieces up to 4 may be made; piece 5 waits until piece 2 is
            // used, since its slot is the same.
            changed.wait(lock, [&] { return stop || next >= count || next < used + window; });
            if (stop || next >= count) {
                return;
            }
            size_t i = next++;
            slot& s = slots[i % window];
            lock.unlock();
            bool failed = false;
            try {
                s.data.clear();
                make(i, s.data);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            lock.lock();
            if (failed) {
                no_memory = true;
                stop = true;
            }
            // Set after a failure as well; the caller also wakes on no_memory.
            s.ready = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    int result = 0;
    for (size_t i = 0; i < count && result == 0; ++i) {
        slot& s = slots[i % window];
        // No worker started, for 0 workers or all starts failing: the caller makes each piece
        // itself.
        if (threads.empty()) {
            s.data.clear();
            try {
                make(i, s.data);
            } catch (const std::bad_alloc&) {
                out_of_memory();
            }
        } else {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return s.ready || no_memory; });
            if (no_memory) {
                break;
            }
        }
        // `use` runs without the lock, so workers keep filling other slots meanwhile.
        result = use(i, s.data);
        std::lock_guard<std::mutex> lock(mutex);
        s.ready = false;
        ++used;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Wakes workers waiting for a free slot, so the joins return even when `use` stopped
        // early.
        stop = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
    if (no_memory) {
        out_of_memory();
    }
    return result;
}
