// The projector's side of the restore facts. A full restore records the rows of the derived tables as a
// run of "backup.restoreChunk" events (the rows as JSON lines, cut into chunks of at most 16,384 bytes,
// each carried in Base64) sealed by one "backup.restored" event whose `Manifest` names the run's length
// and SHA-256. Applying the manifest reads its chunks back from the log, checks that the run is whole and
// intact, and writes each row as its line completes; applying a chunk only checks it. A replay of the log
// therefore rebuilds the restored rows exactly.
//
// Everything runs inside the transaction of the caller of the projector, on its thread, and never
// commits or rolls back: on a failure the caller rolls back, which also discards rows already written and
// the deferred foreign-key setting. Every failure that is not a database error is "backup/invalid-archive"
// "Invalid full-backup restore fact"; the decoders' own texts are dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"
#include "restore/facts/cell_value.h"

namespace qm::restore {

// The most bytes one chunk carries, and the longest Base64 text of them.
inline constexpr std::size_t kRestoreChunkBytes = 16384;
inline constexpr std::size_t kRestoreChunkBase64Chars = 21848;
// The longest line (one row with its line feed) the projector buffers.
inline constexpr std::size_t kRestoreLineLimit = 100663296;

// Payload of "backup.restoreChunk".
struct Chunk {
  std::string restore_id;
  std::uint64_t index = 0;
  std::string data;  // standard Base64 of 1 to 16,384 bytes
};
constexpr auto describe_record(json::RecordTag<Chunk>) {
  using namespace qm::json;
  return record<Chunk>("Chunk", Unknown::refuse, member("restoreId", &Chunk::restore_id),
                       member("index", &Chunk::index), member("data", &Chunk::data));
}

// Payload of "backup.restored".
struct Manifest {
  std::string restore_id;
  std::uint8_t format = 1;
  std::uint64_t chunks = 0;
  std::string sha256;  // of the decoded run, 64 lower-case hex digits
};
constexpr auto describe_record(json::RecordTag<Manifest>) {
  using namespace qm::json;
  return record<Manifest>("Manifest", Unknown::refuse, member("restoreId", &Manifest::restore_id),
                          member("format", &Manifest::format), member("chunks", &Manifest::chunks),
                          member("sha256", &Manifest::sha256));
}

// The payloads from parsed JSON values, with the decoders' own error texts (json::DecodeError).
Chunk decode_chunk_payload(const nlohmann::json& payload);
Manifest decode_manifest_payload(const nlohmann::json& payload);

// The event's schema version is absent or 1, the restore id is a UUID in one of its text forms, the
// aggregate type is "backup" and the aggregate id is exactly the restore id.
void check_restore_fact_identity(const events::EventRow& event, std::string_view restore_id);

// Checks one chunk event (payload, identity, data length and canonical Base64 of 1 to 16,384 bytes).
// Writes nothing.
void decode_restore_chunk(const events::EventRow& event);

// Applies a "backup.restored" fact: its chunks stamped before it are read in stamp order, checked and
// their row lines written to the derived tables (a delete line deletes by key, any other upserts).
// Turns on "PRAGMA defer_foreign_keys" for the caller's transaction.
void apply_backup_restore_chunks(sql::Connection& conn, const events::EventRow& fact);

}  // namespace qm::restore
