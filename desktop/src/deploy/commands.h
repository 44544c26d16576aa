#pragma once
// The two deploy commands as the command table calls them: readers of their `input` argument
// (failing with the JSON reader's message, which the table wraps in its argument error), and the
// bodies, which answer the compact JSON text of their record or one error text.
#include <boost/json/value.hpp>

#include <functional>
#include <string>

#include "desktop/src/deploy/records.h"
#include "desktop/src/main/app_state.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop::deploy {

Result<HostInput> read_host_input(boost::json::value const& input);
Result<DeployInput> read_deploy_input(boost::json::value const& input);

// The application handle a deploy sends its events through: event name and compact JSON payload,
// delivered to every listener of the page.
using EventSink = std::function<void(std::string const& event, std::string const& payload_json)>;

Result<std::string> inspect_host(AppState& state, HostInput const& input);  // HostKeyInfo JSON
Result<std::string> deploy(EventSink const& app, AppState& state, DeployInput const& input);  // DeployResult JSON

}  // namespace quilban::desktop::deploy
