#pragma once
// The checks a deploy and an inspection make before any SSH work, the readers of their `input`
// records, and the reading of the deployment token. All of them are pure.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/src/deploy/records.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop::deploy {

Status validate_server_address(std::string_view address);
Status validate_deploy_input(DeployInput const& input);
// sudo reads its password up to the first line end, and root's shell would read the rest as
// commands, so a sudo password holds neither a line feed nor a carriage return.
bool sudo_password_is_one_line(std::string_view password);
inline constexpr char kSudoPasswordLineText[] = "Пароль sudo не должен содержать перевод строки";
Result<DeploymentTokenInfo> parse_deployment_token(std::string_view token);
// The decoded token bytes as JSON; the failure text is the reader's and never shown.
Result<DeploymentTokenInfo> read_deployment_token_info(std::string_view bytes);

Result<HostInput> read_host_input_object(boost::json::object const& o);
Result<HostInput> read_host_input_array(boost::json::array const& a);
Result<DeployInput> read_deploy_input_object(boost::json::object const& o);
Result<DeployInput> read_deploy_input_array(boost::json::array const& a);
std::size_t match_deploy_input_key(std::string_view key);  // 0..10, or 11 for any other key

std::string write_host_key_info(HostKeyInfo const& info);

std::string_view describe_host_input();
std::string_view describe_deploy_input();
std::string_view describe_deployment_token_info();

}  // namespace quilban::desktop::deploy
