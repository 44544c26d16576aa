// The order in which an HTTP/2 client may open its streams (RFC 9113 section 5.1.1): a new
// stream's id is above every id the client used before, and the ids it skipped are closed for
// good, so a HEADERS frame on one of them is a connection error of type PROTOCOL_ERROR. nghttp2
// ignores such a frame instead (it keeps no record of the ids a client skipped), so the session
// keeps this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace quilban::node::httpd::detail {

class StreamOrder {
public:
    // How many runs of skipped ids are remembered. Clients number their streams one after another,
    // so there are seldom any; past this many, the oldest are forgotten and a frame on them is
    // ignored as nghttp2 does.
    static constexpr std::size_t kMaxGaps = 64;

    // Takes note of a HEADERS frame on client stream `id`. False when the id is one the client
    // skipped; ids of streams it opened stay usable (trailers), and ids that are not the client's
    // (even, or 0) are left to nghttp2.
    bool accepts(std::int32_t id);

private:
    std::int32_t highest_ = 0;
    std::deque<std::pair<std::int32_t, std::int32_t>> gaps_;  // first and last skipped id, oldest first
};

}  // namespace quilban::node::httpd::detail
