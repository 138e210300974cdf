/*
 * Assigns a RowPolicy to a table or to one row of preferences. Table names are looked up in a
 * constant array, and an unknown one throws; preference keys run through an ordered chain of tests
 * in which the first match wins and a default catches the rest. Stored policy names are turned
 * back into values by comparing them with row_policy_name, so there is no second list of names to
 * keep in step.
 */
#include "restore/base/row_policy.h"

#include <array>
#include <string>

#include "core/command_error.h"

namespace qm::restore {
namespace {

// The size has to match the list: one entry too many does not compile, while a size too large adds
// entries with an empty table name. Lookup compares whole names, which is why each FTS5 shadow
// table of "annotations_fts" has its own entry.
constexpr std::array<TablePolicy, 56> kTablePolicies = {{
    {"annotations", RowPolicy::DomainState},
    {"book_aliases", RowPolicy::DomainState},
    {"books", RowPolicy::DomainState},
    {"chapter_digests", RowPolicy::DomainState},
    {"collections", RowPolicy::DomainState},
    {"context_bundle_items", RowPolicy::DomainState},
    {"context_bundles", RowPolicy::DomainState},
    {"entities", RowPolicy::DomainState},
    {"entity_aliases", RowPolicy::DomainState},
    {"entity_redirects", RowPolicy::DomainState},
    {"memories", RowPolicy::DomainState},
    {"onboarding_receipts", RowPolicy::DomainState},
    {"reading_time_daily", RowPolicy::DomainState},
    {"reading_time_hourly", RowPolicy::DomainState},
    {"reading_time_totals", RowPolicy::DomainState},
    {"user_profile", RowPolicy::DomainState},
    {"ai_conversations", RowPolicy::ConversationState},
    {"ai_messages", RowPolicy::ConversationState},
    {"plugin_documents", RowPolicy::PluginData},
    {"vocabulary_entries", RowPolicy::LegacyData},
    {"app_kv", RowPolicy::ReviewSettings},
    {"synced_preferences", RowPolicy::RoamingPreferences},
    {"atomic_receipts", RowPolicy::PreserveDevice},
    {"blob_sync_state", RowPolicy::PreserveDevice},
    {"book_import_cleanup", RowPolicy::PreserveDevice},
    {"capability_change_cursors", RowPolicy::PreserveDevice},
    {"capability_change_state", RowPolicy::PreserveDevice},
    {"capability_changes", RowPolicy::PreserveDevice},
    {"durable_jobs", RowPolicy::PreserveDevice},
    {"event_sync_state", RowPolicy::PreserveDevice},
    {"local_device", RowPolicy::PreserveDevice},
    {"restored_credential_publications", RowPolicy::PreserveDevice},
    {"sync_cursors", RowPolicy::PreserveDevice},
    {"sync_profile", RowPolicy::PreserveDevice},
    {"reading_sessions_pending", RowPolicy::RecoverReading},
    {"identity_consolidation_pages", RowPolicy::ReviewRuntimeHistory},
    {"identity_consolidation_work", RowPolicy::ReviewRuntimeHistory},
    {"annotations_fts", RowPolicy::Rebuild},
    {"annotations_fts_config", RowPolicy::Rebuild},
    {"annotations_fts_content", RowPolicy::Rebuild},
    {"annotations_fts_data", RowPolicy::Rebuild},
    {"annotations_fts_docsize", RowPolicy::Rebuild},
    {"annotations_fts_idx", RowPolicy::Rebuild},
    {"blobs", RowPolicy::Rebuild},
    {"book_removal_cleanup", RowPolicy::Rebuild},
    {"context_bundle_source_clock", RowPolicy::Rebuild},
    {"identity_consolidation_checkpoint", RowPolicy::Rebuild},
    {"plugin_document_generations", RowPolicy::Rebuild},
    {"projection_checkpoints", RowPolicy::Rebuild},
    {"sqlite_sequence", RowPolicy::Rebuild},
    {"sqlite_stat1", RowPolicy::Rebuild},
    {"sqlite_stat4", RowPolicy::Rebuild},
    {"schema_migrations", RowPolicy::Schema},
    {"domain_events", RowPolicy::EventIdentity},
    {"plugin_update_journal", RowPolicy::PluginJournal},
    {"blob_objects", RowPolicy::BlobFiles},
}};

RowPolicy app_kv_row_policy(std::string_view key) {
  if (key == "quire-mark-plugins-book-access") return RowPolicy::PreserveDevice;
  // This has to come before the wider "quire-mark-secret:" test. "quire-mark-secret:sync.a" gives
  // PreserveDevice here and would give ResealCredential there, as "quire-mark-secret:a" does.
  if (key.starts_with("quire-mark-secret:sync.")) return RowPolicy::PreserveDevice;
  if (key.starts_with("quire-mark-backup-restore-accepted:")) return RowPolicy::PreserveDevice;
  if (key.starts_with("quire-mark-sync-")) return RowPolicy::PreserveDevice;
  if (key.starts_with("quire-mark-migrated-")) return RowPolicy::PreserveDevice;
  if (key.starts_with("quire-mark-secret:")) return RowPolicy::ResealCredential;
  if (key == "quire-mark-virtual-books") return RowPolicy::VirtualBindings;
  // The plugin prefix below ends in a dot and so does not match "quire-mark-plugin-host."; without
  // this line such keys would fall through to ReviewSettings.
  if (key.starts_with("quire-mark-plugin-host.schema.")) return RowPolicy::PluginData;
  constexpr std::string_view kPluginPrefix = "quire-mark-plugin.";
  if (key.starts_with(kPluginPrefix)) {
    // "<plugin id>.<key>": a plugin's own schedule bookkeeping is runtime history, the rest its data. The
    // id may be empty; a key with no "." at all is plugin data.
    const std::string_view rest = key.substr(kPluginPrefix.size());
    // The first dot ends the id: "quire-mark-plugin.a.schedule-runs" is runtime history, but
    // "quire-mark-plugin.a.b.schedule-runs" leaves "b.schedule-runs" and is plugin data.
    const auto dot = rest.find('.');
    // npos + 1 wraps to 0, so without this test "quire-mark-plugin.schedule-runs", which has no
    // second dot, would count as runtime history.
    if (dot != std::string_view::npos) {
      const std::string_view own = rest.substr(dot + 1);
      if (own == "schedule-runs" || own == "schedule-state") return RowPolicy::ReviewRuntimeHistory;
    }
    return RowPolicy::PluginData;
  }
  return RowPolicy::ReviewSettings;
}

}  // namespace

RowPolicy parse_row_policy(std::string_view name) {
  // The policies are numbered from 0 without gaps, BlobFiles last.
  for (int i = 0; i <= static_cast<int>(RowPolicy::BlobFiles); ++i) {
    // The loop ends at BlobFiles, so a policy declared after it would not be found and its stored
    // name would throw.
    const auto policy = static_cast<RowPolicy>(i);
    if (row_policy_name(policy) == name) return policy;
  }
  throw internal_error("unknown backup row policy");
}

std::span<const TablePolicy> table_policies() { return kTablePolicies; }

RowPolicy table_row_policy(std::string_view table) {
  // For the two preference tables this gives only the table's general policy; the key of a row can
  // call for another, which preference_row_policy finds.
  for (const TablePolicy& entry : kTablePolicies)
    if (entry.table == table) return entry.policy;
  throw CommandError::backup_incomplete("backup table has no merge policy: " + std::string(table));
}

RowPolicy preference_row_policy(std::string_view table, std::string_view key) {
  // Every other table name is treated as "app_kv", without an error. The prefix "secret:" counts
  // only in "synced_preferences"; the same key in "app_kv" gives ReviewSettings.
  if (table == "synced_preferences") {
    return key.starts_with("secret:") ? RowPolicy::TranslateRoamingSecret : RowPolicy::RoamingPreferences;
  }
  return app_kv_row_policy(key);
}

}  // namespace qm::restore
