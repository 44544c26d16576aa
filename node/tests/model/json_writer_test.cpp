#include "node/internal/model/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "node/internal/model/model.h"

namespace quilban::node::model {
namespace {

using namespace std::chrono;

Time at(long long ns) { return Time(nanoseconds(ns)); }

TEST(JSONString, Escapes) {
    struct Case {
        std::string in;
        std::string want;
    } const cases[] = {
        {"plain", R"("plain")"},
        {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
        {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\u2028 \u2029", R"("\u2028 \u2029")"},
        {"é 日本 \U0001F600", "\"é 日本 \U0001F600\""},
        {"\xff\xfe", R"("\ufffd\ufffd")"},            // each invalid byte on its own
        {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},        // a cut-off character, byte by byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form is invalid
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
    };
    for (auto const& c : cases) {
        std::string out;
        AppendJSONString(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JSONString, EscapesAnywhereInALongText) {
    // Plain text is scanned several bytes at a time: a byte to escape (or the edge of one that is
    // kept) is found at every offset of such a scan, also in the last few bytes.
    struct Case {
        std::string in;
        std::string want;
    } const cases[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"\x1f", R"(\u001f)"},
        {"\n", R"(\n)"},
        {std::string(1, '\0'), R"(\u0000)"},
        {"\xff", R"(\ufffd)"},
        {"\u2028", R"(\u2028)"},
        {"\x7f", "\x7f"},
        {" ", " "},
        {"!", "!"},
        {"=", "="},
        {"\xc3\xa9", "\xc3\xa9"},
        {"?", "?"},
    };
    for (auto const& c : cases) {
        for (std::size_t at = 0; at <= 19; ++at) {
            std::string const in = std::string(at, 'a') + c.in + std::string(19 - at, 'b');
            std::string out;
            AppendJSONString(out, in);
            EXPECT_EQ(out, '"' + std::string(at, 'a') + c.want + std::string(19 - at, 'b') + '"') << c.want << at;
        }
    }
}

TEST(JSONTime, FractionTrimmedZoneZ) {
    long long const noon = 1767355200LL * 1000000000LL;  // 2026-01-02T12:00:00Z
    struct Case {
        Time t;
        char const* want;
    } const cases[] = {
        {at(noon + 120000000), "2026-01-02T12:00:00.12Z"},
        {at(noon), "2026-01-02T12:00:00Z"},
        {at(noon + 1), "2026-01-02T12:00:00.000000001Z"},
        {at(noon + 123456789), "2026-01-02T12:00:00.123456789Z"},
        {at(noon + 100000000), "2026-01-02T12:00:00.1Z"},
        {at(0), "1970-01-01T00:00:00Z"},
        {at(-1000000), "1969-12-31T23:59:59.999Z"},
        {Time(sys_days(year(2024) / 2 / 29)) + hours(23) + minutes(59) + seconds(59), "2024-02-29T23:59:59Z"},
        {Time(sys_days(year(2000) / 1 / 1)) - nanoseconds(1), "1999-12-31T23:59:59.999999999Z"},
        {Time(sys_days(year(2000) / 1 / 1)), "2000-01-01T00:00:00Z"},
        {Time(sys_days(year(2100) / 3 / 1)) - seconds(1), "2100-02-28T23:59:59Z"},  // no leap day
        {Time(sys_days(year(2026) / 12 / 31)) + hours(23) + minutes(59) + seconds(59) + milliseconds(10),
         "2026-12-31T23:59:59.01Z"},
        {at(999999999), "1970-01-01T00:00:00.999999999Z"},
        {at(-1), "1969-12-31T23:59:59.999999999Z"},
        {at(-1000000000), "1969-12-31T23:59:59Z"},
        {at(1000000), "1970-01-01T00:00:00.001Z"},
        {at(10), "1970-01-01T00:00:00.00000001Z"},
        // The two ends of the range; the first day's midnight lies below the smallest count.
        {Time::min(), "1677-09-21T00:12:43.145224192Z"},
        {Time::max(), "2262-04-11T23:47:16.854775807Z"},
    };
    for (auto const& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

TEST(JSONTime, SecondsInAnyOrder) {
    // Times of a few seconds interleaved, as a page writes its messages' and senders' times.
    long long const noon = 1767355200LL * 1000000000LL;
    struct Case {
        Time t;
        char const* want;
    } const a{at(noon + 5000000), "2026-01-02T12:00:00.005Z"}, b{at(noon + 1000000000), "2026-01-02T12:00:01Z"},
        c{at(noon - 999000000), "2026-01-02T11:59:59.001Z"}, d{at(noon + 86400000000000LL), "2026-01-03T12:00:00Z"};
    for (Case const& k : {a, b, a, c, b, c, a, d, a, b, d, c}) EXPECT_EQ(FormatTime(k.t), k.want);
}

TEST(JSONTime, ValueIsTheQuotedText) {
    Time const t = at(1767355200123000000LL);
    JSONWriter w;
    w.BeginArray().TimeValue(t).TimeValue(at(0)).EndArray();
    EXPECT_EQ(w.str(), "[\"" + FormatTime(t) + "\",\"1970-01-01T00:00:00Z\"]");
}

TEST(JSONWriter, StructureAndCommas) {
    JSONWriter w;
    w.BeginObject()
        .Key("a")
        .BeginArray()
        .Int(1)
        .Int(-2)
        .Bool(true)
        .Null()
        .BeginObject()
        .EndObject()
        .EndArray()
        .Key("b")
        .Raw(R"({"x":1})")
        .Field("c", "<")
        .EndObject();
    EXPECT_EQ(w.str(), R"({"a":[1,-2,true,null,{}],"b":{"x":1},"c":"\u003c"})");
}

TEST(JSONWriter, TextReadMidwayAndAfterGrowing) {
    // Keys and values that need escapes, long enough to outgrow the writer's room several times,
    // read part-way (as a page does after each message) and written on after the read.
    std::string const escapes(3000, '<');
    std::string const invalid(2000, '\xff');
    std::string const plain(5000, 'p');
    JSONWriter w;
    w.BeginObject().Field("k\"1", escapes);
    std::string const part = w.str();
    EXPECT_EQ(w.Size(), part.size());
    w.Field("k2", invalid).Key("<k3>").String(plain).Key("t").TimeValue(at(1500000)).EndObject();
    std::string esc, inv, pl;
    AppendJSONString(esc, escapes);
    AppendJSONString(inv, invalid);
    AppendJSONString(pl, plain);
    EXPECT_EQ(part, R"({"k\"1":)" + esc);
    std::string const want =
        part + R"(,"k2":)" + inv + R"(,"\u003ck3\u003e":)" + pl + R"(,"t":"1970-01-01T00:00:00.0015Z"})";
    EXPECT_EQ(w.str(), want);
    EXPECT_EQ(w.Size(), want.size());
    EXPECT_EQ(esc.size(), 2 + 6 * escapes.size());
    EXPECT_EQ(inv.size(), 2 + 6 * invalid.size());
    EXPECT_EQ(w.Take(), want);
    EXPECT_EQ(w.Size(), 0u);
    w.BeginArray().Null().EndArray();  // a taken writer starts a new text
    EXPECT_EQ(w.str(), "[null]");
}

TEST(JSONWriter, IntegerEnds) {
    JSONWriter w;
    using Limits = std::numeric_limits<std::int64_t>;
    w.BeginArray().Int(0).Int(Limits::min()).Int(Limits::max()).EndArray();
    EXPECT_EQ(w.str(), "[0,-9223372036854775808,9223372036854775807]");
}

TEST(JSONWriter, DeepNestingKeepsCommas) {
    // Deeper than the writer keeps without allocating: every level still places its own commas.
    constexpr int kDepth = 40;
    JSONWriter w;
    std::string want;
    for (int i = 0; i < kDepth; ++i) {
        w.BeginArray().Int(i);
        want += i > 0 ? ",[" : "[";
        want += std::to_string(i);
    }
    for (int i = 0; i < kDepth; ++i) {
        w.EndArray();
        want += "]";
        if (i + 1 < kDepth) {
            w.Int(i);
            want += ',';
            want += std::to_string(i);
        }
    }
    EXPECT_EQ(w.str(), want);
    EXPECT_EQ(w.str().substr(0, 10), "[0,[1,[2,[");
    EXPECT_EQ(w.str().substr(w.str().size() - 9), "],37],38]");
}

Member member(std::string username, std::string avatar) {
    return Member{
        "m1", "g1", "Ada <admin>", std::move(username), std::move(avatar), "owner", at(1767355200120000000LL)};
}

TEST(RecordJSON, KeysInOrderAndOmissions) {
    File const file{"f1", "g1", "a.png", "image/png", 42, at(1767355200000000000LL)};
    struct Case {
        char const* name;
        std::string got;
        char const* want;
    } const cases[] = {
        {"member without optional texts", ToJSON(member("", "")),
         R"({"id":"m1","group_id":"g1","display_name":"Ada \u003cadmin\u003e","role":"owner","created_at":"2026-01-02T12:00:00.12Z"})"},
        {"member with all", ToJSON(member("ada", "https://a/x.png")),
         R"({"id":"m1","group_id":"g1","display_name":"Ada \u003cadmin\u003e","username":"ada","avatar_url":"https://a/x.png","role":"owner","created_at":"2026-01-02T12:00:00.12Z"})"},
        {"group", ToJSON(Group{"g1", "T", "m1", at(1767355200000000000LL)}),
         R"({"id":"g1","title":"T","owner_member_id":"m1","created_at":"2026-01-02T12:00:00Z"})"},
        {"text message has no file",
         ToJSON(Message{"x", "c1", "g1", member("", ""), "text", "hi", std::nullopt, at(0)}),
         R"({"id":"x","client_id":"c1","group_id":"g1","sender":{"id":"m1","group_id":"g1","display_name":"Ada \u003cadmin\u003e","role":"owner","created_at":"2026-01-02T12:00:00.12Z"},"kind":"text","text":"hi","created_at":"1970-01-01T00:00:00Z"})"},
        {"file message without text", ToJSON(Message{"x", "c1", "g1", member("", ""), "file", "", file, at(0)}),
         R"({"id":"x","client_id":"c1","group_id":"g1","sender":{"id":"m1","group_id":"g1","display_name":"Ada \u003cadmin\u003e","role":"owner","created_at":"2026-01-02T12:00:00.12Z"},"kind":"file","file":{"id":"f1","group_id":"g1","name":"a.png","mime":"image/png","size":42,"created_at":"2026-01-02T12:00:00Z"},"created_at":"1970-01-01T00:00:00Z"})"},
        {"invite without expiry or code", ToJSON(Invite{"i1", "g1", "", 10, 0, std::nullopt, at(0)}),
         R"({"id":"i1","group_id":"g1","max_uses":10,"uses":0,"created_at":"1970-01-01T00:00:00Z"})"},
        {"invite with code and expiry", ToJSON(Invite{"i1", "g1", "abc", 1, 1, at(1500000000), at(0)}),
         R"({"id":"i1","group_id":"g1","code":"abc","max_uses":1,"uses":1,"expires_at":"1970-01-01T00:00:01.5Z","created_at":"1970-01-01T00:00:00Z"})"},
        {"preview", ToJSON(InvitePreview{"n1", Group{"g1", "T", "m1", at(0)}, 5, 2, std::nullopt}),
         R"({"node_id":"n1","group":{"id":"g1","title":"T","owner_member_id":"m1","created_at":"1970-01-01T00:00:00Z"},"max_uses":5,"uses":2})"},
        {"tokens", ToJSON(SessionTokens{"a", "r", at(1), at(2)}),
         R"({"access_token":"a","refresh_token":"r","access_expires_at":"1970-01-01T00:00:00.000000001Z","refresh_expires_at":"1970-01-01T00:00:00.000000002Z"})"},
        {"auth result",
         ToJSON(AuthResult{"n1", Group{"g1", "T", "m1", at(0)}, member("", ""), SessionTokens{"a", "r", at(0), at(0)}}),
         R"({"node_id":"n1","group":{"id":"g1","title":"T","owner_member_id":"m1","created_at":"1970-01-01T00:00:00Z"},"member":{"id":"m1","group_id":"g1","display_name":"Ada \u003cadmin\u003e","role":"owner","created_at":"2026-01-02T12:00:00.12Z"},"tokens":{"access_token":"a","refresh_token":"r","access_expires_at":"1970-01-01T00:00:00Z","refresh_expires_at":"1970-01-01T00:00:00Z"}})"},
        {"node info", ToJSON(NodeInfo{"n1", "0.1.0", true, at(5)}),
         R"({"node_id":"n1","version":"0.1.0","provisioned":true,"now":"1970-01-01T00:00:00.000000005Z"})"},
        {"event without payload", ToJSON(Event{"e1", "member.joined", "n1", "g1", "", at(0)}),
         R"({"id":"e1","type":"member.joined","node_id":"n1","group_id":"g1","payload":null,"created_at":"1970-01-01T00:00:00Z"})"},
        {"event with payload", ToJSON(Event{"e1", "invite.revoked", "n1", "g1", R"({"invite_id":"i1"})", at(0)}),
         R"({"id":"e1","type":"invite.revoked","node_id":"n1","group_id":"g1","payload":{"invite_id":"i1"},"created_at":"1970-01-01T00:00:00Z"})"},
        {"owner profile", ToJSON(OwnerProfile{"Ada", "", "u"}), R"({"display_name":"Ada","avatar_url":"u"})"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordJSON, MessageSizeHintCoversPlainText) {
    Time const ms = at(1767355200123000000LL);  // stored times have milliseconds
    Member const full{"2b0c7d1e-4f55-4b8e-9a47-2f5c3b7e9d10", "g1", "Ada", "ada", "https://a/x.png", "member", ms};
    File const big{"f1", "g1", "report.pdf", "application/pdf", 9999999999, ms};
    struct Case {
        char const* name;
        Message m;
    } const cases[] = {
        {"text, sender with every field", Message{"x", "c1", "g1", full, "text", "hello there", std::nullopt, ms}},
        {"text, sender without optional texts",
         Message{"x", "c1", "g1", member("", ""), "text", "hi", std::nullopt, ms}},
        {"file with a ten-digit size", Message{"x", "c1", "g1", full, "file", "", big, ms}},
        {"whole-second times", Message{"x", "c1", "g1", member("", ""), "image", "", big, at(0)}},
    };
    for (auto const& c : cases) {
        std::size_t const got = ToJSON(c.m).size();
        EXPECT_GE(JSONSizeHint(c.m), got) << c.name;
        EXPECT_LE(JSONSizeHint(c.m), got + 64) << c.name;
    }
}

}  // namespace
}  // namespace quilban::node::model
