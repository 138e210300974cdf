/*
 * Applies a batch in three passes over one vector: a form check that throws, a comparison of
 * revisions that returns a conflict, and the writes. A single prepared revision statement serves
 * the comparison and, after each write, the read of the new revision. The vector is taken by value
 * because the last pass moves collection and id out of it into the receipts.
 */
#include "plugin_data/plugin_document_batch.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "json/decode_error.h"
#include "json/reader.h"
#include "plugin_data/plugin_document_queries.h"
#include "plugin_data/plugin_documents.h"
#include "db/query.h"

namespace qm::plugin_data {

namespace {

CommandError invalid_argument(std::string_view message) { return CommandError::plugin_invalid_argument(std::string(message)); }
CommandError quota_exceeded(std::string_view message) { return CommandError::plugin_quota_exceeded(std::string(message)); }



// Exactly one JSON value, whitespace around it allowed; only checked, the text is stored as given.
bool is_one_json_value(std::string_view text) {
  try {
    json::Reader r(text);
    // Reading stops after the first value, so finish() has to follow: for `1 2` the skip succeeds
    // and only finish() meets the second value.
    r.skip_value();
    r.finish();
    return true;
  } catch (const json::DecodeError&) {
    return false;
  }
}

// The standard library has no hash for a pair. The first hash is mixed in asymmetrically, so (a,
// b) and (b, a) normally land apart.
struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

void check_batch_form(std::string_view plugin_id, const std::vector<PluginDocumentMutation>& changes) {
  check_document_identifier(plugin_id, kMaxPluginIdBytes);
  if (changes.empty() || changes.size() > kMaxDocumentChanges)
    throw invalid_argument("Expected 1..100 document changes");
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> seen;
  seen.reserve(changes.size());
  std::size_t total = 0;
  for (const auto& c : changes) {
    check_document_collection(c.collection);
    check_document_identifier(c.id, kMaxDocumentIdBytes);
    // Both changes of a repeated document would be compared with the revision stored before the
    // batch, so the second could not account for the first one's write.
    if (!seen.emplace(c.collection, c.id).second) throw invalid_argument("Duplicate document change");
    if (c.expected_revision && !is_hex(*c.expected_revision, 32))
      throw invalid_argument("Invalid expected document revision");
    if (const auto* put = std::get_if<PutDocument>(&c.operation)) {
      if (put->json.size() > kMaxDocumentJsonBytes) throw quota_exceeded("Document exceeds 4 MiB");
      total += put->json.size();
      // Two puts of 4 MiB each reach the limit exactly and pass; one more byte in a third is
      // refused. Sizes are tested before the JSON check, so a text over a limit is not parsed.
      if (total > kMaxDocumentBatchBytes) throw quota_exceeded("Document batch exceeds 8 MiB");
      if (!is_one_json_value(put->json)) throw invalid_document_json_error();
      if (put->book_id) check_document_identifier(*put->book_id, kMaxDocumentIdBytes);
      if (put->anchor) check_document_identifier(*put->anchor, kMaxAnchorBytes);
    }
  }
}

}  // namespace

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and count as below
    // 0x20.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F: C2 85 is refused, while C2 A0 and C3 A9
    // pass.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

void check_document_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || has_control_character(text))
    throw invalid_argument("Invalid document identifier");
}

void check_document_collection(std::string_view collection) {
  check_document_identifier(collection, kMaxCollectionBytes);
  // front() relies on the identifier check above having refused empty text. `a-1` passes, `-a1`
  // does not.
  bool ok = is_ascii_lower_or_digit(collection.front());
  for (char c : collection) ok = ok && (is_ascii_lower_or_digit(c) || c == '_' || c == '-');
  if (!ok) throw invalid_argument("Invalid collection name");
}

PluginDocumentCommitResult apply_plugin_document_batch(sql::Connection& conn, std::string_view plugin_id,
                                                       std::vector<PluginDocumentMutation> changes) {
  check_batch_form(plugin_id, changes);

  sql::Statement revision = db::prepare_statement(conn, kPluginDocumentRevisionSql);
  // The whole comparison precedes the first write, so a conflict at any position leaves the table
  // as it was; the first mismatch ends it with its zero-based index.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    const std::optional<std::string> stored = query_plugin_document_revision(revision, plugin_id, c.collection, c.id);
    // Absent expects no document; present expects exactly this revision (bytes, so case matters).
    const bool holds = stored.has_value() == c.expected_revision.has_value() && (!stored || *stored == *c.expected_revision);
    if (!holds) return DocumentBatchConflict{i};
  }

  // A put replaces the whole row: one without book_id or anchor clears the stored ones. The
  // revision is not among the columns set here, so it has to be read back.
  sql::Statement put = db::prepare_statement(
      conn,
      "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at)\n"
      "        VALUES (?1,?2,?3,?4,?5,?6,strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
      "        ON CONFLICT(plugin_id, collection, id) DO UPDATE SET\n"
      "        json=excluded.json, book_id=excluded.book_id, anchor=excluded.anchor, updated_at=excluded.updated_at");
  sql::Statement del =
      db::prepare_statement(conn, "DELETE FROM plugin_documents WHERE plugin_id=?1 AND collection=?2 AND id=?3");
  DocumentBatchApplied applied;
  applied.documents.reserve(changes.size());
  for (auto& c : changes) {
    if (const auto* p = std::get_if<PutDocument>(&c.operation)) {
      db::execute(put, {plugin_id, c.collection, c.id, p->json, p->book_id, p->anchor});
    } else if (std::holds_alternative<DeleteDocument>(c.operation)) {
      db::execute(del, {plugin_id, c.collection, c.id});
    }
    // Has to run after the write and before the moves below, which take away the strings it looks
    // up by.
    std::optional<std::string> now = query_plugin_document_new_revision(revision, plugin_id, c.collection, c.id);
    applied.documents.push_back({std::move(c.collection), std::move(c.id), std::move(now)});
  }
  return applied;
}

PluginDocumentCommitResult apply_plugin_document_changes(sql::Connection& conn, std::string_view plugin_id,
                                                         std::vector<PluginDocumentMutation> changes) {
  // A conflict rolls back like a failure: the batch's own outcome is the answer, whatever the rollback says.
  sql::ImmediateTransaction tx(conn);
  PluginDocumentCommitResult result = apply_plugin_document_batch(conn, plugin_id, std::move(changes));
  if (!std::holds_alternative<DocumentBatchConflict>(result)) tx.commit();
  return result;
}

}  // namespace qm::plugin_data
