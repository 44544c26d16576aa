#pragma once
// The script the shell puts into the page before any of the page's own (window.__QUILBAN__, the
// API in BRIDGE.md), and the expression that hands one event to it.
#include <string>
#include <string_view>

namespace quilban::desktop::shell {

std::string_view bridge_script();

// JavaScript that delivers one event to the page's listeners; payload_json is compact JSON.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

// The reply the bridge's promise settles with: {"ok":<json>} or {"err":"text"}.
std::string reply_envelope_ok(std::string_view value_json);
std::string reply_envelope_err(std::string_view text);

}  // namespace quilban::desktop::shell
