// Command wrappers of the eight annotation commands: annotation_put, annotation_get, annotation_delete,
// annotations_list, annotations_search, annotation_inspect, annotations_commit and annotations_page.
// Each decodes its arguments (a failure rejects the call before any storage work), runs one body on the
// storage executor that locks `Db` for the whole store call, and answers the encoded record. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply annotation_put(commands::CommandCall& call);
shell::Reply annotation_get(commands::CommandCall& call);
shell::Reply annotation_delete(commands::CommandCall& call);
shell::Reply annotations_list(commands::CommandCall& call);
shell::Reply annotations_search(commands::CommandCall& call);
shell::Reply annotation_inspect(commands::CommandCall& call);
shell::Reply annotations_commit(commands::CommandCall& call);
shell::Reply annotations_page(commands::CommandCall& call);

}  // namespace qm::commands
