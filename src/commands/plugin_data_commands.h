// Command wrappers of the plugin data commands beside the document ones:
//   plugin_data_snapshot / _restore  all stored data of one plugin (key-value rows, schema row and
//                                     documents) as one `PluginDataSnapshot`, taken or put back whole;
//   plugin_storage_usage  the counts and value bytes of a plugin's key-value rows, documents and assets,
//                         read in one transaction;
//   vocabulary_migrate_to_plugin_documents  moves the legacy saved words into documents of the
//                                            dictionary plugin and answers how many were inserted.
// Each decodes its arguments (a failure rejects the call before any storage work), runs one store
// operation on the blocking pool through the storage executor and answers its result. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply plugin_data_snapshot(commands::CommandCall& call);
shell::Reply plugin_data_restore(commands::CommandCall& call);
shell::Reply plugin_storage_usage(commands::CommandCall& call);
shell::Reply vocabulary_migrate_to_plugin_documents(commands::CommandCall& call);

}  // namespace qm::commands
