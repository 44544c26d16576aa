// Input: a Content-Type line, then the body. The body is read twice, whole and one byte at a
// time; both readings must agree, since the chunking of a body is the peer's choice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/internal/api/multipart.h"

using namespace quilban::node::api;

namespace {

class Record : public MultipartHandler {
public:
    std::string log;
    bool onPartBegin(const MultipartPart& p) override {
        log += "[begin " + p.disposition + "|" + p.name + "|" + (p.filename ? "f:" + *p.filename : "-") + "|" +
               p.contentType + "]";
        return true;
    }
    bool onPartData(std::string_view b) override {
        if (b.empty()) std::abort();  // empty data calls are pointless work
        log.append(b);
        return true;
    }
    bool onPartEnd() override {
        log += "[end]";
        return true;
    }
};

struct Result {
    std::string log;
    MultipartError error;
};

Result read(std::string_view boundary, std::string_view body, std::size_t chunk) {
    Record rec;
    MultipartReader r(boundary, rec, {.maxHeaderBytes = 512, .maxParts = 16});
    bool ok = true;
    for (std::size_t i = 0; ok && i < body.size(); i += chunk) ok = r.feed(body.substr(i, chunk));
    if (ok) r.finish();
    return {rec.log, r.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto boundary = multipartBoundary(in.substr(0, nl));
    if (!boundary) return 0;
    auto body = in.substr(nl + 1);
    Result whole = read(*boundary, body, body.size() + 1);
    Result bytes = read(*boundary, body, 1);
    if (whole.error != bytes.error) std::abort();
    if (whole.error == MultipartError::none && whole.log != bytes.log) std::abort();
    return 0;
}
