/*
 * Turns the rows of the derived tables into JSON lines and logs them as chunk events closed by one
 * manifest. Key-only delete lines from the target come first, then upsert lines from the
 * candidate, all through one pending buffer, so a chunk may end in the middle of a row. Each event
 * is applied as soon as it is inserted, but a chunk is only checked then; the rows change when
 * finish() applies the manifest, after both passes have been read.
 */
#include "restore/facts/fact_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/local_device.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "events/event_log.h"
#include "events/hlc.h"
#include "events/projector.h"
#include "json/number_format.h"
#include "json/writer.h"
#include "restore/facts/fact_chunks.h"
#include "restore/facts/fact_tables.h"

namespace qm::restore {

namespace {

// The largest counter a fact may take: stamps stay exact in the web application's numbers.
constexpr std::int64_t kMaxFactCounter = json::kExactIntegerBound - 1;

class FactWriter {
 public:
  FactWriter(sql::Connection& target, const backup::Checkpoint& checkpoint) : target_(target), checkpoint_(checkpoint) {
    checkpoint_();
    device_id_ = db::ensure_local_device(target_);
    const db::HlcPair newest = events::query_newest_hlc_for_restore(target_).value_or(db::HlcPair{0, 0});
    const std::int64_t clock = std::max<std::int64_t>(unix_millis_now(), 0);
    // Every fact must sort after the newest stamp found, even when the clock lags. With newest
    // (1000, 7), a clock of 900 or 1000 makes the first fact (1000, 8), while 1001 makes it (1001,
    // 1).
    if (clock > newest.wall_ms) {
      wall_ms_ = clock;
      counter_ = 0;
    } else {
      wall_ms_ = newest.wall_ms;
      counter_ = newest.counter;
    }
    restore_id_ = new_uuid_v4();
    pending_.reserve(kRestoreChunkBytes);
  }

  // One table of one pass: every row as a patch line.
  void write_table(sql::Connection& conn, const DerivedTable& derived, bool delete_pass) {
    const std::vector<std::string> keys = derived_table_columns(conn, derived, true);
    // The projector refuses a delete line that names any column outside the key.
    const std::vector<std::string> kept = delete_pass ? keys : derived_table_columns(conn, derived, false);

    std::string prefix = "{\"table\":";
    json::append_escaped_string(prefix, derived.table);
    prefix += ",\"columns\":[";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) prefix += ",";
      json::append_escaped_string(prefix, kept[i]);
    }
    prefix += "],\"values\":[";
    const std::string select = "SELECT " + db::quote_sql_identifier_list(kept) + " FROM " +
                               db::quote_sql_identifier(derived.table) + " WHERE " +
                               std::string(derived.row_filter.value_or("1")) + " ORDER BY " +
                               db::quote_sql_identifier_list(keys);
    // The line feed is where the projector cuts the joined chunks back into rows.
    const std::string_view suffix = delete_pass ? "],\"delete\":true}\n" : "],\"delete\":false}\n";

    sql::Statement rows = db::prepare_statement(conn, select);
    const int n = static_cast<int>(kept.size());
    std::string line;
    while (rows.step()) {
      checkpoint_();
      line.assign(prefix);
      for (int i = 0; i < n; ++i) {
        if (i > 0) line += ',';
        append_cell_json(line, rows, i);
      }
      line += suffix;
      if (!delete_pass) ++rows_written_;
      append_text(line);
    }
  }

  RestoreFactsResult finish() {
    // The last partial chunk must be out before the manifest takes the chunk count and closes the
    // digest.
    flush();
    checkpoint_();
    // The manifest's apply deletes and inserts rows whose references hold only once all are written.
    target_.exec("PRAGMA defer_foreign_keys=ON;");
    nlohmann::json manifest = {
        {"chunks", chunk_count_}, {"format", 1}, {"restoreId", restore_id_}, {"sha256", digest_.finish_hex()}};
    append_fact("backup.restored", std::move(manifest));
    checkpoint_();
    return {restore_id_, chunk_count_, rows_written_};
  }

 private:
  // Copies a line into the pending chunk, piece by piece, flushing every full chunk.
  void append_text(std::string_view text) {
    while (!text.empty()) {
      checkpoint_();
      // With 16,000 bytes pending, a line of 1,000 gives 384 to fill the chunk, and the other 616
      // start the next one. A full buffer is flushed at once, so there is room on every turn.
      const std::size_t n = std::min(text.size(), kRestoreChunkBytes - pending_.size());
      pending_.append(text.substr(0, n));
      text.remove_prefix(n);
      if (pending_.size() == kRestoreChunkBytes) flush();
    }
  }

  void flush() {
    // An empty chunk would be refused when applied.
    if (pending_.empty()) return;
    // The digest covers the raw bytes, not their Base64, because the projector hashes what it
    // decodes.
    digest_.update(pending_);
    nlohmann::json chunk = {
        {"data", base64_encode(as_bytes(pending_))}, {"index", chunk_count_}, {"restoreId", restore_id_}};
    append_fact("backup.restoreChunk", std::move(chunk));
    ++chunk_count_;
    pending_.clear();
  }

  void append_fact(std::string_view type, nlohmann::json payload) {
    if (counter_ >= kMaxFactCounter) throw CommandError::backup_incomplete("Restore HLC counter exhausted");
    // Counters rise by one per event, which gives the projector the chunks in index order, all
    // stamped before their manifest.
    ++counter_;
    events::EventRow event;
    event.id = new_uuid_v4();
    event.type = std::string(type);
    event.hlc = {wall_ms_, counter_, device_id_};
    event.schema_version = 1;
    event.aggregate_type = "backup";
    event.aggregate_id = restore_id_;
    event.actor_id = "local";
    event.origin = "user";
    event.payload = std::move(payload);
    if (!events::insert_domain_event(target_, event, false, std::nullopt)) {
      throw CommandError::backup_changed("Restore fact identity collision");
    }
    events::check_annotation_source(target_, event);
    events::apply_domain_event(target_, event);
  }

  sql::Connection& target_;
  backup::Checkpoint checkpoint_;
  std::string device_id_;
  std::int64_t wall_ms_ = 0;
  std::int64_t counter_ = 0;
  // Aggregate id of every event of the run; the projector selects the chunks by it.
  std::string restore_id_;
  std::string pending_;
  std::uint64_t chunk_count_ = 0;
  std::uint64_t rows_written_ = 0;
  Sha256 digest_;
};

}  // namespace

RestoreFactsResult record_restore_facts(sql::Connection& target, sql::Connection& candidate,
                                        const backup::Checkpoint& checkpoint) {
  FactWriter writer(target, checkpoint);
  // All deletes precede all upserts, so a row only the target has disappears and one in both is
  // written anew.
  for (const DerivedTable& derived : kDerivedTables) writer.write_table(target, derived, true);
  for (const DerivedTable& derived : std::views::reverse(kDerivedTables)) writer.write_table(candidate, derived, false);
  return writer.finish();
}

}  // namespace qm::restore
