// The invite landing page.
#include "common/text.h"
#include "node/internal/api/handlers.h"
#include "node/internal/api/invite_page.h"
#include "node/internal/api/respond.h"

namespace quilban::node::api {

boost::asio::awaitable<Response> inviteLanding(const HandlerContext& ctx, Request& req) {
    std::string code(req.pathValue("code"));
    auto previewOp = [code](store::Store& s) { return s.PreviewInvite(code); };
    std::stop_token stop = req.stopToken();
    auto preview = co_await store::CallRead(ctx.store, std::move(previewOp), std::move(stop));
    if (!preview) co_return writeError(preview.error(), "PreviewInvite");
    std::string pin(common::trim(req.queryValue("pin").value_or("")));
    if (!pin.empty() && !validTLSPin(pin)) co_return writeStatusError(400, "invalid_tls_pin", "invalid TLS pin");

    std::string base = ctx.config.PublicURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = std::string(req.tls ? "https" : "http") + "://" + std::string(req.headers.value("Host"));

    invitePageData data;
    data.Title = preview->Group.Title;
    data.DeepLink = inviteJoinLink(base, code, preview->Group.ID, pin);
    data.Node = base;
    Response resp(200);
    resp.headers.set("Content-Type", kInvitePageContentType);
    resp.headers.set("Cache-Control", kInvitePageCacheControl);
    resp.headers.set("Content-Security-Policy", kInvitePageCSP);
    resp.body = renderInvitePage(data);
    co_return resp;
}

}  // namespace quilban::node::api
