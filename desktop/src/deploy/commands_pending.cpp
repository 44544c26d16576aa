// Placeholder bodies of the deploy commands until the SSH layer is in; replaced wholesale then.
#include "desktop/src/deploy/commands.h"

namespace quilban::desktop::deploy {

Result<HostInput> read_host_input(boost::json::value const&) { return fail("not available yet"); }
Result<DeployInput> read_deploy_input(boost::json::value const&) { return fail("not available yet"); }
Result<std::string> inspect_host(AppState&, HostInput const&) { return fail("not available yet"); }
Result<std::string> deploy(EventSink const&, AppState&, DeployInput const&) { return fail("not available yet"); }

}  // namespace quilban::desktop::deploy
