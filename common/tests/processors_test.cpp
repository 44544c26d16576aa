#include "common/processors.h"

#include <sched.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using quilban::common::usable_processors;

// The count follows the calling thread's affinity mask, set here on a thread of the test's own
// so that the rest of the test program keeps every processor.
TEST(UsableProcessors, FollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    }
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(usable_processors(), allowed.size());

    for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
        if (want > allowed.size()) continue;
        unsigned got = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[allowed.size() - 1 - i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0) got = usable_processors();
        }).join();
        EXPECT_EQ(got, want);
    }
}
