// Work split over threads for the sort: a set of tasks run at once, and a
// sequence of pieces made on workers and used in order on the caller's thread.
//
// Where the system starts fewer threads than asked, the caller's thread does
// the rest itself: the result is the same, only slower. A worker that runs
// out of memory hands that back; the caller ends the program the way an
// allocation failure always does.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// Runs task(0) to task(count - 1), each once, on up to `count` threads
// (the caller's included); returns when all are done.
void run_tasks(size_t count, const std::function<void(size_t)>& task);

// Calls make(i, buffer) for i from 0 to count - 1 on `workers` threads, at
// most `window` pieces ahead of the caller, and use(i, buffer) on the
// caller's thread in order of i; `buffer` starts empty for every piece. A
// non-zero result of `use` stops the work and is returned; 0 when all
// pieces were used.
int ordered_pieces(size_t count, unsigned workers, size_t window,
                   const std::function<void(size_t, std::vector<char>&)>& make,
                   const std::function<int(size_t, std::vector<char>&)>& use);
