#pragma once
// A streaming reader for multipart/form-data bodies (RFC 7578 over RFC 2046). The body is fed in
// whatever chunks the connection delivers; part headers and part content are reported as soon as
// they are known, so no part is ever held whole. The reader itself keeps only a part's header
// block (bounded) and a tail shorter than the delimiter.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilban::node::api {

// The boundary parameter of a "multipart/form-data" media type (quoted or bare); nullopt for
// any other type, a missing or empty boundary, or one longer than RFC 2046's 70 characters.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// A part's Content-Disposition and Content-Type as sent.
struct MultipartPart {
    std::string disposition;              // disposition type in lower case, e.g. "form-data"
    std::string name;                     // the "name" parameter, "" when absent
    std::optional<std::string> filename;  // the "filename" parameter, present only when sent
    std::string contentType;              // the part's Content-Type value; "" when absent
};

// Receives the parts of a body in order. Returning false from any call stops the reader with
// MultipartError::stopped; the body is then not read further.
class MultipartHandler {
public:
    virtual ~MultipartHandler() = default;
    virtual bool onPartBegin(const MultipartPart& part) = 0;
    virtual bool onPartData(std::string_view bytes) = 0;
    virtual bool onPartEnd() = 0;
};

enum class MultipartError {
    none,
    malformed,       // no delimiter where one must be, or a broken header line
    headerTooLarge,  // a part's header block is longer than the limit
    tooManyParts,    // more parts than the limit
    truncated,       // the body ended before the closing delimiter
    stopped,         // the handler refused to go on
};

struct MultipartLimits {
    std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block, CRLFs included
    std::size_t maxParts = 1000;
};

class MultipartReader {
public:
    MultipartReader(std::string_view boundary, MultipartHandler& handler, MultipartLimits limits = {});

    // Feeds the next bytes of the body. False once the body is refused; error() says why. Bytes
    // after the closing delimiter (the epilogue) are accepted and ignored.
    bool feed(std::string_view chunk);
    // Marks the end of the body: false (MultipartError::truncated) unless the closing delimiter
    // has been read.
    bool finish();

    bool done() const { return state_ == State::epilogue; }
    MultipartError error() const { return error_; }

private:
    enum class State { preamble, afterDelimiter, headers, content, epilogue, failed };

    bool fail(MultipartError e);
    bool step(bool& progressed);
    bool parseHeaders(std::string_view block);

    std::string delimiter_;  // CRLF "--" boundary
    MultipartHandler& handler_;
    MultipartLimits limits_;
    State state_ = State::preamble;
    MultipartError error_ = MultipartError::none;
    std::string buf_;  // bytes not yet consumed
    std::size_t parts_ = 0;
};

}  // namespace quilban::node::api
