// HTTP/2 as RFC 9113 and RFC 9110 have a server answer it: raw frame sequences over TLS to the
// real node, each with the frames the standard requires back.
#include <algorithm>

#include <gtest/gtest.h>

#include "node/tests/conformance/h2_frames.h"
#include "node/tests/conformance/shared_node.h"
#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

using testing::Node;
namespace h2 = testing::h2;

constexpr std::uint32_t kProtocolError = 0x1;
constexpr std::uint32_t kStreamClosed = 0x5;

class Http2Frames : public testing::SharedNodeSuite {};

struct Seen {
    std::int32_t stream;
    std::string what;  // ":status" of a HEADERS answer, or "RST <code>"
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.stream << ":" << s.what; }

TEST_F(Http2Frames, StreamOrderAndExpectContinue) {
    const std::string body = R"({"refresh_token":"x"})";
    auto get = [](std::int32_t stream) { return h2::headers(stream, h2::request("GET", "/health"), true); };
    auto refresh = [&](std::int32_t stream, h2::Fields more) {
        return h2::headers(stream, h2::request("POST", "/v1/auth/refresh", std::move(more)), false);
    };
    struct Case {
        const char* what;
        // The first sequence goes out at once; each next one when the node has answered (HEADERS or
        // RST_STREAM) once more.
        std::vector<std::string> phases;
        std::vector<Seen> answers;            // every answer, grouped by stream, in order within one
        std::optional<std::uint32_t> goaway;  // the error the node ends the connection with
    } cases[] = {
        {"streams opened in order", {get(1), get(3)}, {{1, "200"}, {3, "200"}}, std::nullopt},
        {"HEADERS below a stream already opened", {get(5), get(3)}, {{5, "200"}}, kProtocolError},
        {"HEADERS on an id skipped before", {get(1), get(7), get(3)}, {{1, "200"}, {7, "200"}}, kProtocolError},
        {"HEADERS on ids skipped before the first stream", {get(5), get(1)}, {{5, "200"}}, kProtocolError},
        {"trailers are not a new stream",
         {refresh(1, {}) + h2::data(1, body, false) + h2::headers(1, {{"x-trailer", "1"}}, true) + get(3)},
         {{1, "401"}, {3, "200"}},
         std::nullopt},
        {"HEADERS again on a finished stream", {get(1), get(1)}, {{1, "200"}}, kStreamClosed},
        {"a stream id of the server's", {get(2)}, {}, kProtocolError},
        {"Expect: 100-continue gets the interim answer before the body is sent",
         {refresh(1, {{"expect", "100-continue"}}), h2::data(1, body, true)},
         {{1, "100"}, {1, "401"}},
         std::nullopt},
        {"Expect in other letter case",
         {refresh(1, {{"expect", "100-Continue"}}), h2::data(1, body, true)},
         {{1, "100"}, {1, "401"}},
         std::nullopt},
        {"a refusal needs no body and comes at once",
         {h2::headers(1, h2::request("POST", "/v1/groups/g/messages", {{"expect", "100-continue"}}), false)},
         {{1, "401"}},
         std::nullopt},
        {"an empty authority",
         {h2::headers(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", ""}, {":path", "/health"}}, true)},
         {{1, "RST 1"}},
         std::nullopt},
        {"no authority and no Host",
         {h2::headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/health"}}, true)},
         {{1, "RST 1"}},
         std::nullopt},
        {"Expect on a request that has ended",
         {h2::headers(1, h2::request("GET", "/health", {{"expect", "100-continue"}}), true)},
         {{1, "200"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h2::Client client(node_->port());
        ASSERT_TRUE(client.send(c.phases.front()));
        std::size_t phase = 1;
        std::vector<Seen> answers;
        std::optional<std::uint32_t> goaway;
        bool pinged = false;
        while (auto f = client.next()) {
            if (f->type == h2::kHeaders || f->type == h2::kRstStream) {
                answers.push_back({f->stream, f->type == h2::kHeaders
                                                  ? h2::field(client.decode(*f), ":status")
                                                  : "RST " + std::to_string(h2::u32(f->payload, 0))});
                if (phase < c.phases.size()) client.send(c.phases[phase++]);
            } else if (f->type == h2::kGoaway) {
                goaway = h2::u32(f->payload, 4);
                continue;  // the node closes the connection after it
            } else if (f->type == h2::kPing && (f->flags & h2::kAck)) {
                break;  // everything before it has been answered
            }
            // Once all answers are in, a ping's acknowledgement shows that nothing more comes.
            if (!goaway && !pinged && answers.size() >= c.answers.size() && phase == c.phases.size()) {
                pinged = true;
                client.send(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
            }
        }
        if (!c.goaway) EXPECT_TRUE(pinged && !client.tls().closed()) << "the connection ended";
        std::stable_sort(answers.begin(), answers.end(),
                         [](const Seen& a, const Seen& b) { return a.stream < b.stream; });
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(goaway, c.goaway);
    }
}

}  // namespace
}  // namespace quilban::node
