/*
 * Swaps a plugin's key-value rows and documents in the live database for those of a migrated
 * snapshot or of the backup, or leaves them alone when neither was chosen. The plugin's keys are
 * worked out once and shared by the deletes, the copies and the schema stamp, so all of them agree
 * on which rows belong to it. Deleting comes before inserting, because the key-value inserts have
 * no conflict clause. The two settings objects and the schema stamp are upserted last, over
 * whatever the copy brought in.
 */
#include "restore/5_apply/plugin_data_restore.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/command_error.h"
#include "db/query.h"
#include "db/row_values.h"
#include "db/schema_queries.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"
#include "json/writer.h"
#include "plugin_data/plugin_documents.h"
#include "plugin_data/plugin_kv.h"
#include "restore/base/row_statements.h"
#include "restore/4_programs/program_staging.h"
#include "settings/kv_store.h"

namespace qm::restore {

namespace {

using backup::pass_checkpoint;

inline constexpr std::string_view kPluginsEnabledKey = "quire-mark-plugins-enabled";
inline constexpr std::string_view kPluginsBookAccessKey = "quire-mark-plugins-book-access";

// Every key under the plugin's prefix and its schema key, but not its two scheduler records.
inline constexpr std::string_view kClearPluginKvSql =
    "DELETE FROM app_kv WHERE (substr(key,1,length(?1))=?1 OR key=?2) AND key NOT IN (?3,?4)";
inline constexpr std::string_view kClearPluginDocumentsSql = "DELETE FROM plugin_documents WHERE plugin_id=?1";
// Must select the same key set that the clearing statement deletes, with the same four parameters.
// The substr comparison matches the prefix exactly, while LIKE would ignore ASCII case and take
// "_" as a wildcard: "a_b" would then also match "axb".
inline constexpr std::string_view kSourcePluginKvSql =
    "SELECT key,value_json,updated_at FROM app_kv WHERE (substr(key,1,length(?1))=?1 OR key=?2) AND key NOT IN "
    "(?3,?4)";
inline constexpr std::string_view kInsertKvAsReadSql = "INSERT INTO app_kv(key,value_json,updated_at) VALUES (?1,?2,?3)";
// A snapshot carries no time for its entries, so they are stamped with the current UTC time in
// milliseconds.
inline constexpr std::string_view kInsertKvNowSql =
    "INSERT INTO app_kv(key,value_json,updated_at) VALUES (?1,?2,strftime('%Y-%m-%dT%H:%M:%fZ','now'))";
inline constexpr std::string_view kSourcePluginDocumentsSql = "SELECT * FROM plugin_documents WHERE plugin_id=?1";

struct PluginKeys {
  std::string prefix;          // P
  std::string schema_key;      // S
  std::string schedule_state;  // SS
  std::string schedule_runs;   // SR
};

// The scheduler names are relative to the prefix, so the full keys are built here, while
// write_snapshot_data compares the bare names.
PluginKeys plugin_keys(std::string_view id) {
  plugin_data::PluginKvKeys kv = plugin_data::plugin_kv_keys(id);
  PluginKeys keys;
  keys.prefix = std::move(kv.prefix);
  keys.schema_key = std::move(kv.schema_key);
  keys.schedule_state = keys.prefix + std::string(kStagedScheduleStateKey);
  keys.schedule_runs = keys.prefix + std::string(kStagedScheduleRunsKey);
  return keys;
}

CommandError invalid_restored_kv_error() {
  return CommandError::backup_incomplete("Invalid restored plugin activation settings");
}
CommandError invalid_plugin_book_access_error() { return CommandError::backup_incomplete("Invalid plugin book grants"); }

// The schema key is deleted too, so a new stamp has to be written after this call. A plugin
// without rows is no error: the deletes then match nothing.
void clear_live_plugin_data(sql::Connection& live, std::string_view id, const PluginKeys& keys) {
  auto kv = db::prepare_statement(live, kClearPluginKvSql);
  db::execute(kv, {keys.prefix, keys.schema_key, keys.schedule_state, keys.schedule_runs});
  auto documents = db::prepare_statement(live, kClearPluginDocumentsSql);
  db::execute(documents, {id});
}

void write_snapshot_data(sql::Connection& live, std::string_view id, const PluginKeys& keys,
                         const plugin_data::PluginDataSnapshot& snapshot, const backup::Checkpoint& checkpoint) {
  auto insert = db::prepare_statement(live, kInsertKvNowSql);
  for (const auto& [name, value_json] : snapshot.kv) {  // the map keeps the names in ascending byte order
    pass_checkpoint(checkpoint);
    // The live scheduler rows survived the clearing, so inserting the snapshot's would collide
    // with them or bring in foreign run records.
    if (name == kStagedScheduleStateKey || name == kStagedScheduleRunsKey) continue;
    db::execute(insert, {keys.prefix + name, value_json});
  }
  plugin_data::replace_plugin_documents(live, id, snapshot.documents);
}

// Binds the row's values in order to `insert` and runs it once.
void insert_values(sql::Statement& insert, const std::vector<sql::Value>& values) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
  // is reused for each row.
  insert.reset();
  // Parameters count from 1: values[0] goes to ?1. The caller passes one value per placeholder.
  for (std::size_t i = 0; i < values.size(); ++i) insert.bind(static_cast<int>(i + 1), values[i]);
  insert.run();
}

void copy_source_data(sql::Connection& source, sql::Connection& live, std::string_view id, const PluginKeys& keys,
                      const backup::Checkpoint& checkpoint) {
  {
    auto read = db::prepare_statement(source, kSourcePluginKvSql);
    auto insert = db::prepare_statement(live, kInsertKvAsReadSql);
    read.bind(1, keys.prefix).bind(2, keys.schema_key).bind(3, keys.schedule_state).bind(4, keys.schedule_runs);
    while (read.step()) {
      pass_checkpoint(checkpoint);
      // The three columns read are the three inserted, so updated_at keeps the backup's time.
      insert_values(insert, db::read_row_values(db::Row(read), 0, 3));
    }
  }

  // The statement follows the staged table's own columns: a column the live table lacks is SQLite's
  // error, never a silently dropped value.
  const std::vector<ColumnRecord> columns = read_table_columns(source, "plugin_documents");
  auto insert = db::prepare_statement(live, "INSERT INTO plugin_documents (" + build_column_name_list(columns) +
                                                ") VALUES (" + build_parameter_list(columns.size()) + ")");
  auto read = db::prepare_statement(source, kSourcePluginDocumentsSql);
  read.bind(1, id);
  // Values are bound by position, so the column list, the placeholders and the SELECT * row must
  // have the same length and order.
  const int count = static_cast<int>(columns.size());
  while (read.step()) {
    pass_checkpoint(checkpoint);
    insert_values(insert, db::read_row_values(db::Row(read), 0, count));
  }
}

// The live settings object under `key`: empty when the key has no row; `invalid` when its text is not a
// JSON object. Member order is kept, so the members of other plugins stay as they are.
nlohmann::ordered_json read_settings_object(sql::Connection& live, std::string_view key,
                                            CommandError (*invalid)()) {
  const std::optional<std::string> text = settings::read_app_kv_value(live, key);
  if (!text) return nlohmann::ordered_json::object();
  nlohmann::ordered_json value;
  try {
    value = json::parse_ordered_json(*text);
  } catch (const json::DecodeError&) {
    throw invalid();
  } catch (const nlohmann::json::exception&) {
    throw invalid();
  }
  // Text such as [] or null parses without error but is refused here; indexing a null by name
  // would quietly turn it into an object.
  if (!value.is_object()) throw invalid();
  return value;
}

// Stored now, over any row the key has.
void upsert_kv_now(sql::Connection& live, std::string key, std::string value_json) {
  const settings::KvWrite write{std::move(key), std::move(value_json)};
  settings::put_app_kv(live, std::span(&write, 1));
}

// Changes one member and rewrites the whole object: {"a":true,"b":true} with id "b" and false
// becomes {"a":true,"b":false}. An id not yet present is appended. Reading through the live
// connection lets a later plugin see the members written for earlier ones.
void set_settings_member(sql::Connection& live, std::string_view key, CommandError (*invalid)(), std::string_view id,
                         nlohmann::ordered_json member) {
  nlohmann::ordered_json settings = read_settings_object(live, key, invalid);
  settings[std::string(id)] = std::move(member);
  std::string encoded;
  try {
    encoded = json::write_json(settings);
  } catch (const nlohmann::json::exception& e) {
    throw map_json_error(e.what());
  }
  upsert_kv_now(live, std::string(key), std::move(encoded));
}

// {"mode":"all"}, {"mode":"current"} or {"mode":"book","bookId":…}, in that member order.
nlohmann::ordered_json serialize_plugin_book_access(const PluginBookAccess& access) {
  return json::parse_ordered_json(json::encode_json_text(access));
}

}  // namespace

