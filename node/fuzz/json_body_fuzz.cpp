// Input: a request body for the strict JSON reader, bound to a message post's fields. The body
// is read twice, whole and in one-byte pieces; both readings must agree, since how a body is
// cut into pieces is the peer's choice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "node/internal/api/api.h"
#include "node/tests/files/string_body.h"

namespace asio = boost::asio;
using namespace quilban::node;

namespace {

struct Outcome {
    bool accepted = false;
    int status = 0;
    std::string client, kind, text, file;
    std::int64_t number = 0;
    bool flag = false;
};

Outcome decode(const std::string& body, std::size_t piece) {
    asio::io_context io;
    Outcome out;
    httpd::Request req;
    req.method = "POST";
    req.setBodySource(std::make_shared<testing::StringBody>(body, piece));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::function<void(model::Binder&, const model::JSONValue&)> bind = [&](model::Binder& b,
                                                                                    const model::JSONValue& v) {
                b.Object(v, "Input", "fuzz.Input",
                         {{"client_id", [&](const model::JSONValue& x) { b.String(x, out.client); }},
                          {"kind", [&](const model::JSONValue& x) { b.String(x, out.kind); }},
                          {"text", [&](const model::JSONValue& x) { b.String(x, out.text); }},
                          {"file_id", [&](const model::JSONValue& x) { b.String(x, out.file); }},
                          {"max_uses", [&](const model::JSONValue& x) { b.Int(x, out.number); }},
                          {"flag", [&](const model::JSONValue& x) { b.Bool(x, out.flag); }}});
            };
            std::optional<httpd::Response> refused = co_await api::decodeJSON(req, bind);
            out.accepted = !refused;
            if (refused) out.status = refused->status;
        },
        asio::detached);
    io.run();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    Outcome whole = decode(body, body.size() + 1);
    Outcome bytes = decode(body, 1);
    if (whole.accepted != bytes.accepted || whole.status != bytes.status) std::abort();
    if (!whole.accepted && whole.status != 400) std::abort();  // every refusal is the 400 answer
    if (whole.accepted && (whole.client != bytes.client || whole.kind != bytes.kind || whole.text != bytes.text ||
                           whole.file != bytes.file || whole.number != bytes.number || whole.flag != bytes.flag))
        std::abort();
    return 0;
}
