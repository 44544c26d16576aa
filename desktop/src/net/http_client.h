#pragma once
// A small HTTPS client over libcurl: one easy handle per client, TLS 1.2 or newer, the server
// verified against the system's public roots (plus one extra trusted root when given). Failures
// are one English text shaped like the texts the page has always shown ("error sending request
// for url (…)", "error decoding response body").
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/record/result.h"

namespace quilban::desktop::net {

struct ClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // From connecting until the answer's body has been read.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::string user_agent;      // empty: no User-Agent header at all
    std::string extra_root_pem;  // one PEM certificate trusted beside the default roots
};

struct Response {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    // Fails with "builder error: …" when the options cannot be used (an unreadable root PEM).
    static Result<HttpClient> make(ClientOptions options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // POSTs body with "Content-Type: application/json" and the extra headers, and reads the whole
    // answer. Any status is a success here; only a failed exchange is an error.
    Result<Response> post_json(std::string const& url, std::string const& body,
                               std::vector<std::pair<std::string, std::string>> const& headers = {});
    // GET, for probes; same rules.
    Result<Response> get(std::string const& url);

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    Result<Response> perform(std::string const& url, std::string const* body,
                             std::vector<std::pair<std::string, std::string>> const& headers);
    std::unique_ptr<Impl> impl_;
};

// Reads an answer body as JSON: the value, or "error decoding response body".
Result<boost::json::value> decode_json(std::string const& body);

}  // namespace quilban::desktop::net
