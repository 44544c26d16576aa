#pragma once
// A request body delivered the way the listener delivers one: in pieces, then the end.
#include <algorithm>
#include <cstring>
#include <string>

#include "node/internal/httpd/http.h"

namespace quilban::node::testing {

class StringBody : public httpd::BodySource {
public:
    explicit StringBody(std::string s, std::size_t piece = 16384) : s_(std::move(s)), piece_(piece) {}
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, std::error_code&) override {
        std::size_t n = std::min({buf.size(), s_.size() - off_, piece_});
        std::memcpy(buf.data(), s_.data() + off_, n);
        off_ += n;
        co_return n;
    }

private:
    std::string s_;
    std::size_t piece_;
    std::size_t off_ = 0;
};

}  // namespace quilban::node::testing
