// Command wrappers of the plugin document commands. Each decodes its arguments (a failure rejects the
// call before any storage work), runs one store operation on the blocking pool through the storage
// executor and answers its result:
//   plugin_docs_get / _put / _list / _delete  one document or a collection, without revision checks;
//   plugin_docs_apply   the guarded batch (a conflict resolves the call like a success);
//   plugin_docs_page    one page or "stale-cursor";
//   plugin_docs_snapshot / _restore  every document of a plugin, taken or put back all or nothing;
//   plugin_docs_clear   the purge of a plugin's document-side data and asset blobs (its key-value rows
//                       stay), with `Db` held from the busy check through the blob clean-up.
// The four direct commands check, before anything runs, that the plugin id keeps the plugin id rule and
// that the collection is not the host's asset registry ("_host_assets"): they write outside every quota
// and revision, so a page must not reach records the host keeps, nor write under an owner no purge can
// name. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply plugin_docs_get(commands::CommandCall& call);
shell::Reply plugin_docs_put(commands::CommandCall& call);
shell::Reply plugin_docs_list(commands::CommandCall& call);
shell::Reply plugin_docs_delete(commands::CommandCall& call);
shell::Reply plugin_docs_clear(commands::CommandCall& call);
shell::Reply plugin_docs_apply(commands::CommandCall& call);
shell::Reply plugin_docs_page(commands::CommandCall& call);
shell::Reply plugin_docs_snapshot(commands::CommandCall& call);
shell::Reply plugin_docs_restore(commands::CommandCall& call);

}  // namespace qm::commands
