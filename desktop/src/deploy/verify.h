#pragma once
// The end of a deploy: the service check, the certificate read back from the host and its pin,
// the base URL and connection link, the reachability probe, and the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/records.h"
#include "desktop/src/record/result.h"
#include "desktop/src/ssh/session.h"

namespace quilban::desktop::deploy {

inline constexpr std::size_t kCertificateLimit = 262'144;

// The verify and done stages on the open session; ends the flow with its answer.
Result<DeployResult> verify_deploy(ssh::Session& session, EventSink const& app, DeployInput const& input,
                                   DeploymentTokenInfo const& token);

Result<std::string> read_remote_certificate(ssh::Session& session, std::string const& path, std::size_t limit);
// SHA-256 of the first CERTIFICATE section's DER bytes, as 64 lower-case hex digits.
Result<std::string> certificate_pin(std::string_view pem);
// "https://host:port", the host trimmed and an IPv6 address in brackets.
std::string base_url(std::string_view host, std::uint16_t port);
Result<std::string> build_connection_link(std::string_view group_id, std::string_view base, std::string_view pin);
// True when GET base/health answers 200..299 over TLS with cert_pem trusted; never fails.
bool probe_health(std::string const& base, std::string const& cert_pem);
// The service check's output trimmed, with each line feed written " / ".
std::string service_status(std::string_view output);
std::string write_deploy_result(DeployResult const& result);

}  // namespace quilban::desktop::deploy
