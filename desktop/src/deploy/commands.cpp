#include "desktop/src/deploy/commands.h"

#include "common/text.h"
#include "desktop/src/deploy/flow.h"
#include "desktop/src/deploy/inputs.h"
#include "desktop/src/deploy/verify.h"
#include "desktop/src/record/record.h"
#include "desktop/src/ssh/session.h"

namespace quilban::desktop::deploy {

Result<HostInput> read_host_input(boost::json::value const& input) {
    if (input.is_object()) return read_host_input_object(input.get_object());
    if (input.is_array()) return read_host_input_array(input.get_array());
    return fail(record::invalid_type(input, describe_host_input()));
}

Result<DeployInput> read_deploy_input(boost::json::value const& input) {
    if (input.is_object()) return read_deploy_input_object(input.get_object());
    if (input.is_array()) return read_deploy_input_array(input.get_array());
    return fail(record::invalid_type(input, describe_deploy_input()));
}

Result<std::string> inspect_host(account::SessionPass const&, HostInput const& input) {
    if (auto st = validate_server_address(input.host); !st) return fail(st.error());
    if (input.port == 0) return fail("Некорректный SSH-порт");
    auto connected = ssh::connect_ssh(input.host, input.port);
    if (!connected) return fail(connected.error());
    ssh::disconnect(connected->session, 11, "inspection complete", "en");
    HostKeyInfo info{std::string(common::trim(input.host)), input.port, connected->algorithm, connected->fingerprint};
    return write_host_key_info(info);
}

Result<std::string> deploy(EventSink const& app, account::SessionPass const& pass, DeployInput const& input) {
    if (auto st = validate_deploy_input(input); !st) return fail(st.error());
    emit_progress(app, "validate", "Параметры и токен проверены");
    auto result = run_deploy(app, pass, input);
    if (!result) return fail(result.error());
    return write_deploy_result(result.value());
}

}  // namespace quilban::desktop::deploy
