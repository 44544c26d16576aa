// The real program under Xvfb, driven through WebKitWebDriver: each test starts the program in a
// WebDriver session and talks to its page.
#include <boost/json.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "desktop/tests/account/fake_account.h"
#include "tests/support/loopback_port.h"

extern char** environ;

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// A child process, ended by its PID when the owner goes.
class Child {
public:
    Child() = default;
    Child(std::vector<std::string> argv, std::vector<std::string> env, std::vector<int> keep_fds = {}) {
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

unsigned short free_port() { return quilban::tests::FreeLoopbackPort(); }

size_t collect(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

// One WebDriver request; every call has a time limit so a stuck driver fails the test instead
// of hanging it.
json::value request(std::string const& method, std::string const& url, json::value const* body = nullptr,
                    long* status = nullptr) {
    CURL* h = curl_easy_init();
    std::string out, payload = body ? json::serialize(*body) : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    CURLcode const rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (status) *status = rc == CURLE_OK ? code : -1;
    if (rc != CURLE_OK || out.empty()) return nullptr;
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    return ec ? json::value(nullptr) : v;
}

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        scratch_ = fs::temp_directory_path() / ("quilban-gui-" + std::to_string(getpid()));
        fs::remove_all(scratch_);
        fs::create_directories(scratch_ / "home");
        open_log_ = scratch_ / "opened.txt";

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                       "-noreset"},
                      base_env());
        close(fds[1]);
        std::string display;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        close(fds[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        display_ = ":" + display;

        port_ = free_port();
        auto env = base_env();
        env.push_back("DISPLAY=" + display_);
        driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        // Wait until the driver answers, with a bound on the number of tries.
        bool ready = false;
        for (int i = 0; i < 2400 && !ready; ++i) {  // up to two minutes on a loaded machine
            long status = 0;
            auto const v = request("GET", base_ + "/status", nullptr, &status);
            ready = status == 200;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(ready) << "WebKitWebDriver did not come up";
    }

    void TearDown() override {
        end_program();
        driver_.stop();
        xvfb_.stop();
        fs::remove_all(scratch_);
    }

    std::vector<std::string> base_env() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view const kv(*e);
            for (char const* drop : {"DISPLAY=", "HOME=", "XDG_", "WEBKIT_DISABLE_", "QUILBAN_TOVIK_OPEN_URL_LOG=",
                                     "QUILBAN_SSH_API_BASE=", "WAYLAND_DISPLAY=", "http_proxy=", "HTTP_PROXY=",
                                     "https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="})
                if (kv.starts_with(drop)) goto skip;
            env.emplace_back(kv);
        skip:;
        }
        auto const home = (scratch_ / "home").string();
        env.push_back("HOME=" + home);
        env.push_back("XDG_DATA_HOME=" + home + "/data");
        env.push_back("XDG_CACHE_HOME=" + home + "/cache");
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("QUILBAN_TOVIK_OPEN_URL_LOG=" + open_log_.string());
        env.push_back("QUILBAN_SSH_API_BASE=" + account_.base());
        return env;
    }

