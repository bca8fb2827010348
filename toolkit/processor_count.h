// The processors this process may run on: the number of worker threads a
// tool starts for work that divides evenly.
#pragma once

#include <sched.h>

#include <thread>

inline unsigned processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}
