#include "desktop/src/main/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace quilban::desktop {

Spawn runtime_spawn() {
    return [](std::function<void()> task) {
        static auto* pool = new boost::asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
        boost::asio::post(*pool, std::move(task));
    };
}

}  // namespace quilban::desktop
