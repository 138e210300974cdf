/*
 * Reads the entity registry and computes its revision. The revision is one running SHA-256 into
 * which hash_section feeds the tables in turn, so a change to a hashed column or to the set of
 * rows gives another token. The look-ups pass through to the shared statements, and the projection
 * check throws before a caller goes on to read tables that lag behind the log.
 */
#include "assistant/entity_registry.h"

#include <array>
#include <cstdint>
#include <span>

#include "assistant/book_classification.h"
#include "assistant/entity_registry_queries.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "db/query.h"
#include "events/projection_state.h"

namespace qm::assistant {

namespace {

// Both fields shape the revision: renaming a section, or reordering its columns or rows, changes
// the token although the data stayed the same.
struct RevisionSection {
  std::string_view name;
  std::string_view sql;
};

// The hashed columns of each table, as SQLite's json_array renders them, in a fixed order.
constexpr std::array<RevisionSection, 3> kRevisionSections{{
    {"entities", "SELECT json_array(id,kind,canonical_name,updated_event_id) FROM entities ORDER BY id"},
    {"aliases", "SELECT json_array(entity_id,alias) FROM entity_aliases ORDER BY entity_id,alias"},
    {"redirects", "SELECT json_array(merged_id,keep_id,updated_event_id) FROM entity_redirects ORDER BY merged_id"},
}};

void hash_section(sql::Connection& conn, Sha256& hash, const RevisionSection& section) {
  constexpr std::uint8_t kSectionMark = 0x00;
  constexpr std::uint8_t kRowMark = 0x01;
  hash.update(std::span(&kSectionMark, 1));
  hash.update(section.name);
  sql::CachedStatement st = db::prepare_cached_statement(conn, section.sql);
  db::detail::ResetOnExit reset{*st};
  while (st->step()) {
    // The text exactly as stepped: the hash covers the bytes, so nothing is decoded or copied.
    const std::string_view row = st->column_text(0);
    std::array<std::uint8_t, 9> head{kRowMark};
    const std::uint64_t n = row.size();
    // Writes the length big-endian behind the mark: a row of 300 bytes (0x012C) gives head[7] =
    // 0x01 and head[8] = 0x2C, with zeros in head[1] to head[6]. With the length ahead of the
    // text, bytes cannot move from one row to the next without changing the hash input.
    for (int i = 0; i < 8; ++i) head[static_cast<std::size_t>(8 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
    hash.update(head);
    hash.update(row);
  }
}

}  // namespace

bool is_entity_registry_revision(std::string_view token) {
  return is_revision_token(token, kEntityRevisionPrefix);
}

std::optional<std::string> resolve_entity_root(sql::Connection& conn, std::string_view id) {
  return query_entity_root_id(conn, id);
}

std::optional<EntityDefinition> read_entity_definition(sql::Connection& conn, std::string_view id) {
  auto row = query_entity_kind_and_name(conn, id);
  if (!row) return std::nullopt;
  return EntityDefinition{std::move(row->first), std::move(row->second)};
}

void check_entity_projection_current(sql::Connection& conn) {
  if (events::projections_stale(conn)) throw CommandError::memory_conflict("Entity projection is awaiting replay");
}

std::string read_entity_registry_revision(sql::Connection& conn) {
  Sha256 hash;
  for (const RevisionSection& section : kRevisionSections) hash_section(conn, hash, section);
  return std::string(kEntityRevisionPrefix) + hash.finish_hex();
}

}  // namespace qm::assistant
