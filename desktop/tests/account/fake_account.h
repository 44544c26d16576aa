#pragma once
// A stand-in for the account service on 127.0.0.1: plain HTTP, one thread per connection, each
// request recorded and answered by the test's handler.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilban::desktop::testing {

struct FakeRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class FakeAccount {
public:
    FakeAccount();
    ~FakeAccount();
    FakeAccount(FakeAccount const&) = delete;
    FakeAccount& operator=(FakeAccount const&) = delete;

    // "http://127.0.0.1:<port>/api/v1"
    std::string base() const;
    void on_request(std::function<FakeReply(FakeRequest const&)> handler);
    std::vector<FakeRequest> requests() const;
    // Waits until at least n requests have arrived; false after the limit.
    bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const;

    // While held, answers to requests for `target` wait until release().
    void hold(std::string target);
    void release();

private:
    void accept();
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread io_thread_;
    mutable std::mutex mu_;  // mu_ guards handler_, requests_, held_, conns_
    mutable std::condition_variable cv_;
    std::function<FakeReply(FakeRequest const&)> handler_;
    std::vector<FakeRequest> requests_;
    std::string held_;
    std::vector<std::thread> conns_;
};

}  // namespace quilban::desktop::testing
