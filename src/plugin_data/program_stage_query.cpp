/*
 * Hands a staged storage request through std::visit to the StageRunner overload for its
 * alternative, which works on the given connection and answers JSON text. Key-value requests go to
 * the settings store under a prefixed key, document requests to the plugin document functions with
 * the bare plugin id.
 */
#include "plugin_data/program_stage_query.h"

#include <string>
#include <utility>

#include "core/command_error.h"
#include "json/canonical_copy.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/reader.h"
#include "plugin_data/plugin_document_batch.h"
#include "plugin_data/plugin_documents.h"
#include "plugin_data/plugin_kv.h"
#include "settings/kv_store.h"

namespace qm::plugin_data {

namespace {

constexpr std::string_view kNull = "null";

// The one JSON value of `text` in its compact form, as the stage stores it; the reader's own text is the
// answer for anything but exactly one JSON value.
std::string compact_json_value(std::string_view text) {
  std::string out;
  try {
    json::append_canonical_json(out, text);
  } catch (const json::DecodeError& e) {
    throw CommandError::plugin_invalid_argument(e.text());
  }
  return out;
}

// Holds a reference and a view, so it must not outlive the call that builds it. A new alternative
// of ProgramStageQuery needs an overload here, or std::visit does not compile.
struct StageRunner {
  sql::Connection& conn;
  std::string_view plugin_id;

  std::string full_key(std::string_view key) const {
    std::string k;
    // The 1 is the dot after the id: plugin "tts" and key "a.b" give the prefix followed by
    // "tts.a.b".
    k.reserve(kPluginKvKeyPrefix.size() + plugin_id.size() + 1 + key.size());
    k.append(kPluginKvKeyPrefix).append(plugin_id).append(".").append(key);
    return k;
  }

  std::string operator()(const StageKvGet& q) const {
    // The stored text is encoded once more: a stored [1] is answered as "[1]", quotes included.
    return json::encode_json_text(settings::read_app_kv_value(conn, full_key(q.key)));
  }
  std::string operator()(StageKvSet& q) const {
    // The value is compacted before the store is called, so a refused text throws while the old
    // row is still untouched.
    const settings::KvWrite write{full_key(q.key), compact_json_value(q.json)};
    settings::put_app_kv(conn, {&write, 1});
    return std::string(kNull);
  }
  std::string operator()(const StageKvRemove& q) const {
    // A write without a value stands for the delete, so removal shares the store function with
    // set.
    const settings::KvWrite write{full_key(q.key), std::nullopt};
    settings::put_app_kv(conn, {&write, 1});
    return std::string(kNull);
  }
  std::string operator()(const StageDocsGet& q) const {
    return json::encode_json_text(get_plugin_document(conn, plugin_id, q.collection, q.id));
  }
  std::string operator()(const StageDocsPut& q) const {
    put_plugin_document(conn, plugin_id, q.collection, q.id, q.json, q.book_id, q.anchor);
    return std::string(kNull);
  }
  std::string operator()(const StageDocsDelete& q) const {
    delete_plugin_document(conn, plugin_id, q.collection, q.id);
    return std::string(kNull);
  }
  std::string operator()(const StageDocsList& q) const {
    return json::encode_json_text(
        list_plugin_documents(conn, plugin_id, q.collection, q.book_id, q.limit, q.oldest_first));
  }
  // Takes the request by mutable reference so that its query can be moved out;
  // run_program_stage_query owns the request and visits it once.
  std::string operator()(StageDocsPage& q) const {
    return encode_plugin_document_page(page_plugin_documents(conn, plugin_id, q.collection, std::move(q.query)));
  }
  std::string operator()(StageDocsApply& q) const {
    return json::encode_json_text(apply_plugin_document_changes(conn, plugin_id, std::move(q.changes)));
  }
  std::string operator()(const StageSnapshot& q) const {
    // The type is unsigned, so the lower bound refuses just 0, which is also the field's default.
    if (q.schema_version < 1 || q.schema_version > kMaxStagedSchemaVersion)
      throw CommandError::backup_incomplete("Invalid migrated schema version");
    PluginDataSnapshot snapshot = read_plugin_kv_rows(conn, plugin_id);
    snapshot.schema = std::to_string(q.schema_version);
    return write_plugin_data_snapshot_text(snapshot);
  }
};

}  // namespace

std::string run_program_stage_query(sql::Connection& conn, std::string_view plugin_id, ProgramStageQuery query) {
  return std::visit(StageRunner{conn, plugin_id}, query);
}

}  // namespace qm::plugin_data