    // Starts the program in a session and waits until its page has loaded.
    void start_program() {
        json::value caps = {{"capabilities",
                             {{"alwaysMatch",
                               {{"webkitgtk:browserOptions",
                                 {{"binary", QUILBAN_TOVIK_BINARY}, {"args", json::array{"--automation"}}}}}}}}};
        auto const v = request("POST", base_ + "/session", &caps);
        ASSERT_TRUE(v.is_object()) << "no session";
        auto const* id = v.at("value").as_object().if_contains("sessionId");
        ASSERT_TRUE(id) << json::serialize(v);
        session_ = base_ + "/session/" + std::string(id->as_string());
        for (int i = 0; i < 2400; ++i) {
            if (sync("return document.readyState === 'complete' && !!window.__QUILBAN__") == true) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the page did not load";
    }

    // Deleting the session closes the window, which ends the program.
    void end_program() {
        if (session_.empty()) return;
        request("DELETE", session_);
        session_.clear();
    }

    json::value sync(std::string script) {
        json::value body = {{"script", script}, {"args", json::array{}}};
        auto v = request("POST", session_ + "/execute/sync", &body);
        return v.is_object() ? v.at("value") : json::value();
    }

    // Runs script with `done` bound to the completion callback.
    json::value async(std::string script) {
        json::value body = {{"script", "var done = arguments[arguments.length - 1];\n" + script},
                            {"args", json::array{}}};
        auto v = request("POST", session_ + "/execute/async", &body);
        return v.is_object() ? v.at("value") : json::value();
    }

    json::value settle(std::string promise) {
        return async("(" + promise + ").then(function (v) { done({ ok: v }); }, function (e) { done({ err: e }); });");
    }

    // Clicks the first element matching css the way a user does (a user gesture for the page).
    void click(std::string const& css) {
        json::value find = {{"using", "css selector"}, {"value", css}};
        auto const found = request("POST", session_ + "/element", &find);
        ASSERT_TRUE(found.is_object() && found.at("value").is_object()) << css;
        auto const& handle = found.at("value").as_object();
        ASSERT_FALSE(handle.empty()) << json::serialize(found);
        std::string const id(handle.begin()->value().as_string());
        json::value none = json::object{};
        auto const clicked = request("POST", session_ + "/element/" + id + "/click", &none);
        ASSERT_TRUE(clicked.is_object() && clicked.at("value").is_null()) << json::serialize(clicked);
    }

    json::value set_rect(int w, int h) {
        json::value body = {{"width", w}, {"height", h}};
        return request("POST", session_ + "/window/rect", &body).at("value");
    }

    json::value inner_size() { return sync("return [window.innerWidth, window.innerHeight];"); }

    quilban::desktop::testing::FakeAccount account_;
    fs::path scratch_, open_log_;
    std::string display_, base_, session_;
    unsigned short port_ = 0;
    Child xvfb_, driver_;
};

TEST_F(Window, OpensCentredAtItsSizeAndKeepsItsMinimum) {
    start_program();
    EXPECT_EQ(inner_size(), (json::array{1120, 760}));
    EXPECT_EQ(sync("return document.title;"), "QUILBANtovik");
    auto const rect = request("GET", session_ + "/window/rect").at("value");
    EXPECT_EQ(rect.at("x"), (1600 - 1120) / 2);
    EXPECT_EQ(rect.at("y"), (1200 - 760) / 2);

    // A screenshot of the window once the page shows its first view, for people to look at.
    for (int i = 0; i < 2400; ++i) {
        if (sync("return !!document.querySelector('input') || !!document.getElementById('app').dataset.status;") ==
            true)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto const shot = request("GET", session_ + "/screenshot").at("value");
    auto const png =
        quilban::common::base64_decode(std::string(shot.as_string()), quilban::common::base64_std_padded());
    ASSERT_TRUE(png.bytes);
    std::ofstream(fs::path(QUILBAN_SHOT_DIR) / "quilban-tovik-window.png", std::ios::binary) << *png.bytes;

    set_rect(500, 400);
    EXPECT_EQ(inner_size(), (json::array{900, 620}));
    set_rect(1400, 1000);
    EXPECT_EQ(inner_size(), (json::array{1400, 1000}));
}

TEST_F(Window, HtmlAnswerCarriesThePolicyAndInlineScriptsDoNotRun) {
    start_program();
    auto const csp =
        settle("fetch('/index.html').then(function (r) { return r.headers.get('Content-Security-Policy'); })");
    ASSERT_TRUE(csp.as_object().contains("ok")) << json::serialize(csp);
    std::string const policy(csp.at("ok").as_string());
    EXPECT_TRUE(
        policy.starts_with("default-src 'self' quilban://localhost; style-src 'self' 'unsafe-inline'; "
                           "connect-src 'self' quilban://localhost; object-src 'none'; base-uri 'none'; "
                           "form-action 'none'; script-src 'self' 'sha256-"))
        << policy;
    EXPECT_EQ(sync("return location.href;"), "quilban://localhost/index.html");
    EXPECT_EQ(sync("return window.isSecureContext;"), true);

    // An inline script is refused by the policy: the violation is reported and the script never runs.
    auto const inline_run = async(R"JS(
        document.addEventListener('securitypolicyviolation', function (e) {
          done({ scriptSrc: e.effectiveDirective.indexOf('script-src') === 0, ran: window.__inlineRan === true });
        }, { once: true });
        var s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        if (window.__inlineRan === true) done({ ran: true });
    )JS");
    EXPECT_EQ(inline_run, (json::object{{"scriptSrc", true}, {"ran", false}})) << json::serialize(inline_run);
}

TEST_F(Window, CommandsAndEventsThroughTheBridge) {
    start_program();
    EXPECT_EQ(settle("window.__QUILBAN__.invoke('auth_status', {})"),
              json::parse(R"({"ok":{"authenticated":false,"totpRequired":false,"loginChallenge":"","user":null}})"));
    EXPECT_EQ(settle("window.__QUILBAN__.invoke('Login', {})"), (json::object{{"err", "Command Login not found"}}));
    EXPECT_EQ(
        settle("window.__QUILBAN__.invoke('login', {})"),
        (json::object{{"err", "invalid args `input` for command `login`: command login missing required key input"}}));

    auto const got = async(R"JS(
        var Q = window.__QUILBAN__, first = [], second = [];
        Q.listen('injector-progress', function (e) { first.push(e); }).then(function (stopFirst) {
          return Q.listen('injector-progress', function (e) {
            second.push(e);
            if (second.length === 1) {
              stopFirst();
              Q.emit('injector-progress', { stage: 'connect', message: 'Подключение' });
            } else {
              done({ first: first, second: second });
            }
          });
        }).then(function () { return Q.emit('other-event', 1); })
          .then(function () { return Q.emit('injector-progress', { stage: 'validate', message: 'Проверка' }); });
    )JS");
    // The first listener stopped listening after the first event; neither heard the other event.
    EXPECT_EQ(got, json::parse(R"({
        "first": [{"event":"injector-progress","payload":{"stage":"validate","message":"Проверка"}}],
        "second": [{"event":"injector-progress","payload":{"stage":"validate","message":"Проверка"}},
                   {"event":"injector-progress","payload":{"stage":"connect","message":"Подключение"}}]})"))
        << json::serialize(got);
}

TEST_F(Window, SignInAndOutThroughTheBridge) {
    account_.on_request([](quilban::desktop::testing::FakeRequest const& r) {
        if (r.target.ends_with("/auth/logout")) return quilban::desktop::testing::FakeReply{200, "{}"};
        return quilban::desktop::testing::FakeReply{
            200, R"({"tokens":{"access_token":"a","refresh_token":"r"},"user":{"username":"owner"}})"};
    });
    start_program();
    auto const in = settle(R"JS(window.__QUILBAN__.invoke('login', { input: {
        username: ' owner ', password: 'pw', deviceId: 'device-1', totpCode: null, loginChallenge: null } }))JS");
    EXPECT_EQ(
        in,
        json::parse(
            R"({"ok":{"authenticated":true,"totpRequired":false,"loginChallenge":"","user":{"username":"owner"}}})"))
        << json::serialize(in);
    EXPECT_EQ(settle("window.__QUILBAN__.invoke('auth_status')").at("ok").at("authenticated"), true);
    EXPECT_EQ(settle("window.__QUILBAN__.invoke('logout')"), (json::object{{"ok", nullptr}}));
    EXPECT_EQ(settle("window.__QUILBAN__.invoke('auth_status')").at("ok").at("authenticated"), false);
    auto const sent = account_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0].body).at("username"), "owner");
    EXPECT_EQ(json::parse(sent[0].body).at("client_device_id"), "device-1");
    EXPECT_EQ(sent[1].body, R"({"refresh_token":"r"})");
}