void restore_plugin_data(PlannedRestore& planned, sql::Connection& live, const std::vector<SelectedProgram>& selected,
                         const ProgramResults& results, const ProgramSchemaMap& schemas,
                         const backup::Checkpoint& checkpoint) {
  for (const SelectedProgram& plugin : selected) {
    pass_checkpoint(checkpoint);
    const std::string& id = plugin.id;
    const PluginKeys keys = plugin_keys(id);
    const auto result = results.find(id);
    const ProgramResult* staged = result == results.end() ? nullptr : &result->second;

    // A migrated snapshot wins even when the backup's side was chosen. An empty one still clears
    // the live data.
    if (staged && staged->migrated) {
      clear_live_plugin_data(live, id, keys);
      write_snapshot_data(live, id, keys, *staged->migrated, checkpoint);
    } else if (plugin.data == Side::source) {
      clear_live_plugin_data(live, id, keys);
      copy_source_data(planned.opened.source, live, id, keys, checkpoint);
    }

    // Only false is ever written: a plugin that has a program keeps its current member.
    if (!plugin.program) set_settings_member(live, kPluginsEnabledKey, &invalid_restored_kv_error, id, false);
    if (staged && staged->book_access) {
      set_settings_member(live, kPluginsBookAccessKey, &invalid_plugin_book_access_error, id,
                          serialize_plugin_book_access(*staged->book_access));
    }
    // Runs after the copy, which may have brought the backup's own schema row: a copied 2 with 3
    // in the map ends as "3". Without an entry, the row stays as the steps above left it.
    if (const auto schema = schemas.find(id); schema != schemas.end()) {
      upsert_kv_now(live, keys.schema_key, std::to_string(schema->second));
    }
  }
}

}  // namespace qm::restore
