#include "desktop/src/net/http_client.h"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace quilban::desktop::net {
namespace {

// An answer larger than this is not one the account service or a node would send; stop reading.
constexpr std::size_t kMaxBody = 8u << 20;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL checks a request builder makes before anything is sent.
std::optional<std::string> url_problem(std::string const& url) {
    auto const u = boost::urls::parse_absolute_uri(url);
    if (!u) return "relative URL without a base";
    if (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https)
        return "URL scheme is not allowed";
    if (!u->has_authority() || u->host().empty()) return "empty host";
    return std::nullopt;
}

struct Transfer {
    std::string body;
    bool head_seen = false;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t const len = size * n;
    if (t->body.size() + len > kMaxBody) {
        t->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    t->body.append(data, len);
    return len;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->head_seen = true;
    return size * n;
}

}  // namespace

struct HttpClient::Impl {
    ClientOptions options;
    std::unique_ptr<X509, X509Free> extra_root;

    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->extra_root) {
            X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
            // The default roots are already loaded; a root that is among them already is fine.
            X509_STORE_add_cert(store, self->extra_root.get());
        }
        return CURLE_OK;
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::make(ClientOptions options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    if (!options.extra_root_pem.empty()) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(options.extra_root_pem.data(), static_cast<int>(options.extra_root_pem.size())), &BIO_free);
        impl->extra_root.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!impl->extra_root) return fail("builder error: the trusted root is not a PEM certificate");
    }
    impl->options = std::move(options);
    return HttpClient(std::move(impl));
}

Result<Response> HttpClient::post_json(std::string const& url, std::string const& body,
                                       std::vector<std::pair<std::string, std::string>> const& headers) {
    return perform(url, &body, headers);
}

Result<Response> HttpClient::get(std::string const& url) { return perform(url, nullptr, {}); }

Result<Response> HttpClient::perform(std::string const& url, std::string const* body,
                                     std::vector<std::pair<std::string, std::string>> const& headers) {
    if (auto const problem = url_problem(url)) return fail("builder error: " + *problem);
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return fail("builder error: the HTTP client could not be created");
    CURL* h = curl.get();

    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    std::unique_ptr<curl_slist, SlistFree> list;
    auto add_header = [&](std::string const& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
    };
    if (body) add_header("Content-Type: application/json");
    for (auto const& [name, value] : headers) add_header(name + ": " + value);
    // curl would add "Expect: 100-continue" for larger bodies and wait for it; the services we
    // talk to never ask for that.
    add_header("Expect:");

    auto const& o = impl_->options;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl_->extra_root) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
    }
    if (o.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    if (o.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
    if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    CURLcode const rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.too_large) detail = "the answer is larger than " + std::to_string(kMaxBody) + " bytes";
        if (!t.head_seen) return fail("error sending request for url (" + url + "): " + detail);
        return fail("request or response body error: " + detail);
    }
    Response r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t.body);
    return r;
}

Result<boost::json::value> decode_json(std::string const& body) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec) return fail("error decoding response body");
    return v;
}

}  // namespace quilban::desktop::net