// A site on another loopback origin, which the window must never show: it counts the HTTP
// requests it is sent and answers each with a small page. A connection that sends nothing (a
// browser may open one ahead of a navigation it then refuses) is held open and not counted.
class OtherSite {
public:
    OtherSite() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~OtherSite() {
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    int requests() const { return requests_.load(); }
    // Whether a request arrives within the limit, as one would for an admitted navigation.
    bool reached(std::chrono::milliseconds limit) const {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (requests_.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return requests_.load() > 0;
    }

private:
    struct Conn {
        boost::asio::ip::tcp::socket socket;
        std::string in;
    };
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            serve(std::make_shared<Conn>(Conn{std::move(s), {}}));
            accept();
        });
    }
    void serve(std::shared_ptr<Conn> conn) {
        auto& in = conn->in;
        boost::asio::async_read_until(conn->socket, boost::asio::dynamic_buffer(in), "\r\n\r\n",
                                      [this, conn](boost::system::error_code ec, std::size_t) {
                                          if (ec) return;
                                          ++requests_;
                                          static constexpr std::string_view page =
                                              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 19\r\n"
                                              "Connection: close\r\n\r\n<p>another site</p>";
                                          boost::asio::async_write(conn->socket, boost::asio::buffer(page),
                                                                   [conn](boost::system::error_code, std::size_t) {});
                                      });
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(Window, StaysOnItsOwnPage) {
    OtherSite other;
    start_program();
    // A mark on the page's window object: any page that replaced ours would not have it.
    ASSERT_EQ(sync("window.__ours = 'yes'; return window.__ours;"), "yes");
    std::string const url = other.url();
    // Puts a probe above the page's own layout, where a user's click reaches it.
    std::string const kOnTop =
        "function onTop(e) { e.style.cssText = 'position:fixed;left:0;top:0;z-index:2147483647;padding:8px';"
        "document.body.appendChild(e); } ";
    struct Row {
        char const* what;
        std::string script;
        bool user_click;  // the script sets up #probe, which is then clicked as a user would
    } const rows[] = {
        {"location assignment", "window.location = U;", false},
        {"location.replace", "location.replace(U);", false},
        {"top.location.href", "top.location.href = U;", false},
        {"window.open from a script", "window.open(U);", false},
        {"window.open from a click",
         "var b = document.createElement('button'); b.id = 'probe'; b.textContent = 'probe';"
         "b.addEventListener('click', function () { window.open(U, 'other'); }); onTop(b);",
         true},
        {"a clicked link without a target",
         "var a = document.createElement('a'); a.id = 'probe'; a.href = U; a.textContent = 'probe'; onTop(a);", true},
        {"a clicked new-window link the opener does not take",
         "var a = document.createElement('a'); a.id = 'probe'; a.href = 'data:text/html,<p>x</p>';"
         "a.target = '_blank'; a.textContent = 'probe'; onTop(a);",
         true},
        {"a form submitted elsewhere",
         "var f = document.createElement('form'); f.method = 'post'; f.action = U;"
         "document.body.appendChild(f); f.submit();",
         false},
        {"a refresh to another page",
         "var m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + U;"
         "document.head.appendChild(m);",
         false},
        {"a data: page", "window.location = 'data:text/html,<p>x</p>';", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        sync("var U = '" + url + "'; " + kOnTop + row.script + " return 1;");
        if (row.user_click) click("#probe");
        EXPECT_FALSE(other.reached(std::chrono::seconds(2)));
        // A page that got away ends the test: the rows after it would run on that page.
        ASSERT_EQ(sync("var p = document.getElementById('probe'); if (p) p.remove();"
                       "return [location.href, window.__ours, typeof window.__QUILBAN__];"),
                  (json::array{"quilban://localhost/index.html", "yes", "object"}));
    }
    EXPECT_EQ(other.requests(), 0);
    // The page is still the program's own, with the bridge and its events.
    EXPECT_EQ(settle("window.__QUILBAN__.invoke('auth_status')").at("ok").at("authenticated"), false);
    auto const heard = async(R"JS(
        window.__QUILBAN__.listen('injector-progress', function (e) { done(e.payload); })
          .then(function () { return window.__QUILBAN__.emit('injector-progress', { stage: 'done', message: 'ok' }); });
    )JS");
    EXPECT_EQ(heard, (json::object{{"stage", "done"}, {"message", "ok"}}));
    // A navigation within the page itself still works.
    EXPECT_EQ(sync("location.hash = 'top'; return location.href;"), "quilban://localhost/index.html#top");
}

TEST_F(Window, PolicyRefusesPluginsBaseUrlsAndFormTargetsEvenOnItsOwnOrigin) {
    start_program();
    ASSERT_EQ(sync("window.__ours = 'yes'; return window.__ours;"), "yes");
    struct Row {
        char const* what;
        char const* trigger;
        char const* directive;
    } const rows[] = {
        {"an object element",
         "var o = document.createElement('object'); o.data = '/index.html'; document.body.appendChild(o);",
         "object-src"},
        {"a base element",
         "var b = document.createElement('base'); b.href = 'quilban://localhost/assets/'; "
         "document.head.appendChild(b);",
         "base-uri"},
        {"a form submission",
         "var f = document.createElement('form'); f.method = 'post'; f.action = '/index.html';"
         "document.body.appendChild(f); f.submit();",
         "form-action"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const seen = async(std::string(R"JS(
            document.addEventListener('securitypolicyviolation', function (e) { done(e.effectiveDirective); },
                                      { once: true });
            setTimeout(function () { done('no violation'); }, 5000);
        )JS") + row.trigger);
        EXPECT_EQ(seen, json::value(row.directive));
    }
    // The base element was ignored and the form went nowhere: the page is the same document.
    EXPECT_EQ(sync("return [document.baseURI, window.__ours];"),
              (json::array{"quilban://localhost/index.html", "yes"}));
}

TEST_F(Window, OpenerScope) {
    start_program();
    EXPECT_EQ(settle("window.__QUILBAN__.openUrl('ftp://example.org/file')"),
              (json::object{{"err", "Not allowed to open url ftp://example.org/file"}}));
    std::string const link = "sandrilo://selfhost/connect?group=g&base=https%3A%2F%2Fh%3A7443&pin=ab";
    EXPECT_EQ(settle("window.__QUILBAN__.openUrl('" + link + "')"), (json::object{{"ok", nullptr}}));
    // The link-click rule: a new-window link goes to the opener, and the page stays.
    EXPECT_EQ(settle(R"JS(new Promise(function (resolve) {
        var a = document.createElement('a');
        a.href = 'https://example.org/help'; a.target = '_blank'; a.textContent = 'help';
        document.body.appendChild(a); a.click(); a.remove();
        window.__QUILBAN__.invoke('auth_status').then(function () { resolve(location.href); });
      }))JS"),
              (json::object{{"ok", "quilban://localhost/index.html"}}));
    std::ifstream in(open_log_);
    std::stringstream lines;
    lines << in.rdbuf();
    EXPECT_EQ(lines.str(), link + "\nhttps://example.org/help\n");
}

TEST_F(Window, LocalStorageSurvivesARestart) {
    start_program();
    EXPECT_EQ(sync("localStorage.setItem('quilban_tovik_device_id', 'device-42'); return 1;"), 1);
    end_program();
    start_program();
    EXPECT_EQ(sync("return localStorage.getItem('quilban_tovik_device_id');"), "device-42");
}

}  // namespace
