#include "node/internal/httpd/h2_stream_order.h"

namespace quilban::node::httpd::detail {

bool StreamOrder::accepts(std::int32_t id) {
    if (id <= 0 || id % 2 == 0) return true;
    if (id > highest_) {
        const std::int32_t next = highest_ == 0 ? 1 : highest_ + 2;
        if (id > next) {
            gaps_.emplace_back(next, id - 2);
            if (gaps_.size() > kMaxGaps) gaps_.pop_front();
        }
        highest_ = id;
        return true;
    }
    for (const auto& [first, last] : gaps_) {
        if (id >= first && id <= last) return false;
    }
    return true;
}

}  // namespace quilban::node::httpd::detail
