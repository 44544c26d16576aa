#include "desktop/src/main/runtime.h"

#include "common/processors.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quilban::desktop {

Spawn runtime_spawn() {
    return [](std::function<void()> task) {
        static auto* pool = new boost::asio::thread_pool(common::usable_processors());
        boost::asio::post(*pool, std::move(task));
    };
}

}  // namespace quilban::desktop
