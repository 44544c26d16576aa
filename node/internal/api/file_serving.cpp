#include "node/internal/api/file_serving.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace quilban::node::api {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool equalsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A small cursor over the date text; every reader fails the whole parse on a mismatch.
struct Scanner {
    std::string_view s;
    bool ok = true;

    bool lit(std::string_view l) {
        if (ok && s.substr(0, l.size()) == l) {
            s.remove_prefix(l.size());
            return true;
        }
        return ok = false;
    }
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        if (!ok) return -1;
        for (std::size_t i = 0; i < N; ++i) {
            if (s.size() >= names[i].size() && equalsFold(s.substr(0, names[i].size()), names[i])) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return -1;
    }
    // hh:mm:ss
    std::array<int, 3> clock() {
        int hh = num(2, 2);
        lit(":");
        int mm = num(2, 2);
        lit(":");
        return {hh, mm, num(2, 2)};
    }
    // Exactly `min`..`max` digits.
    int num(std::size_t min, std::size_t max) {
        if (!ok) return -1;
        std::size_t n = 0;
        int v = 0;
        while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
        if (n < min) {
            ok = false;
            return -1;
        }
        s.remove_prefix(n);
        return v;
    }
};

std::optional<std::int64_t> toUnix(Scanner& sc, std::int64_t year, int month, int day, int hh, int mm, int ss) {
    if (!sc.ok || !sc.s.empty()) return std::nullopt;
    if (month < 0 || day < 1 || static_cast<unsigned>(day) > daysIn(year, month + 1)) return std::nullopt;
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    return daysFromCivil(year, month + 1, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

std::optional<std::int64_t> parseIMF(std::string_view t) {
    Scanner sc{t};
    sc.name(kShortDays);
    sc.lit(", ");
    int day = sc.num(2, 2);
    sc.lit(" ");
    int month = sc.name(kMonths);
    sc.lit(" ");
    int year = sc.num(4, 4);
    sc.lit(" ");
    auto [hh, mm, ss] = sc.clock();
    sc.lit(" GMT");
    return toUnix(sc, year, month, day, hh, mm, ss);
}

std::optional<std::int64_t> parseRFC850(std::string_view t) {
    Scanner sc{t};
    sc.name(kLongDays);
    sc.lit(", ");
    int day = sc.num(2, 2);
    sc.lit("-");
    int month = sc.name(kMonths);
    sc.lit("-");
    int yy = sc.num(2, 2);
    sc.lit(" ");
    auto [hh, mm, ss] = sc.clock();
    sc.lit(" ");
    if (sc.ok && !sc.lit("GMT")) {
        sc.ok = true;
        sc.lit("UTC");
    }
    // Two-digit years: 69..99 are the 1900s, the rest the 2000s.
    std::int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
    return toUnix(sc, year, month, day, hh, mm, ss);
}

std::optional<std::int64_t> parseAsctime(std::string_view t) {
    Scanner sc{t};
    sc.name(kShortDays);
    sc.lit(" ");
    int month = sc.name(kMonths);
    sc.lit(" ");
    if (sc.ok && !sc.s.empty() && sc.s.front() == ' ') sc.s.remove_prefix(1);
    int day = sc.num(1, 2);
    sc.lit(" ");
    auto [hh, mm, ss] = sc.clock();
    sc.lit(" ");
    int year = sc.num(4, 4);
    return toUnix(sc, year, month, day, hh, mm, ss);
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parseDigits(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;  // 19 digits always fit a signed 64-bit value
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return out <= static_cast<std::uint64_t>(INT64_MAX);
}

// An entity tag at the start of s ("..." or W/"..."); the rest after it, or nullopt.
std::optional<std::string_view> scanETag(std::string_view s) {
    s = trimOWS(s);
    std::size_t start = 0;
    if (s.substr(0, 2) == "W/") start = 2;
    if (s.size() < start + 2 || s[start] != '"') return std::nullopt;
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return s.substr(i + 1);
        if (c != 0x21 && (c < 0x23 || c == 0x7f)) return std::nullopt;
    }
    return std::nullopt;
}

enum class Cond { none, isTrue, isFalse };

// If-Match / If-None-Match against a file that has no entity tag: only "*" can match.
Cond matchesAnyTag(std::string_view list) {
    while (true) {
        list = trimOWS(list);
        if (list.empty()) return Cond::isFalse;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return Cond::isTrue;
        auto rest = scanETag(list);
        if (!rest) return Cond::isFalse;
        list = *rest;
    }
}

bool isGetOrHead(std::string_view m) { return m == "GET" || m == "HEAD"; }

std::string contentRange(const ByteRange& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

}  // namespace

std::string formatHTTPDate(std::int64_t unixSeconds) {
    std::int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
    std::int64_t secs = unixSeconds - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kShortDays[wd].data(), d,
                  kMonths[m - 1].data(), static_cast<long long>(y), static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buf;
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
    if (auto t = parseIMF(text)) return t;
    if (auto t = parseRFC850(text)) return t;
    return parseAsctime(text);
}

RangeParse parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (header.empty()) return RangeParse::none;
    // The unit is matched without regard to case; a unit other than bytes is not understood, and
    // the header is then ignored.
    auto eq = header.find('=');
    if (eq == std::string_view::npos) return RangeParse::invalid;
    if (!equalsFold(header.substr(0, eq), "bytes")) return RangeParse::none;
    std::string_view specs = header.substr(eq + 1);
    bool noOverlap = false;
    while (true) {
        auto comma = specs.find(',');
        auto spec = trimOWS(specs.substr(0, comma));
        if (!spec.empty()) {
            auto dash = spec.find('-');
            if (dash == std::string_view::npos) return RangeParse::invalid;
            auto first = trimOWS(spec.substr(0, dash));
            auto last = trimOWS(spec.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // Suffix range: the last N bytes.
                std::uint64_t n;
                if (!parseDigits(last, n)) return RangeParse::invalid;
                if (n > size) n = size;
                if (n == 0) {
                    noOverlap = true;  // a zero-length suffix selects nothing
                } else {
                    r.start = size - n;
                    r.length = n;
                    out.push_back(r);
                }
            } else {
                std::uint64_t a;
                if (!parseDigits(first, a)) return RangeParse::invalid;
                if (a >= size) {
                    noOverlap = true;
                } else {
                    r.start = a;
                    if (last.empty()) {
                        r.length = size - a;
                    } else {
                        std::uint64_t b;
                        if (!parseDigits(last, b) || a > b) return RangeParse::invalid;
                        if (b >= size) b = size - 1;
                        r.length = b - a + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        specs.remove_prefix(comma + 1);
    }
    if (out.empty() && noOverlap) return RangeParse::noOverlap;
    return RangeParse::ok;
}

std::uint64_t ServePlan::bodySize() const {
    std::uint64_t n = 0;
    for (const auto& p : body)
        n += std::holds_alternative<ByteRange>(p) ? std::get<ByteRange>(p).length : std::get<std::string>(p).size();
    return n;
}

ServePlan planFileResponse(const ServeRequest& req, std::uint64_t size, std::int64_t modTime,
                           std::string_view contentType, std::string_view boundary) {
    ServePlan plan;
    const bool knownTime = modTime != 0;
    if (knownTime) plan.setHeaders.emplace_back("Last-Modified", formatHTTPDate(modTime));

    auto dateCond = [&](std::string_view header, bool notAfterIsTrue) {
        if (header.empty() || !knownTime) return Cond::none;
        auto t = parseHTTPDate(header);
        if (!t) return Cond::none;
        bool notAfter = modTime <= *t;
        return notAfter == notAfterIsTrue ? Cond::isTrue : Cond::isFalse;
    };

    // Preconditions in the order of RFC 9110 section 13.2.2.
    Cond c = req.ifMatch.empty() ? Cond::none : matchesAnyTag(req.ifMatch);
    if (c == Cond::none) c = dateCond(req.ifUnmodifiedSince, true);
    if (c == Cond::isFalse) {
        plan.status = 412;
        return plan;
    }
    Cond inm = req.ifNoneMatch.empty()                          ? Cond::none
               : matchesAnyTag(req.ifNoneMatch) == Cond::isTrue ? Cond::isFalse
                                                                : Cond::isTrue;
    auto notModified = [&] {
        plan.status = 304;
        plan.removeHeaders = {"Content-Type", "Content-Length", "Content-Encoding"};
        return plan;
    };
    if (inm == Cond::isFalse) {
        if (isGetOrHead(req.method)) return notModified();
        plan.status = 412;
        return plan;
    }
    if (inm == Cond::none && isGetOrHead(req.method) && dateCond(req.ifModifiedSince, true) == Cond::isTrue)
        return notModified();

    std::string_view rangeHeader = req.range;
    if (!rangeHeader.empty() && isGetOrHead(req.method) && !req.ifRange.empty()) {
        // If-Range holds an entity tag (which never matches: none is sent) or a date that must
        // equal the modification time exactly.
        bool keep = false;
        if (!scanETag(req.ifRange) && knownTime) {
            auto t = parseHTTPDate(req.ifRange);
            keep = t && *t == modTime;
        }
        if (!keep) rangeHeader = {};
    }

    std::vector<ByteRange> ranges;
    RangeParse parsed = parseRange(rangeHeader, size, ranges);
    if (parsed == RangeParse::noOverlap && size == 0) {
        // Clients that add a Range to every request get an empty file whole.
        parsed = RangeParse::none;
    }
    if (parsed == RangeParse::noOverlap || parsed == RangeParse::invalid) {
        plan.status = 416;
        // An error answer carries nothing about the file that a cache could keep.
        std::erase_if(plan.setHeaders, [](const auto& h) { return h.first == "Last-Modified"; });
        plan.removeHeaders = {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"};
        if (parsed == RangeParse::noOverlap)
            plan.setHeaders.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        plan.setHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
        plan.body.emplace_back(
            std::string(parsed == RangeParse::noOverlap ? "invalid range: failed to overlap\n" : "invalid range\n"));
        return plan;
    }

    std::uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    if (total > size) ranges.clear();  // more bytes asked than the file has: serve it whole

    plan.setHeaders.emplace_back("Accept-Ranges", "bytes");
    if (ranges.empty()) {
        plan.status = 200;
        if (size > 0) plan.body.emplace_back(ByteRange{0, size});
    } else if (ranges.size() == 1) {
        plan.status = 206;
        plan.setHeaders.emplace_back("Content-Range", contentRange(ranges[0], size));
        plan.body.emplace_back(ranges[0]);
    } else {
        plan.status = 206;
        plan.setHeaders.emplace_back("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
        bool first = true;
        for (const auto& r : ranges) {
            std::string head = first ? "--" : "\r\n--";
            first = false;
            head.append(boundary);
            head += "\r\nContent-Range: " + contentRange(r, size);
            head += "\r\nContent-Type: ";
            head.append(contentType);
            head += "\r\n\r\n";
            plan.body.emplace_back(std::move(head));
            plan.body.emplace_back(r);
        }
        plan.body.emplace_back("\r\n--" + std::string(boundary) + "--\r\n");
    }
    return plan;
}

}  // namespace quilban::node::api
