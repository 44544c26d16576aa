#pragma once
// The two deploy commands as the command table calls them: readers of their `input` argument
// (failing with the JSON reader's message, which the table wraps in its argument error), and the
// bodies, which answer the compact JSON text of their record or one error text. The bodies take
// the session gate's pass, so they run only where the gate has been asked first.
#include <boost/json/value.hpp>

#include <functional>
#include <string>

#include "desktop/src/account/session_gate.h"
#include "desktop/src/deploy/records.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop::deploy {

Result<HostInput> read_host_input(boost::json::value const& input);
Result<DeployInput> read_deploy_input(boost::json::value const& input);

// The application handle a deploy sends its events through: event name and compact JSON payload,
// delivered to every listener of the page.
using EventSink = std::function<void(std::string const& event, std::string const& payload_json)>;

Result<std::string> inspect_host(account::SessionPass const& pass, HostInput const& input);  // HostKeyInfo JSON
Result<std::string> deploy(EventSink const& app, account::SessionPass const& pass,
                           DeployInput const& input);  // DeployResult JSON

}  // namespace quilban::desktop::deploy
