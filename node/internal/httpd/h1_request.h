// What HTTP/1.1 (RFC 9112) asks of a request before it is served, apart from the parser: the
// bytes in front of the request line, the version it names, the Host field and the target forms.
#pragma once

#include <cstddef>
#include <string_view>

#include "node/internal/httpd/http.h"

namespace quilban::node::httpd::detail {

// The front of a request whose header has not been parsed yet.
struct RequestLineFix {
    std::size_t drop = 0;             // empty lines (CRLF or LF) before the request line
    bool unsupportedVersion = false;  // the request line names HTTP/2 or later
};

// Looks at the bytes of a request not parsed yet. Empty lines before the request line are to be
// dropped; a complete request line naming HTTP/1.x with x above 1 is rewritten in place to
// HTTP/1.1, the version it is then served as. The parser takes neither form.
RequestLineFix fixRequestLine(char* data, std::size_t size);

// Checks the Host field and brings an absolute-form target ("http://host:port/path?q") into
// origin form, its authority then taking the place of the Host field. Gives 0 when the request
// may be served, otherwise the status to refuse it with (400): an HTTP/1.1 request without a
// Host field, more than one Host field, or a Host that is empty or not a host with an optional
// port.
int conformHTTP1Request(Request& req);

// True for the syntax of a Host field value: a registered name (empty included), an IPv4
// address or a bracketed IP literal, optionally followed by ":" and a port.
bool validHost(std::string_view host);

}  // namespace quilban::node::httpd::detail
