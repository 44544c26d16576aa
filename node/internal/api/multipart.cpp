#include "node/internal/api/multipart.h"

#include "node/internal/api/mime_params.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quilban::node::api {
namespace {

// Longest boundary we take. RFC 2046 allows 70 characters; a little slack costs nothing and
// the delimiter stays small enough to keep as a tail.
constexpr std::size_t kMaxBoundary = 200;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    auto mt = parseMediaType(contentType);
    if (!mt || mt->type != "multipart/form-data") return std::nullopt;
    auto it = mt->params.find("boundary");
    if (it == mt->params.end() || it->second.empty() || it->second.size() > kMaxBoundary) return std::nullopt;
    return it->second;
}

MultipartReader::MultipartReader(std::string_view boundary, MultipartHandler& handler, MultipartLimits limits)
    : delimiter_("\r\n--"), handler_(handler), limits_(limits) {
    delimiter_.append(boundary);
    // The first delimiter may open the body without a line break before it.
    buf_ = "\r\n";
}

bool MultipartReader::fail(MultipartError e) {
    state_ = State::failed;
    error_ = e;
    buf_.clear();
    return false;
}

bool MultipartReader::feed(std::string_view chunk) {
    if (state_ == State::failed) return false;
    if (state_ == State::epilogue) return true;
    buf_.append(chunk);
    bool progressed = true;
    while (progressed) {
        progressed = false;
        if (!step(progressed)) return false;
    }
    return true;
}

bool MultipartReader::finish() {
    if (state_ == State::failed) return false;
    if (state_ != State::epilogue) return fail(MultipartError::truncated);
    return true;
}

// One move of the state machine over buf_. Sets `progressed` when it consumed something and
// another move may follow; leaves it false when it needs more bytes.
bool MultipartReader::step(bool& progressed) {
    const std::size_t dl = delimiter_.size();
    switch (state_) {
    case State::preamble:
    case State::content: {
        const bool content = state_ == State::content;
        std::size_t from = 0;
        while (true) {
            auto pos = buf_.find(delimiter_, from);
            if (pos == std::string::npos) {
                // Keep only what could still begin a delimiter.
                std::size_t keep = std::min(buf_.size(), dl - 1);
                std::size_t emit = buf_.size() - keep;
                if (content && emit > 0 && !handler_.onPartData(std::string_view(buf_).substr(0, emit)))
                    return fail(MultipartError::stopped);
                buf_.erase(0, emit);
                return true;
            }
            std::size_t after = pos + dl;
            if (after >= buf_.size() || (buf_[after] == '-' && after + 1 >= buf_.size())) {
                // Cannot tell yet whether this is a delimiter: hand out what lies before it and wait.
                if (content && pos > 0 && !handler_.onPartData(std::string_view(buf_).substr(0, pos)))
                    return fail(MultipartError::stopped);
                buf_.erase(0, pos);
                return true;
            }
            char c = buf_[after];
            bool closing = c == '-' && buf_[after + 1] == '-';
            bool delimiter = closing || isBlank(c) || c == '\r' || c == '\n';
            if (!delimiter) {
                from = pos + 1;  // "--boundaryX" is content, not a delimiter
                continue;
            }
            if (content) {
                if (pos > 0 && !handler_.onPartData(std::string_view(buf_).substr(0, pos)))
                    return fail(MultipartError::stopped);
                if (!handler_.onPartEnd()) return fail(MultipartError::stopped);
            }
            if (closing) {
                state_ = State::epilogue;
                buf_.clear();
                return true;
            }
            buf_.erase(0, after);
            state_ = State::afterDelimiter;
            progressed = true;
            return true;
        }
    }
    case State::afterDelimiter: {
        // Transport padding (blanks), then the line break that ends the delimiter line.
        std::size_t i = 0;
        while (i < buf_.size() && isBlank(buf_[i])) ++i;
        if (i > limits_.maxHeaderBytes) return fail(MultipartError::malformed);
        if (i == buf_.size() || (buf_[i] == '\r' && i + 1 == buf_.size())) return true;
        if (buf_.compare(i, 2, "\r\n") != 0) return fail(MultipartError::malformed);
        buf_.erase(0, i + 2);
        if (++parts_ > limits_.maxParts) return fail(MultipartError::tooManyParts);
        state_ = State::headers;
        progressed = true;
        return true;
    }
    case State::headers: {
        std::size_t end;
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
            end = 0;  // a part with no header lines
        } else {
            auto p = buf_.find("\r\n\r\n");
            if (p == std::string::npos) {
                if (buf_.size() > limits_.maxHeaderBytes) return fail(MultipartError::headerTooLarge);
                return true;
            }
            end = p + 2;
        }
        if (end + 2 > limits_.maxHeaderBytes) return fail(MultipartError::headerTooLarge);
        if (!parseHeaders(std::string_view(buf_).substr(0, end))) return false;
        buf_.erase(0, end + 2);
        state_ = State::content;
        progressed = true;
        return true;
    }
    case State::epilogue:
    case State::failed: return state_ != State::failed;
    }
    return true;
}

// `block` is the header lines, each ending in CRLF.
bool MultipartReader::parseHeaders(std::string_view block) {
    MultipartPart part;
    std::string disposition, contentType;
    bool haveDisposition = false, haveType = false;
    std::vector<std::pair<std::string, std::string>> fields;
    while (!block.empty()) {
        auto eol = block.find("\r\n");
        auto line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        // Control characters (other than the tab) have no place in a header line; refusing them
        // keeps them out of the media type the download answer repeats later.
        for (unsigned char c : line)
            if ((c < ' ' && c != '\t') || c == 0x7f) return fail(MultipartError::malformed);
        if (isBlank(line.empty() ? 'x' : line.front())) {
            // An obsolete folded line continues the previous field.
            if (fields.empty()) return fail(MultipartError::malformed);
            auto more = trimBlanks(line);
            if (!more.empty()) {
                if (!fields.back().second.empty()) fields.back().second.push_back(' ');
                fields.back().second.append(more);
            }
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail(MultipartError::malformed);
        auto name = line.substr(0, colon);
        for (unsigned char c : name)
            if (!isTokenChar(c)) return fail(MultipartError::malformed);
        fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
    }
    for (auto& [name, value] : fields) {
        if (!haveDisposition && equalsFold(name, "Content-Disposition")) {
            haveDisposition = true;
            disposition = value;
        } else if (!haveType && equalsFold(name, "Content-Type")) {
            haveType = true;
            contentType = value;
        }
    }
    part.contentType = contentType;
    // An unreadable disposition leaves the part without a name, as if it had none.
    if (auto mt = parseMediaType(disposition)) {
        part.disposition = mt->type;
        if (auto it = mt->params.find("name"); it != mt->params.end()) part.name = it->second;
        if (auto it = mt->params.find("filename"); it != mt->params.end()) part.filename = it->second;
    }
    if (!handler_.onPartBegin(part)) return fail(MultipartError::stopped);
    return true;
}

}  // namespace quilban::node::api
