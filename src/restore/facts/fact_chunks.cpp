#include "restore/facts/fact_chunks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "db/annotation_index.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "events/event_queries.h"
#include "json/decode.h"
#include "restore/base/row_statements.h"
#include "restore/facts/fact_tables.h"

namespace qm::restore {

namespace {

// The chunks of one restore stamped before its fact, in stamp order.
constexpr std::string_view kRestoreChunksSql =
    "SELECT * FROM domain_events WHERE aggregate_type='backup' AND aggregate_id=?1 AND type='backup.restoreChunk' "
    "AND (hlc_wall_ms,hlc_counter,hlc_device)<(?2,?3,?4) ORDER BY hlc_wall_ms,hlc_counter,hlc_device";

// A chunk event's payload and its decoded bytes, after every check of decode_restore_chunk.
struct CheckedChunk {
  Chunk chunk;
  std::vector<std::uint8_t> bytes;
};

CheckedChunk check_chunk(const events::EventRow& event) {
  CheckedChunk out;
  try {
    out.chunk = decode_chunk_payload(event.payload);
  } catch (const json::DecodeError&) {
    throw invalid_restore_fact_error();
  }
  check_restore_fact_identity(event, out.chunk.restore_id);
  // Refused by its length before any decoding work.
  if (out.chunk.data.size() > kRestoreChunkBase64Chars) throw invalid_restore_fact_error();
  auto bytes = base64_decode(out.chunk.data);
  if (!bytes || bytes->empty() || bytes->size() > kRestoreChunkBytes) throw invalid_restore_fact_error();
  out.bytes = std::move(*bytes);
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes the row patches of one fact. Column lists are learned once per table and call, and the
// statement is kept for a run of patches of one shape (table, columns, delete), so a long run of rows of
// one table costs one statement text and one trip to the statement cache.
class PatchWriter {
 public:
  explicit PatchWriter(sql::Connection& conn) : conn_(conn) {}

  // Fills the annotation index when the fact wrote annotation rows.
  void finish() {
    if (index_) index_->finish();
  }

  void apply(const RowPatch& patch) {
    const DerivedTable* derived = find_derived_table(patch.table);
    if (derived == nullptr) throw invalid_restore_fact_error();
    const TableColumns& table = columns_of(*derived);
    const std::vector<std::string>& allowed = patch.delete_row ? table.keys : table.all;
    if (patch.columns.empty() || patch.values.size() != patch.columns.size() || allowed.empty()) {
      throw invalid_restore_fact_error();
    }
    for (std::size_t i = 0; i < patch.columns.size(); ++i) {
      if (!contains(allowed, patch.columns[i])) throw invalid_restore_fact_error();
      for (std::size_t j = 0; j < i; ++j)
        if (patch.columns[j] == patch.columns[i]) throw invalid_restore_fact_error();
    }
    for (const std::string& key : table.keys)
      if (!contains(patch.columns, key)) throw invalid_restore_fact_error();

    values_.clear();
    values_.reserve(patch.values.size());
    for (const Cell& cell : patch.values) values_.push_back(cell_to_sql_value(cell));
    for (std::size_t i = 0; i < patch.columns.size(); ++i) {
      if (values_[i].index() == 0 && contains(table.keys, patch.columns[i])) throw invalid_restore_fact_error();
    }

    // A fact rewrites whole tables: its annotation rows are indexed once, when the fact is written.
    if (!index_ && derived->table == "annotations") index_.emplace(conn_);
    sql::Statement& st = statement_for(*derived, table, patch);
    for (std::size_t i = 0; i < values_.size(); ++i) st.bind(static_cast<int>(i) + 1, values_[i]);
    st.run();  // the number of changed rows does not matter: deleting an absent row succeeds
    st.reset();
  }

 private:
  struct TableColumns {
    std::vector<std::string> all;   // allowed columns of an upsert, in table order
    std::vector<std::string> keys;  // key columns, in key order
  };

  const TableColumns& columns_of(const DerivedTable& derived) {
    auto it = columns_.find(&derived);
    if (it == columns_.end()) {
      TableColumns t{derived_table_columns(conn_, derived, false), derived_table_columns(conn_, derived, true)};
      it = columns_.emplace(&derived, std::move(t)).first;
    }
    return it->second;
  }

  sql::Statement& statement_for(const DerivedTable& derived, const TableColumns& table, const RowPatch& patch) {
    if (statement_ && last_table_ == &derived && last_delete_ == patch.delete_row && last_columns_ == patch.columns) {
      return statement_->get();
    }
    std::string sql;
    const std::string t = db::quote_sql_identifier(derived.table);
    if (patch.delete_row) {
      sql = "DELETE FROM " + t + " WHERE ";
      for (std::size_t i = 0; i < patch.columns.size(); ++i) {
        if (i > 0) sql += " AND ";
        sql += db::quote_sql_identifier(patch.columns[i]) + " IS ?" + std::to_string(i + 1);
      }
    } else {
      std::string names = db::quote_sql_identifier_list(patch.columns);
      std::string placeholders;
      for (std::size_t i = 0; i < patch.columns.size(); ++i) {
        if (i > 0) placeholders += ",";
        placeholders += "?" + std::to_string(i + 1);
      }
      if (derived.table == "ai_messages") {
        // A new message starts at seq 0; an update keeps the stored one (seq is not among the updates).
        names += ",\"seq\"";
        placeholders += ",0";
      } else if (derived.table == "ai_conversations") {
        // A new conversation was last updated when it was made; an update keeps updated_at.
        auto at = std::find(patch.columns.begin(), patch.columns.end(), "created_at");
        if (at == patch.columns.end()) throw invalid_restore_fact_error();
        names += ",\"updated_at\"";
        placeholders += ",?" + std::to_string(at - patch.columns.begin() + 1);
      }
      std::string assignments;
      for (const std::string& a : build_upsert_set_list_of_names(patch.columns)) {
        if (!assignments.empty()) assignments += ",";
        assignments += a;
      }
      sql = "INSERT INTO " + t + " (" + names + ") VALUES (" + placeholders + ") ON CONFLICT (" +
            db::quote_sql_identifier_list(table.keys) + ") DO UPDATE SET " + assignments;
    }
    statement_.reset();  // back to the cache before its successor is taken
    statement_.emplace(db::prepare_cached_statement(conn_, sql));
    last_table_ = &derived;
    last_delete_ = patch.delete_row;
    last_columns_ = patch.columns;
    return statement_->get();
  }

  sql::Connection& conn_;
  std::optional<db::DeferredAnnotationIndex> index_;  // open from the first annotation row on
  std::map<const DerivedTable*, TableColumns> columns_;
  std::vector<sql::Value> values_;
  const DerivedTable* last_table_ = nullptr;
  bool last_delete_ = false;
  std::vector<std::string> last_columns_;
  std::optional<sql::CachedStatement> statement_;  // of the last shape, reset between rows
};

void apply_line(PatchWriter& writer, std::string_view line) {
  RowPatch patch;
  try {
    patch = row_patch_from_json_text(line);
  } catch (const CommandError&) {
    throw invalid_restore_fact_error();
  }
  writer.apply(patch);
}

}  // namespace

Chunk decode_chunk_payload(const nlohmann::json& payload) { return json::decode_value<Chunk>(payload); }

Manifest decode_manifest_payload(const nlohmann::json& payload) { return json::decode_value<Manifest>(payload); }

void check_restore_fact_identity(const events::EventRow& event, std::string_view restore_id) {
  if (event.schema_version && *event.schema_version != 1) throw invalid_restore_fact_error();
  if (!parse_uuid(restore_id)) throw invalid_restore_fact_error();
  if (event.aggregate_type != "backup" || !event.aggregate_id || *event.aggregate_id != restore_id) {
    throw invalid_restore_fact_error();
  }
}

void decode_restore_chunk(const events::EventRow& event) { check_chunk(event); }

void apply_backup_restore_chunks(sql::Connection& conn, const events::EventRow& fact) {
  Manifest manifest;
  try {
    manifest = decode_manifest_payload(fact.payload);
  } catch (const json::DecodeError&) {
    throw invalid_restore_fact_error();
  }
  check_restore_fact_identity(fact, manifest.restore_id);
  if (manifest.format != 1) throw invalid_restore_fact_error();
  // The fact deletes and upserts rows whose references are consistent only once all are written.
  conn.exec("PRAGMA defer_foreign_keys=ON;");

  sql::CachedStatement chunks = db::prepare_cached_statement(conn, kRestoreChunksSql);
  chunks->bind(1, manifest.restore_id)
      .bind(2, fact.hlc.wall_ms)
      .bind(3, fact.hlc.counter)
      .bind(4, fact.hlc.device_id);

  Sha256 hash;
  std::uint64_t expected = 0;
  std::string line;  // the unfinished line carried over from earlier chunks
  PatchWriter writer(conn);
  while (chunks->step()) {
    const events::EventRow event = events::domain_event_from_row(db::Row(*chunks));
    const CheckedChunk checked = check_chunk(event);
    if (checked.chunk.index != expected || expected >= manifest.chunks) throw invalid_restore_fact_error();
    hash.update(checked.bytes);
    ++expected;

    const std::string_view data(reinterpret_cast<const char*>(checked.bytes.data()), checked.bytes.size());
    std::size_t at = 0;
    while (at < data.size()) {
      const std::size_t feed = data.find('\n', at);
      const std::size_t end = feed == std::string_view::npos ? data.size() : feed + 1;
      const std::string_view piece = data.substr(at, end - at);
      at = end;
      if (line.size() + piece.size() > kRestoreLineLimit) throw invalid_restore_fact_error();
      if (feed == std::string_view::npos) {
        line.append(piece);
      } else if (line.empty()) {
        apply_line(writer, piece);  // a line inside one chunk is decoded where it lies
      } else {
        line.append(piece);
        apply_line(writer, line);
        line.clear();
      }
    }
  }
  writer.finish();
  if (expected != manifest.chunks || !line.empty() || hash.finish_hex() != manifest.sha256) {
    throw invalid_restore_fact_error();
  }
}

}  // namespace qm::restore
