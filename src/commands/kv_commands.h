// The key-value and wipe commands: get_kv, set_kv, set_kv_batch, delete_kv, replace_kv_prefix,
// load_kv_all and wipe_all_data, with their storage bodies. Settings texts are stored and returned as
// they are, except that every write touching "quire-mark-general-settings" (the data wipe always does)
// is validated first and carried out together with the start-at-login registration and the file
// associations, whose last step is the database write itself.
//
// The wrappers run on the task runtime and hand their body to the storage executor. The bodies run on
// the blocking pool with `Db` locked for the whole call, start-at-login and file-association work
// included; the external-open queue's lock is taken inside, around the database write (lock order `Db`,
// then the queue).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "commands/command_call.h"
#include "db/data_dir.h"
#include "settings/kv_store.h"

namespace qm::commands {

// The write of `writes` that leaves the general settings in effect: the last one of that key, or
// nullptr when none touches it.
const storage::KvWrite* last_general_settings_write(std::span<const storage::KvWrite> writes);

// The general-settings write that a replace under `prefix` implies: when the key begins with the prefix
// (the empty prefix included), one write of the key whose value is the entry named by the rest of the
// key, absent (a delete) when there is no such entry; otherwise none.
std::vector<storage::KvWrite> implied_general_settings_writes(std::string_view prefix,
                                                              const storage::KvEntryMap& entries);

// ---- bodies: `conn` is the connection of the `Db` lock the caller holds --------------------------------

// The body of set_kv, set_kv_batch and delete_kv: the batch write, through the desktop synchronisation
// when it touches the general settings (an invalid value is refused with nothing written).
void write_kv_with_desktop_sync(shell::App& app, std::span<const storage::KvWrite> writes, sql::Connection& conn);
// The body of replace_kv_prefix; `implied` comes from implied_general_settings_writes.
void replace_kv_prefix_body(shell::App& app, std::span<const storage::KvWrite> implied, sql::Connection& conn,
                            std::string_view prefix, const storage::KvEntryMap& entries);
// The body of wipe_all_data; `implied` is the one deleting write of the general settings. When the
// wipe's cleanup fails after its tables were emptied, the desktop integration is left at the defaults
// the empty tables stand for (not put back) and "data/wipe-incomplete" is thrown afterwards.
void wipe_all_data_body(shell::App& app, std::span<const storage::KvWrite> implied, sql::Connection& conn,
                        const storage::DataDir& data_dir);

// ---- blocking bodies: take `Db` (and `DataDir`) from the managed state and lock it ---------------------

std::optional<std::string> get_kv_blocking(shell::App& app, std::string_view key);
void set_kv_blocking(shell::App& app, std::string key, std::string value);
void set_kv_batch_blocking(shell::App& app, std::vector<storage::KvWrite> writes);
void delete_kv_blocking(shell::App& app, std::string key);
void replace_kv_prefix_blocking(shell::App& app, std::string_view prefix, const storage::KvEntryMap& entries);
// Every app_kv row, key -> stored text ("SELECT key, value_json FROM app_kv").
std::map<std::string, std::string> load_kv_all_blocking(shell::App& app);
void wipe_all_data_blocking(shell::App& app);

// ---- command wrappers ------------------------------------------------------------------------------

shell::Reply get_kv(shell::CommandCall& call);
shell::Reply set_kv(shell::CommandCall& call);
shell::Reply set_kv_batch(shell::CommandCall& call);
shell::Reply delete_kv(shell::CommandCall& call);
shell::Reply replace_kv_prefix(shell::CommandCall& call);
shell::Reply load_kv_all(shell::CommandCall& call);
shell::Reply wipe_all_data(shell::CommandCall& call);

}  // namespace qm::commands
