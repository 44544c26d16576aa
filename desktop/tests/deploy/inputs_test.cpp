// The checks made before any SSH work and the readers of the commands' input records.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/encoding.h"
#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/inputs.h"

namespace quilban::desktop::deploy {
namespace {
namespace json = boost::json;

constexpr char kBadAddress[] = "Некорректный адрес сервера";
constexpr char kNotAHost[] = "Укажите IP или DNS-имя без протокола";

std::string repeat(std::string const& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ValidateServerAddress, Table) {
    struct Case {
        std::string address;
        std::string error;  // empty: accepted
    };
    Case const cases[] = {
        {"example.com", ""},
        {"  host.example.org \t", ""},
        {"203.0.113.7", ""},
        {"2001:db8::1", ""},
        {"::1", ""},
        {"::ffff:192.0.2.1", ""},
        {"fe80:0:0:0:0:0:0:1", ""},
        {"[2001:db8::1]", kNotAHost},
        {"fe80::1%eth0", kNotAHost},
        {"2001:db8::/64", kNotAHost},
        {"300.1.1.1", ""},  // no IPv4 address, but a valid host name
        {"1.2.3", ""},
        {"my-host", ""},
        {"https://example.com", kNotAHost},
        {"example.com:22", kNotAHost},
        {".example.com", kNotAHost},
        {"example.com.", kNotAHost},
        {"example..com", kNotAHost},
        {"user@example.com", kNotAHost},
        {"exa mple.com", kNotAHost},
        {"", kBadAddress},
        {" \t\n", kBadAddress},
        {repeat("a", 253), ""},
        {repeat("a", 254), kBadAddress},
        {repeat("д", 127), kBadAddress},
        {repeat("д", 20), kNotAHost},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto st = validate_server_address(c.address);
        EXPECT_EQ(st ? std::string() : st.error(), c.error);
    }
}

std::string token_of(std::string const& json_text) {
    return common::base64_encode(json_text, common::base64_url_raw());
}

DeployInput good_input() {
    DeployInput in;
    in.host = "203.0.113.7";
    in.sshPort = 22;
    in.servicePort = 7443;
    in.username = "root";
    in.authKind = "password";
    in.password = "secret";
    in.expectedFingerprint = "SHA256:abc";
    in.deploymentToken = token_of(R"({"v":1,"group_id":"g-1","title":"Клуб"})");
    return in;
}

TEST(ValidateDeployInput, RulesInOrder) {
    struct Case {
        char const* what;
        void (*change)(DeployInput&);
        std::string error;
    };
    Case const cases[] = {
        {"valid", [](DeployInput&) {}, ""},
        {"address before port",
         [](DeployInput& i) {
             i.host = "https://x";
             i.sshPort = 0;
         },
         kNotAHost},
        {"ssh port 0",
         [](DeployInput& i) {
             i.sshPort = 0;
             i.servicePort = 1;
         },
         "Некорректный SSH-порт"},
        {"ssh port 65535", [](DeployInput& i) { i.sshPort = 65535; }, ""},
        {"node port 1023", [](DeployInput& i) { i.servicePort = 1023; }, "Порт узла должен быть от 1024 до 65535"},
        {"node port 1024", [](DeployInput& i) { i.servicePort = 1024; }, ""},
        {"user name chars", [](DeployInput& i) { i.username = "deploy_user-2"; }, ""},
        {"user name blank", [](DeployInput& i) { i.username = "  "; }, "Некорректный SSH-логин"},
        {"user name padded", [](DeployInput& i) { i.username = " root"; }, "Некорректный SSH-логин"},
        {"user name dot", [](DeployInput& i) { i.username = "a.b"; }, "Некорректный SSH-логин"},
        {"user name at", [](DeployInput& i) { i.username = "a@b"; }, "Некорректный SSH-логин"},
        {"no fingerprint",
         [](DeployInput& i) {
             i.expectedFingerprint = " ";
             i.authKind = "x";
         },
         "Сначала проверьте host key сервера"},
        {"auth kind case", [](DeployInput& i) { i.authKind = "Password"; }, "Неизвестный способ SSH-входа"},
        {"auth kind blank", [](DeployInput& i) { i.authKind = " key"; }, "Неизвестный способ SSH-входа"},
        {"password of a blank", [](DeployInput& i) { i.password = " "; }, ""},
        {"password empty", [](DeployInput& i) { i.password = ""; }, "Введите SSH-пароль"},
        {"key blank",
         [](DeployInput& i) {
             i.authKind = "key";
             i.privateKey = " \n\r\n ";
         },
         "Выберите приватный SSH-ключ"},
        {"key ignores password",
         [](DeployInput& i) {
             i.authKind = "key";
             i.password = "";
             i.privateKey = "k";
         },
         ""},
        {"sudo password line feed",
         [](DeployInput& i) {
             i.username = "deploy";
             i.sudoPassword = "pw\nreboot";
             i.deploymentToken = "@@";
         },
         "Пароль sudo не должен содержать перевод строки"},
        {"sudo password carriage return",
         [](DeployInput& i) {
             i.username = "deploy";
             i.sudoPassword = "pw\r";
         },
         "Пароль sudo не должен содержать перевод строки"},
        {"sudo password blanks",
         [](DeployInput& i) {
             i.username = "deploy";
             i.sudoPassword = " pw\t";
         },
         ""},
        {"root never sends it", [](DeployInput& i) { i.sudoPassword = "pw\n"; }, ""},
        {"token last", [](DeployInput& i) { i.deploymentToken = "@@"; }, "Некорректный токен self-host группы"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = good_input();
        c.change(in);
        auto st = validate_deploy_input(in);
        EXPECT_EQ(st ? std::string() : st.error(), c.error);
    }
}

TEST(ParseDeploymentToken, Table) {
    constexpr char kBad[] = "Некорректный токен self-host группы";
    constexpr char kBroken[] = "Токен группы повреждён";
    constexpr char kNoGroup[] = "В токене отсутствует группа";
    struct Case {
        std::string token;
        std::string error;
        std::string group_id, title;
    };
    std::string const obj = R"({"group_id":" g ","title":"T\u00e9"})";
    std::string deep = repeat("[", 129) + repeat("]", 129);
    std::string deep_ok = R"({"x":)" + repeat("[", 127) + repeat("]", 127) + R"(,"group_id":"g","title":"t"})";
    Case const cases[] = {
        {token_of(obj), "", " g ", "Té"},
        {"  " + token_of(obj) + "\n", "", " g ", "Té"},
        {token_of(R"(["g","t"])"), "", "g", "t"},
        {token_of(R"({"v":99,"owner":{},"group_id":"g","title":"t","x":1,"x":2})"), "", "g", "t"},
        {token_of(obj + "\n"), "", " g ", "Té"},
        {token_of(deep_ok), "", "g", "t"},
        {"", kBroken, "", ""},
        {"   ", kBroken, "", ""},
        {token_of(obj) + "=", kBad, "", ""},
        {token_of(obj).insert(8, "\n"), kBad, "", ""},
        {token_of(obj).insert(8, "+"), kBad, "", ""},
        {"A", kBad, "", ""},
        {"AB", kBad, "", ""},  // unused bits set
        {token_of(obj + "x"), kBroken, "", ""},
        {token_of(R"({"group_id":"g","title":5})"), kBroken, "", ""},
        {token_of(R"({"group_id":"g"})"), kBroken, "", ""},
        {token_of(R"({"group_id":"g","title":"t","title":"u"})"), kBroken, "", ""},
        {token_of(R"({"group_id":"g","title":null})"), kBroken, "", ""},
        {token_of(R"(["g"])"), kBroken, "", ""},
        {token_of(R"(["g","t","u"])"), kBroken, "", ""},
        {token_of(R"(["g",{}])"), kBroken, "", ""},
        {token_of(R"("g")"), kBroken, "", ""},
        {token_of(deep), kBroken, "", ""},
        {token_of(R"({"group_id":"g","title":" "})"), kNoGroup, "", ""},
        {token_of(R"({"group_id":"","title":"t"})"), kNoGroup, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.token);
        auto r = parse_deployment_token(c.token);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->group_id, c.group_id);
            EXPECT_EQ(r->title, c.title);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ReadInputs, HostInputMessages) {
    struct Case {
        char const* json;
        std::string error;
    };
    Case const cases[] = {
        {R"({"host":" h ","port":22})", ""},
        {R"([" h ",22])", ""},
        {R"({"host":"h"})", "missing field `port`"},
        {R"({"port":22})", "missing field `host`"},
        {R"({"host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","port":2.5})", "invalid type: floating point `2.5`, expected u16"},
        {R"({"host":"h","port":"22"})", "invalid type: string \"22\", expected u16"},
        {R"({"host":null,"port":true})", "invalid type: null, expected a string"},  // "host" sorts first
        {R"({"port":true,"host":null})", "invalid type: null, expected a string"},
        {R"({"Host":"h","port":1})", "missing field `host`"},
        {R"(["h"])", "invalid length 1, expected struct HostInput with 2 elements"},
        {R"(["h",1,2])", "invalid length 3, expected fewer elements in array"},
        {R"("h")", "invalid type: string \"h\", expected struct HostInput"},
        {R"(null)", "invalid type: null, expected struct HostInput"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_host_input(json::parse(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->host, " h ");
            EXPECT_EQ(r->port, 22);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ReadInputs, DeployInputMessagesAndKeys) {
    std::string const all =
        R"("host":"h","sshPort":22,"servicePort":7443,"username":"u","authKind":"key","password":"",)"
        R"("privateKey":"k","keyPassphrase":" ","sudoPassword":"s","expectedFingerprint":"f","deploymentToken":"t")";
    auto ok = read_deploy_input(json::parse("{" + all + R"(,"extra":1})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->keyPassphrase, " ");
    EXPECT_EQ(ok->servicePort, 7443);
    auto arr = read_deploy_input(json::parse(R"(["h",22,7443,"u","key","","k"," ","s","f","t"])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->deploymentToken, "t");

    struct Case {
        std::string json;
        std::string error;
    };
    Case const cases[] = {
        {R"({"host":"h"})", "missing field `sshPort`"},
        {R"({"sshPort":"x","host":1})", "invalid type: integer `1`, expected a string"},
        {R"({"sshPort":70000,"password":1})",
         "invalid type: integer `1`, expected a string"},  // "password" < "sshPort"
        {R"(["h",22])", "invalid length 2, expected struct DeployInput with 11 elements"},
        {R"(["h",22,7443,"u","key","","k"," ","s","f","t",1])", "invalid length 12, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct DeployInput"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_deploy_input(json::parse(c.json));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    char const* keys[] = {"host",           "sshPort",    "servicePort",   "username",     "authKind",
                          "password",       "privateKey", "keyPassphrase", "sudoPassword", "expectedFingerprint",
                          "deploymentToken"};
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(match_deploy_input_key(keys[i]), i);
    EXPECT_EQ(match_deploy_input_key("Host"), 11u);
}

TEST(WriteHostKeyInfo, CompactInFieldOrder) {
    EXPECT_EQ(write_host_key_info({"h", 2222, "ssh-ed25519", "SHA256:x"}),
              R"({"host":"h","port":2222,"algorithm":"ssh-ed25519","fingerprint":"SHA256:x"})");
}

// Past the session gate, which the command table asks, the bodies still check their input before
// any connection or event.
TEST(Commands, InputChecksComeBeforeAnyConnection) {
    account::AppState state;
    (void)state.session.with([](std::optional<account::AuthSession>& s) { s = account::AuthSession{"a", "r", {}}; });
    auto const pass = account::require_session(state);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(inspect_host(pass.value(), {"https://bad", 0}).error(), kNotAHost);
    EXPECT_EQ(inspect_host(pass.value(), {" ok.example ", 0}).error(), "Некорректный SSH-порт");

    std::vector<std::string> events;
    EventSink sink = [&](std::string const& e, std::string const& p) { events.push_back(e + p); };
    auto in = good_input();
    in.sshPort = 0;
    EXPECT_EQ(deploy(sink, pass.value(), in).error(), "Некорректный SSH-порт");
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace quilban::desktop::deploy
