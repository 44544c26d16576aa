// Listing and posting messages.
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "common/text.h"
#include "node/internal/model/json_reader.h"
#include "node/internal/model/json_writer.h"
#include "node/internal/api/api.h"
#include "node/internal/api/handlers.h"
#include "node/internal/hub/hub.h"
#include "node/internal/api/respond.h"

namespace quilban::node::api {
namespace {

constexpr std::size_t kMaxClientIDBytes = 128;
constexpr std::size_t kMaxTextBytes = 65536;

void trimInput(store::CreateMessageInput& in) {
    in.ClientID = std::string(common::trim(in.ClientID));
    in.Kind = std::string(common::trim(in.Kind));
    in.Text = std::string(common::trim(in.Text));
    in.FileID = std::string(common::trim(in.FileID));
}

}  // namespace

std::int64_t pageSizeValue(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 0;
    std::string_view s = *text;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::int64_t v = 0;
    bool clamped = false;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        int d = c - '0';
        if (clamped) continue;
        // Accumulate towards the sign so that the lowest value fits too.
        if (negative) {
            if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                v = std::numeric_limits<std::int64_t>::min();
                clamped = true;
            } else {
                v = v * 10 - d;
            }
        } else {
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
                v = std::numeric_limits<std::int64_t>::max();
                clamped = true;
            } else {
                v = v * 10 + d;
            }
        }
    }
    return v;
}

boost::asio::awaitable<Response> listMessages(const HandlerContext& ctx, Request& req, const store::Auth& auth) {
    std::int64_t limit = pageSizeValue(req.queryValue("limit"));
    std::string before(common::trim(req.queryValue("before").value_or("")));
    // A page read since the last write is answered from memory, without the reader pool.
    if (auto known = ctx.store.KnownPage(auth, before, limit)) {
        std::string body;
        body.reserve(known->size() + 1);  // and the newline writeJSON adds
        body.assign(*known);
        co_return writeJSON(200, std::move(body));
    }
    // The page is encoded where it was read, straight from the rows: only the answer's one buffer
    // crosses to the I/O thread, and no message is copied into a record on the way. The rows come
    // newest first, so each is written on its own and the answer puts them in order. Store
    // operations are named before the co_await: g++ 12 destroys a temporary lambda argument of a
    // co_awaited call twice.
    auto pageOp = [g = auth.Group.ID, m = auth.Member.ID, before,
                   limit](store::Store& s) -> store::Result<std::string> {
        std::uint64_t const epoch = s.PageEpoch();
        model::JSONWriter rows;
        // A page of 50 short text messages takes about 19 KB: room for it without regrowing.
        rows.Reserve(24 * 1024);
        std::vector<std::size_t> ends;
        ends.reserve(100);
        auto row = [&](const model::MessageView& msg) {
            model::WriteJSON(rows, msg);
            ends.push_back(rows.Size());
        };
        auto done = s.VisitMessages(g, m, before, limit, row);
        if (!done) return done.error();
        const std::string& text = rows.str();
        std::string page;
        // The envelope, a comma between messages, and the newline writeJSON adds.
        page.reserve(sizeof R"({"messages":[]})" + text.size() + ends.size() + 1);
        page += R"({"messages":[)";
        for (std::size_t k = ends.size(); k-- > 0;) {
            std::size_t from = k == 0 ? 0 : ends[k - 1];
            page.append(text, from, ends[k] - from);
            if (k > 0) page += ',';
        }
        page += "]}";
        if (!ends.empty()) s.RememberPage(g, before, limit, epoch, std::make_shared<std::string const>(page));
        return page;
    };
    std::stop_token stop = req.stopToken();
    auto json = co_await store::CallRead(ctx.store, std::move(pageOp), std::move(stop));
    if (!json) co_return writeError(json.error(), "ListMessages");
    co_return writeJSON(200, std::move(*json));
}

boost::asio::awaitable<Response> createMessage(const HandlerContext& ctx, Request& req, const store::Auth& auth) {
    store::CreateMessageInput in;
    std::function<void(model::Binder&, const model::JSONValue&)> bind = [&in](model::Binder& b,
                                                                              const model::JSONValue& v) {
        b.Object(v, "CreateMessageInput", "store.CreateMessageInput",
                 {{"client_id", [&](const model::JSONValue& x) { b.String(x, in.ClientID); }},
                  {"kind", [&](const model::JSONValue& x) { b.String(x, in.Kind); }},
                  {"text", [&](const model::JSONValue& x) { b.String(x, in.Text); }},
                  {"file_id", [&](const model::JSONValue& x) { b.String(x, in.FileID); }}});
    };
    std::optional<Response> refused = co_await decodeJSON(req, bind);
    if (refused) co_return std::move(*refused);
    trimInput(in);
    if (in.ClientID.empty() || in.ClientID.size() > kMaxClientIDBytes)
        co_return writeStatusError(400, "invalid_client_id", "client_id is required");
    if (in.Kind != "text" && in.Kind != "image" && in.Kind != "file")
        co_return writeStatusError(400, "invalid_kind", "unsupported message kind");
    if (in.Text.size() > kMaxTextBytes || (in.Kind == "text" && in.Text.empty()))
        co_return writeStatusError(400, "invalid_text", "message text is invalid");
    if (in.Kind != "text" && in.FileID.empty()) co_return writeStatusError(400, "file_required", "file_id is required");
    auto msgOp = [g = auth.Group.ID, sender = auth.Member, in](store::Store& s) {
        return s.CreateMessage(g, sender, in);
    };
    std::stop_token stop = req.stopToken();
    auto msg = co_await store::Call(ctx.store, std::move(msgOp), std::move(stop));
    if (!msg) co_return writeError(msg.error(), "CreateMessage");
    std::string json = model::ToJSON(*msg);
    if (ctx.hub) hub::Emit(*ctx.hub, ctx.store.NodeID(), auth.Group.ID, "message.new", json);
    co_return writeJSON(201, std::move(json));
}

}  // namespace quilban::node::api
