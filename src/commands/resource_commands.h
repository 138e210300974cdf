// Command wrappers of the resource commands: the temporary resources (create, append, commit, bind as
// context, read, save, release) and the opens of a book's file, a book's cover and a picked file. Each
// decodes its arguments (resource_append reads its headers and raw body) before any blocking work, runs
// one body on the storage executor and answers the encoded result. The bodies lock `ResourceFiles`
// first and `Db` second where they need both; the opens release `Db` before they lock `ResourceFiles`.
// Called by the dispatch table on the task runtime.
//
// take_resource_for_import is the handover of a sealed resource to native code (book import, the plugin
// asset store, the image commands): call it from a blocking body that holds neither `ResourceFiles` nor
// `Db`.
#pragma once

#include <string_view>

#include "core/unique_fd.h"
#include "commands/command_fwd.h"
#include "resources/resource_records.h"

namespace qm::commands {

shell::Reply resource_create(commands::CommandCall& call);
// A raw body with the headers "x-resource-id" and "x-resource-offset".
shell::Reply resource_append(commands::CommandCall& call);
shell::Reply resource_commit(commands::CommandCall& call);
// Not available while the context proof of `ResourceFiles` is empty.
shell::Reply resource_commit_context(commands::CommandCall& call);
shell::Reply resource_read(commands::CommandCall& call);
shell::Reply resource_save(commands::CommandCall& call);
shell::Reply resource_release(commands::CommandCall& call);
shell::Reply resource_open_book(commands::CommandCall& call);
shell::Reply resource_open_cover(commands::CommandCall& call);
shell::Reply resource_open_file(commands::CommandCall& call);

// Locks `ResourceFiles` of `app` for consume_sealed_resource alone: a duplicate descriptor on the sealed
// resource's file at offset 0, owned by the caller. A poisoned lock is "db/error".
UniqueFd take_resource_for_import(shell::App& app, std::string_view id);

// Locks `ResourceFiles` of `app` for register_resource_file alone: a new sealed resource holding a copy
// of `file`, which is closed on every path. Call it from a blocking body that holds no other lock.
resources::ResourceHandle register_opened_resource(shell::App& app, UniqueFd file);

}  // namespace qm::commands
