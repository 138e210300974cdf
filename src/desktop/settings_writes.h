// The settings writes that carry the desktop integration with them. Settings texts are stored as they
// are, except that every write touching "quire-mark-general-settings" (the data wipe always does) is
// validated first and carried out together with the start-at-login registration and the file
// associations, whose last step is the database write itself.
//
// Each runs with `conn` being the connection of the `Db` lock its caller holds for the whole write,
// start-at-login and file-association work included; the external-open queue's lock is taken inside,
// around the database write (lock order `Db`, then the queue).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/data_dir.h"
#include "settings/kv_store.h"
#include "shell/app.h"

namespace qm::desktop {

// The write of `writes` that leaves the general settings in effect: the last one of that key, or
// nullptr when none touches it.
const settings::KvWrite* last_general_settings_write(std::span<const settings::KvWrite> writes);

// The general-settings write that a replace under `prefix` implies: when the key begins with the prefix
// (the empty prefix included), one write of the key whose value is the entry named by the rest of the
// key, absent (a delete) when there is no such entry; otherwise none.
std::vector<settings::KvWrite> implied_general_settings_writes(std::string_view prefix,
                                                              const settings::KvEntryMap& entries);

// The body of set_kv, set_kv_batch and delete_kv: the batch write, through the desktop synchronisation
// when it touches the general settings (an invalid value is refused with nothing written). An entry that
// breaks its rule (db/kv_entry_rules.h) is refused by the settings store before anything is written, and
// before the synchronisation touches the system's registration.
void write_kv_with_desktop_sync(shell::App& app, std::span<const settings::KvWrite> writes, sql::Connection& conn);
// The body of replace_kv_prefix; `implied` comes from implied_general_settings_writes.
void replace_kv_prefix_body(shell::App& app, std::span<const settings::KvWrite> implied, sql::Connection& conn,
                            std::string_view prefix, const settings::KvEntryMap& entries);
// The body of wipe_all_data; `implied` is the one deleting write of the general settings. When the
// wipe's cleanup fails after its tables were emptied, the desktop integration is left at the defaults
// the empty tables stand for (not put back) and "data/wipe-incomplete" is thrown afterwards. After the
// tables, the backup stages no task holds are removed (when BackupStaging is managed); how that went is
// logged, never answered.
void wipe_all_data_body(shell::App& app, std::span<const settings::KvWrite> implied, sql::Connection& conn,
                        const db::DataDir& data_dir);

}  // namespace qm::desktop
