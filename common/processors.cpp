#include "common/processors.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace quilban::common {

unsigned usable_processors() {
    // A fixed cpu_set_t holds 1024 processors; a larger machine answers EINVAL, so the set
    // grows until the kernel's mask fits.
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        std::size_t const bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        int const rc = sched_getaffinity(0, bytes, set);
        int const err = errno;
        int const count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return static_cast<unsigned>(count);
        if (rc == 0 || err != EINVAL) break;
    }
    unsigned const n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace quilban::common
