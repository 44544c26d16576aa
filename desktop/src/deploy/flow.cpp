#include "desktop/src/deploy/flow.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "desktop/src/deploy/inputs.h"
#include "desktop/src/deploy/verify.h"
#include "desktop/src/install/install_script.h"
#include "desktop/src/record/record.h"
#include "desktop/src/ssh/private_key.h"

namespace quilban::desktop::deploy {
using common::trim;

std::string write_progress_event(ProgressEvent const& event) {
    return record::ObjectWriter().field("stage", event.stage).field("message", event.message).finish();
}

void emit_progress(EventSink const& app, std::string const& stage, std::string const& message) {
    if (!app) return;
    try {
        app("injector-progress", write_progress_event({stage, message}));
    } catch (...) {
        // Delivery is the window shell's business; a failed one must not stop a deploy.
    }
}

Status authenticate_ssh(ssh::Session& session, DeployInput const& input) {
    std::string const user(trim(input.username));
    Result<ssh::AuthOutcome> outcome = fail("");
    if (input.authKind == "password") {
        outcome = ssh::authenticate_password(session, user, input.password);
    } else if (input.authKind == "key") {
        std::optional<std::string_view> passphrase;
        if (!input.keyPassphrase.empty()) passphrase = input.keyPassphrase;
        auto key = ssh::decode_private_key(input.privateKey, passphrase);
        if (!key) return fail(key.error());
        outcome = ssh::authenticate_key(session, user, key->get());
    } else {
        return fail("Неизвестный способ SSH-входа");
    }
    if (!outcome) return fail(outcome.error());
    if (outcome.value() != ssh::AuthOutcome::accepted) return fail("SSH-сервер отклонил вход");
    return ok_status();
}

std::string_view after_output_marker(std::string_view out) {
    constexpr std::string_view marker = kOutputMarker;
    // The last marker wins: what a start-up file prints comes before the command's own output.
    if (auto const at = out.rfind(marker); at != std::string_view::npos) {
        out.remove_prefix(at + marker.size());
        if (out.starts_with('\r')) out.remove_prefix(1);
        if (out.starts_with('\n')) out.remove_prefix(1);
    }
    return out;
}

Result<NodeArch> choose_node_build(std::string_view out) {
    out = after_output_marker(out);
    std::vector<std::string_view> lines;
    while (!out.empty()) {
        auto nl = out.find('\n');
        auto line = out.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    if (lines.empty() || trim(lines[0]) != "Linux") return fail("Self-host узел разворачивается только на Linux VPS");
    std::string_view const arch = lines.size() > 1 ? trim(lines[1]) : std::string_view();
    if (arch == "x86_64" || arch == "amd64") return NodeArch::amd64;
    if (arch == "aarch64" || arch == "arm64") return NodeArch::arm64;
    return fail("Архитектура " + std::string(arch) + " пока не поддерживается");
}

DeployPaths make_deploy_paths(std::string const& uuid) {
    DeployPaths p{"/tmp/quilban-node-" + uuid,
                  "/tmp/quilban-token-" + uuid,
                  "/tmp/quilban-cert-" + uuid,
                  "/tmp/quilban-key-" + uuid,
                  {}};
    p.cleanup = "rm -f " + p.node + " " + p.token + " " + p.cert + " " + p.key;
    return p;
}

Status upload_deploy_files(ssh::Session& session, std::string_view build, DeployPaths const& paths,
                           std::string_view token, install::TlsKeyPair const& pair) {
    struct Upload {
        std::string_view bytes;
        std::string const& path;
        std::uint32_t mode;
    };
    Upload const uploads[] = {
        {build, paths.node, 0700},
        {token, paths.token, 0600},
        {pair.cert_pem, paths.cert, 0600},
        {pair.key_pem, paths.key, 0600},
    };
    for (auto const& u : uploads)
        if (auto st = ssh::upload_remote_file(session, u.path, u.bytes, u.mode); !st) return st;
    return ok_status();
}

std::string remote_failure_detail(ssh::CommandOutput const& out) {
    auto detail = trim(out.error_output);
    if (detail.empty()) detail = trim(out.standard_output);
    std::string const status = "код завершения " + std::to_string(out.exit_status);
    return detail.empty() ? status : std::string(detail) + " (" + status + ")";
}

SudoProbe read_sudo_probe(Result<ssh::CommandOutput> const& probe) {
    if (!probe) return {SudoProbe::Kind::failed, probe.error()};
    if (probe->exit_status == 0) return {SudoProbe::Kind::passwordless, {}};
    if (probe->error_output.find("a password is required") != std::string::npos)
        return {SudoProbe::Kind::password_required, {}};
    return {SudoProbe::Kind::failed, remote_failure_detail(probe.value())};
}

Result<InstallShell> choose_install_shell(std::string_view username, SudoProbe const& probe,
                                          std::string const& sudo_password) {
    if (trim(username) == "root") return InstallShell{"sh -s", {}, {}};
    switch (probe.kind) {
    case SudoProbe::Kind::passwordless: return InstallShell{"sudo -n sh -s", {}, {}};
    case SudoProbe::Kind::failed: return fail("Проверка sudo завершилась с ошибкой: " + probe.detail);
    case SudoProbe::Kind::password_required: break;
    }
    if (sudo_password.empty()) return fail("Для этого пользователя нужен пароль sudo");
    if (!sudo_password_is_one_line(sudo_password)) return fail(kSudoPasswordLineText);
    // -k: sudo reads the password line even when it holds cached credentials, so that line
    // never reaches the shell as a command.
    return InstallShell{"sudo -S -k -p '' sh -s", sudo_password + "\n", "LC_ALL=C sudo -S -k -p '' true"};
}

std::string sudo_refusal_text(ssh::CommandOutput const& check) {
    // After a wrong password sudo also reports the end of its input as a second, empty try;
    // none of that helps the owner.
    if (check.error_output.find("incorrect password attempt") != std::string::npos) return "Sudo не принял пароль";
    return "Sudo отказал: " + remote_failure_detail(check);
}

Status run_install(ssh::Session& session, std::string const& script, DeployInput const& input) {
    SudoProbe probe;
    if (trim(input.username) != "root")
        probe = read_sudo_probe(ssh::exec_command(session, kSudoProbeCommand, std::nullopt));
    auto shell = choose_install_shell(input.username, probe, input.sudoPassword);
    if (!shell) return fail(shell.error());
    if (!shell->password_check.empty()) {
        std::string line = shell->input_prefix;
        auto check = ssh::exec_command(session, shell->password_check, line);
        OPENSSL_cleanse(line.data(), line.size());
        if (!check) return fail(check.error());
        if (check->exit_status != 0) return fail(sudo_refusal_text(check.value()));
    }
    std::string stdin_text = shell->input_prefix + script;
    auto r = ssh::exec_command(session, shell->command, stdin_text);
    OPENSSL_cleanse(stdin_text.data(), stdin_text.size());
    OPENSSL_cleanse(shell->input_prefix.data(), shell->input_prefix.size());
    if (!r) return fail(r.error());
    if (r->exit_status == 0) return ok_status();
    auto detail = trim(r->error_output);
    if (detail.empty()) detail = trim(r->standard_output);
    return fail("Установка не завершена: " + std::string(detail));
}

namespace {

// Removes the temporary files after a failed upload or install; its own outcome never matters.
template <class F>
Status cleaning_up(ssh::Session& session, DeployPaths const& paths, F&& step) {
    Status st = step();
    if (!st) (void)ssh::run_checked(session, paths.cleanup);
    return st;
}

}  // namespace

Result<DeployResult> run_deploy(EventSink const& app, account::SessionPass const&, DeployInput input) {
    auto token = parse_deployment_token(input.deploymentToken);
    if (!token) return fail(token.error());

    emit_progress(app, "connect", "Подключение к SSH-серверу");
    auto connected = ssh::connect_ssh(input.host, input.sshPort);
    if (!connected) return fail(connected.error());
    ssh::Session& session = connected->session;
    // Compared before any credential leaves this machine.
    if (trim(input.expectedFingerprint) != connected->fingerprint)
        return fail("Host key изменился. Ожидался " + input.expectedFingerprint + ", сервер прислал " +
                    connected->fingerprint);
    if (auto st = authenticate_ssh(session, input); !st) return fail(st.error());

    emit_progress(app, "platform", "Проверка Linux и архитектуры");
    auto uname = ssh::run_checked(session, kPlatformCommand);
    if (!uname) return fail(uname.error());
    auto arch = choose_node_build(uname->standard_output);
    if (!arch) return fail(arch.error());

    auto const build = node_build(arch.value());
    // A program built without this node build cannot deploy it; an empty upload would only
    // fail later inside the install script.
    if (build.empty())
        return fail(std::string("Сборка узла для ") + (arch.value() == NodeArch::arm64 ? "arm64" : "x86-64") +
                    " не встроена в программу");
    auto const paths = make_deploy_paths(common::uuid_v4());

    emit_progress(app, "upload", "Загрузка узла и конфигурации");
    auto pair = install::self_signed_certificate(input.host);
    if (!pair) return fail(pair.error());
    std::string const token_text(trim(input.deploymentToken));
    if (auto st = cleaning_up(session, paths,
                              [&] { return upload_deploy_files(session, build, paths, token_text, pair.value()); });
        !st)
        return fail(st.error());

    emit_progress(app, "install", "Установка защищённого systemd-сервиса");
    auto st = cleaning_up(session, paths, [&]() -> Status {
        std::string script;
        try {
            script = install::install_script(trim(input.host), input.servicePort, paths.node, paths.token, paths.cert,
                                             paths.key);
        } catch (std::invalid_argument const& e) { return fail(e.what()); }
        return run_install(session, script, input);
    });
    if (!st) return fail(st.error());

    return verify_deploy(session, app, input, token.value());
}

}  // namespace quilban::desktop::deploy
