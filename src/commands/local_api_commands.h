// The six local API commands: local_api_status, local_api_token, local_api_set_enabled and
// local_api_rotate_token manage the loopback API; local_api_attach announces the web application's bridge
// session and local_api_complete hands back its reply to one request. Main window only; the arguments are
// decoded first, then the window is checked, then the state lock is taken (local_api/local_api_service.h).
// The credentials are read and written through the secret store on the blocking pool. Handlers run on
// the task runtime.
#pragma once

#include <memory>

#include "commands/command_fwd.h"

namespace qm::local_api {
class LocalApi;
struct LocalApiEnvironment;
}  // namespace qm::local_api

namespace qm::commands {

// What the operations need of the application: the port (the state's own, or the identifier's rule), the
// reply timeout, the secret entry "local-api.connection" and the emission of "local-api-request" to the
// window "main" (which no longer delivers once the application is gone).
local_api::LocalApiEnvironment local_api_environment(shell::App& app, const local_api::LocalApi& api);

shell::Reply local_api_status(commands::CommandCall& call);
shell::Reply local_api_token(commands::CommandCall& call);
shell::Reply local_api_set_enabled(commands::CommandCall& call);
shell::Reply local_api_rotate_token(commands::CommandCall& call);
shell::Reply local_api_attach(commands::CommandCall& call);
shell::Reply local_api_complete(commands::CommandCall& call);

}  // namespace qm::commands
