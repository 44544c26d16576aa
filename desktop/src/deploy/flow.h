#pragma once
// The deploy flow: from the "connect" stage to the run of the install script, then the
// verification (verify.h), one step after another on one SSH session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/records.h"
#include "desktop/src/install/certificate.h"
#include "desktop/src/record/result.h"
#include "desktop/src/ssh/session.h"

namespace quilban::desktop::deploy {

std::string write_progress_event(ProgressEvent const& event);
// Sends one "injector-progress" event; a failing delivery never stops the flow.
void emit_progress(EventSink const& app, std::string const& stage, std::string const& message);

Result<DeployResult> run_deploy(EventSink const& app, DeployInput input);

Status authenticate_ssh(ssh::Session& session, DeployInput const& input);

enum class NodeArch { amd64, arm64 };
// The build for the host from the output of "uname -s && uname -m".
Result<NodeArch> choose_node_build(std::string_view uname_output);
// The embedded node build for arch, byte for byte.
std::string_view node_build(NodeArch arch);

// The four temporary paths of one deploy, named by one random UUID, and their clean-up command.
struct DeployPaths {
    std::string node, token, cert, key;
    std::string cleanup;
};
DeployPaths make_deploy_paths(std::string const& uuid);

Status upload_deploy_files(ssh::Session& session, std::string_view build, DeployPaths const& paths,
                           std::string_view token, install::TlsKeyPair const& pair);

// The shell that runs the install script and what goes before the script on its standard input.
struct InstallShell {
    std::string command;
    std::string input_prefix;
};
// probe_ok: whether "sudo -n true" succeeded (not asked for root).
Result<InstallShell> choose_install_shell(std::string_view username, bool probe_ok, std::string const& sudo_password);
Status run_install(ssh::Session& session, std::string const& script, DeployInput const& input);

}  // namespace quilban::desktop::deploy
