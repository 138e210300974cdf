// Command wrappers of the directory grants: grant a folder by its path, list it page by page, open one of
// its files as a sealed resource, and release the grant. Each decodes its arguments before any blocking
// work and runs one body on the storage executor under `DirectoryGrants`; the file open releases
// `DirectoryGrants` before it locks `ResourceFiles`, so the two are never held together. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply resource_open_directory(commands::CommandCall& call);
shell::Reply resource_list_directory(commands::CommandCall& call);
shell::Reply resource_open_directory_file(commands::CommandCall& call);
shell::Reply resource_release_directory(commands::CommandCall& call);

}  // namespace qm::commands
