// Input: newline-separated header values (method, Range, If-Range, If-Modified-Since,
// If-Unmodified-Since, If-Match, If-None-Match) and the file size. The plan must only ever
// point inside the file, and its statuses must agree with its headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "node/internal/api/file_serving.h"

using namespace quilban::node::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> f;
    while (f.size() < 8) {
        auto nl = in.find('\n');
        f.push_back(in.substr(0, nl));
        if (nl == std::string_view::npos) break;
        in.remove_prefix(nl + 1);
    }
    f.resize(8);
    std::uint64_t fileSize = 0;
    for (char c : f[7].substr(0, 12))
        if (c >= '0' && c <= '9') fileSize = fileSize * 10 + static_cast<std::uint64_t>(c - '0');
    ServeRequest req{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
    auto plan = planFileResponse(req, fileSize, 784111777, "application/octet-stream", "B");
    std::uint64_t fileBytes = 0;
    for (const auto& piece : plan.body) {
        if (auto r = std::get_if<ByteRange>(&piece)) {
            if (r->length == 0 || r->start >= fileSize || r->length > fileSize - r->start) std::abort();
            fileBytes += r->length;
        }
    }
    switch (plan.status) {
    case 200:
        if (fileBytes != fileSize) std::abort();
        break;
    case 206:
        if (fileBytes == 0 || fileBytes > fileSize) std::abort();
        break;
    case 304:
    case 412:
        if (!plan.body.empty()) std::abort();
        break;
    case 416:
        if (fileBytes != 0) std::abort();
        break;
    default: std::abort();
    }
    (void)parseHTTPDate(f[3]);
    return 0;
}
