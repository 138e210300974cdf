// The rules a library's data keeps so that a backup of it opens: the one statement of them, which the
// open's preflight reads an archive by, and which the export reads the snapshot it is about to write by,
// so that no archive is ever reported written that the open then refuses. On the way the rules count the
// events, live blobs, credentials and plugin trees.
//
// What they check, in this order: no reading session left open; every event's envelope and payload
// (events/event_rules.h); the blob registry against the "blobs/" members, one to one with equal sizes and
// digests; no book without its file or its ready cover; every stored secret opening with the members'
// "secret.key"; every plugin tree with a sound manifest; plugin asset quotas, document owners and stored
// schema versions; the virtual book registry; no chat message without its conversation. A virtual book
// without a binding passes: its binding is a local entry that never travels, so every device that
// received the book from another keeps it so.
//
// The two key-value rules (a plugin's stored schema version, the virtual book registry) are those of
// db/kv_entry_rules.h, which the settings store holds every write to; the plugin manifest's is the one
// plugin staging admits a candidate by (plugins::is_sound_plugin_manifest).
//
// Runs on the caller's thread, on its connection, inside its read transaction; reads only. Whatever the
// checkpoint throws passes unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/opened_backup.h"
#include "core/sqlite.h"

namespace qm::backup {

// How the one reading the data answers a refusal: the code of a refusal that has none of its own (a
// secret's, a plugin's quota and the file system's keep theirs), and whether it ends with the item it
// concerns, "<the rule's text>: <item>" (the event id, the blob key, the book id, the member path or
// plugin tree, the plugin id, the secret's slot, the book id of a binding, the message id). The
// checkpoint runs first and before every row, tree and registry member.
struct DataRuleReading {
  std::string_view code;
  bool name_items = false;
  std::function<void()> checkpoint;
};

// The members beside the database: the manifest's files, and the folder they lie in at their paths.
struct DataRuleMembers {
  const std::vector<CapturedFile>& files;
  const std::filesystem::path& directory;
};

// Every rule above over the database and its members; the counts, or the first refusal.
PreflightCounts check_backup_data(sql::Connection& conn, const DataRuleMembers& members,
                                  const DataRuleReading& reading);
// The same in two parts, which a caller may run apart (each on a connection of its own): the events'
// rules, which read every row of the largest table (the count of events), and all the others (the
// other three counts).
std::uint64_t check_backup_events(sql::Connection& conn, const DataRuleReading& reading);
PreflightCounts check_backup_data_but_events(sql::Connection& conn, const DataRuleMembers& members,
                                             const DataRuleReading& reading);

}  // namespace qm::backup
