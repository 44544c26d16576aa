#include "desktop/tests/account/fake_account.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace quilban::desktop::testing {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

FakeAccount::FakeAccount() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    io_thread_ = std::thread([this] { io_.run(); });
}

FakeAccount::~FakeAccount() {
    release();
    boost::asio::post(io_, [this] { acceptor_.close(); });
    io_thread_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard lock(mu_);
        conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
}

std::string FakeAccount::base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/v1";
}

void FakeAccount::on_request(std::function<FakeReply(FakeRequest const&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeAccount::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool FakeAccount::wait_for_requests(std::size_t n, std::chrono::seconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeAccount::hold(std::string target) {
    std::lock_guard lock(mu_);
    held_ = std::move(target);
}

void FakeAccount::release() {
    {
        std::lock_guard lock(mu_);
        held_.clear();
    }
    cv_.notify_all();
}

void FakeAccount::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
        if (ec) return;  // closed: the fake is going away
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
        accept();
    });
}

void FakeAccount::serve(tcp::socket socket) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buf, req, ec);
    if (ec) return;
    FakeRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (auto const& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
    }
    std::function<FakeReply(FakeRequest const&)> handler;
    {
        std::unique_lock lock(mu_);
        requests_.push_back(r);
        cv_.notify_all();
        // Bounded, so a test that forgets to release cannot hang the run.
        cv_.wait_for(lock, std::chrono::seconds(120), [&] { return held_.empty() || held_ != r.target; });
        handler = handler_;
    }
    FakeReply reply = handler ? handler(r) : FakeReply{404, "{}"};
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::connection, "close");
    res.body() = reply.body;
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace quilban::desktop::testing
