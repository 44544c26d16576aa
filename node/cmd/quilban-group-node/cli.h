#pragma once
// The node's command line: `serve`, `provision` and `version`, with Go-style flags (one or two
// dashes, the value after "=" or as the next argument, parsing stops at the first non-flag).
// Every failure is an error text; main turns it into the log line "quilban-group-node: <text>"
// and exit status 1.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "node/internal/model/model.h"

namespace quilban::node::cmd {

// Runs the command named by args (the arguments after the program name). nullopt on success.
std::optional<std::string> run(std::vector<std::string> const& args);

std::optional<std::string> serve(std::vector<std::string> const& args);
std::optional<std::string> provision(std::vector<std::string> const& args);

// The trimmed token text: from the file at the trimmed path, or from standard input (at most
// 65536 bytes) when the path is blank.
boost::system::result<std::string, std::string> readToken(std::string_view path);

// URL-safe base64 without padding (line breaks skipped) of one JSON object; only the first JSON
// value is read. Unknown keys are refused. The field rules are the store's (Store::Provision).
boost::system::result<model::DeploymentToken, std::string> decodeDeploymentToken(std::string_view text);

}  // namespace quilban::node::cmd
