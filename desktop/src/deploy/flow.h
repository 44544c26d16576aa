#pragma once
// The deploy flow: from the "connect" stage to the run of the install script, then the
// verification (verify.h), one step after another on one SSH session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/account/session_gate.h"
#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/records.h"
#include "desktop/src/install/certificate.h"
#include "desktop/src/record/result.h"
#include "desktop/src/ssh/session.h"

namespace quilban::desktop::deploy {

std::string write_progress_event(ProgressEvent const& event);
// Sends one "injector-progress" event; a failing delivery never stops the flow.
void emit_progress(EventSink const& app, std::string const& stage, std::string const& message);

// The flow itself, stages "connect" to "done"; `pass` shows that the session gate let it through.
Result<DeployResult> run_deploy(EventSink const& app, account::SessionPass const& pass, DeployInput input);

Status authenticate_ssh(ssh::Session& session, DeployInput const& input);

enum class NodeArch { amd64, arm64 };
// What a remote command prints first, so that whatever a shell start-up file prints before it (a
// ~/.bashrc that echoes) is not read as the command's own output.
inline constexpr char kOutputMarker[] = "quilban-output";
// output after its last kOutputMarker line, or the whole output when it holds none.
std::string_view after_output_marker(std::string_view output);
inline constexpr char kPlatformCommand[] = "echo quilban-output && uname -s && uname -m";
// The build for the host from the output of kPlatformCommand: what follows the last marker, or
// the whole output when it holds none.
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

// What the "sudo -n true" probe told about a login other than root.
struct SudoProbe {
    enum class Kind { passwordless, password_required, failed } kind = Kind::passwordless;
    std::string detail;  // failed: what the probe printed and its exit status, or the SSH failure
};
inline constexpr char kSudoProbeCommand[] = "LC_ALL=C sudo -n true";
// sudo's own English words tell "needs a password" from every other refusal.
SudoProbe read_sudo_probe(Result<ssh::CommandOutput> const& probe);

// The shell that runs the install script, what goes before the script on its standard input,
// and, for sudo with a password, the command that tries that password alone first (with the
// same prefix as its whole input), so that a wrong one costs one attempt and runs nothing.
struct InstallShell {
    std::string command;
    std::string input_prefix;
    std::string password_check;
};
// `probe` is not looked at for root.
Result<InstallShell> choose_install_shell(std::string_view username, SudoProbe const& probe,
                                          std::string const& sudo_password);
// The failure text for a password check that sudo refused.
std::string sudo_refusal_text(ssh::CommandOutput const& check);
Status run_install(ssh::Session& session, std::string const& script, DeployInput const& input);

// A failed remote command in one line: its trimmed error output, else its trimmed output, and
// its exit status.
std::string remote_failure_detail(ssh::CommandOutput const& out);

}  // namespace quilban::desktop::deploy
