/*
 * Takes a commit request through checks that need no database, then through one write transaction
 * that looks for a stored receipt, tests the preconditions, writes events, settings and documents,
 * and stores the receipt last. Document conflicts only show up while the batches are being
 * applied, so the rollback on early return is what undoes the earlier writes. The revision digest
 * is shared by the guard check, the stored receipt and the revision query, so these must keep
 * computing it the same way.
 */
#include "atomic/atomic_commit.h"

#include <array>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <variant>

#include "core/command_error.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/projection_state.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"
#include "plugin_data/plugin_document_batch.h"
#include "atomic/atomic_receipt_queries.h"
#include "settings/general_settings.h"
#include "settings/kv_store.h"
#include "db/query.h"
#include "settings/settings_queries.h"

namespace qm::atomic {

namespace {

CommandError invalid_operation(std::string_view message) {
  return CommandError::transaction_invalid_operation(std::string(message));
}

// Lengths are counted in bytes, so "é" in UTF-8 uses two of them, and the empty text is refused.
bool bounded(std::string_view s, std::size_t max_bytes) { return !s.empty() && s.size() <= max_bytes; }

bool is_hex_revision(std::string_view r) { return is_hex(r, 64); }

using GuardKey = std::pair<std::string_view, std::string_view>;

// Steps 4 to 10: every check that needs no database, in order; returns the guarded aggregates.
void check_request(const AtomicCommitInput& in) {
  if (in.journal && (!bounded(in.journal->id, kMaxJournalIdBytes) || !bounded(in.journal->owner, kMaxJournalOwnerBytes)))
    throw invalid_operation("Invalid transaction identity");

  // A plugin entry counts by its changes, not as one: 3 events, 2 settings and 95 changes make 100
  // and pass, one more is refused. An entry with no changes adds nothing, so a request made only
  // of such entries fails the lower bound. Guards are not operations and have their own caps.
  std::size_t operations = in.events.size() + in.settings.size();
  for (const auto& d : in.documents) operations += d.changes.size();
  if (operations < 1 || operations > kMaxTransactionOperations || in.guards.size() > kMaxTransactionOperations ||
      in.setting_guards.size() > kMaxTransactionOperations)
    throw invalid_operation("Expected 1..100 operations");

  // Setting guards and document deletions add nothing to this sum; their texts count only towards
  // the size of the written request.
  std::size_t payload = 0;
  for (const auto& e : in.events) payload += events::payload_text(e.payload).size();
  for (const auto& s : in.settings) payload += s.expected.value_or("").size() + s.value.value_or("").size();
  for (const auto& d : in.documents)
    for (const auto& c : d.changes)
      if (const auto* put = std::get_if<plugin_data::PutDocument>(&c.operation)) payload += put->json.size();
  if (payload > kMaxTransactionBytes) throw invalid_operation("Transaction exceeds 8 MiB");

  // Keys are pairs rather than joined texts, so ("a","bc") and ("ab","c") stay different
  // aggregates. The views point into `in`, which outlives the set.
  std::set<GuardKey> guarded;
  for (const auto& g : in.guards) {
    // The insertion stands last in the condition, so only a well-formed guard enters the set;
    // `second` is false when the pair was already there.
    if (!bounded(g.aggregate_type, kMaxAggregateTypeBytes) || !bounded(g.aggregate_id, kMaxAggregateIdBytes) ||
        !is_hex_revision(g.revision) || !guarded.emplace(g.aggregate_type, g.aggregate_id).second)
      throw invalid_operation("Invalid or duplicate aggregate guard");
  }

  std::unordered_set<std::string_view> event_ids;
  for (const auto& e : in.events) {
    // An absent aggregate member counts as the empty text, which no guard can name.
    const GuardKey key{e.aggregate_type ? std::string_view(*e.aggregate_type) : std::string_view(),
                       e.aggregate_id ? std::string_view(*e.aggregate_id) : std::string_view()};
    // Several events may share one guard, and a guard may stand without an event, but an event
    // without a guard is refused.
    if (!event_ids.insert(e.id).second || !guarded.contains(key))
      throw invalid_operation("Every distinct event requires an aggregate guard");
  }

  std::unordered_set<std::string_view> keys;
  for (const auto& s : in.settings) {
    // All expectations are compared with the store before any write, so two writes of one key
    // could not build on each other.
    if (!bounded(s.key, kMaxSettingKeyBytes) || !keys.insert(s.key).second)
      throw invalid_operation("Invalid or duplicate setting key");
    if (s.key == settings::kGeneralSettingsKey) {
      // Launch at startup and the file associations act outside the database; only the plain settings
      // commands carry those effects out, so an atomic write must leave both as they are.
      const auto as_view = [](const std::optional<std::string>& t) -> std::optional<std::string_view> {
        return t ? std::optional<std::string_view>(*t) : std::nullopt;
      };
      // `before` comes from the request, not from the store. That is enough because
      // `setting_holds` later demands that the stored text equals `expected`. Comparing parsed
      // values lets a text change through as long as the parsed preferences stay equal.
      const settings::DesktopPreferences before = settings::parse_general_settings(as_view(s.expected));
      const settings::DesktopPreferences after = settings::parse_general_settings(as_view(s.value));
      if (before != after) throw invalid_operation("Native preference effects cannot join an atomic transaction");
    }
  }

  std::unordered_set<std::string_view> owners;
  for (const auto& d : in.documents)
    if (!owners.insert(d.plugin_id).second) throw invalid_operation("Duplicate document owner");
}

// A setting precondition: no row and no expected text, or both present and equal byte for byte.
bool setting_holds(sql::Connection& conn, const AtomicSettingChange& s) {
  const std::optional<std::string> stored = settings::query_app_kv_value(conn, s.key);
  if (!stored || !s.expected) return !stored && !s.expected;
  return *stored == *s.expected;
}

// One guard's revision as revisions_json lists it.
struct GuardRevision {
  std::string aggregate_id;
  std::string aggregate_type;
  std::string revision;
};
constexpr auto describe_record(json::RecordTag<GuardRevision>) {
  using namespace json;
  return record<GuardRevision>("GuardRevision", Unknown::ignore, member("aggregateId", &GuardRevision::aggregate_id),
                               member("aggregateType", &GuardRevision::aggregate_type),
                               member("revision", &GuardRevision::revision));
}

// revisions_json: one object per guard in request order, members aggregateId, aggregateType, revision.
std::string revisions_json(sql::Connection& conn, const std::vector<AtomicAggregateGuard>& guards) {
  std::vector<GuardRevision> out;
  out.reserve(guards.size());
  for (const auto& g : guards)
    out.push_back({g.aggregate_id, g.aggregate_type, check_aggregate_guard_revision(conn, g.aggregate_type, g.aggregate_id)});
  return json::encode_json_text(out);
}

AtomicCommitResult conflict(std::string_view domain, std::size_t index) {
  return AtomicConflict{std::string(domain), static_cast<std::uint64_t>(index)};
}

}  // namespace

std::string check_aggregate_guard_revision(sql::Connection& conn, std::string_view aggregate_type,
                                           std::string_view aggregate_id) {
  // The sort by id makes the digest independent of the order in which the events were inserted.
  sql::CachedStatement st = db::prepare_cached_statement(
      conn, "SELECT id FROM domain_events WHERE aggregate_type=?1 AND aggregate_id=?2 ORDER BY id");
  Sha256 digest;
  db::query_rows(*st, {aggregate_type, aggregate_id}, [&](const db::Row& r) {
    const std::string id = r.text(0);
    std::uint64_t n = id.size();
    std::array<std::uint8_t, 8> len{};
    // The length prefix keeps the ids "ab","c" from hashing like "a","bc". An id of 300 bytes
    // (0x012C) gives 2C 01 followed by six zero bytes, on any platform.
    for (auto& b : len) {
      b = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    digest.update(len);
    digest.update(id);
    return 0;
  });
  return digest.finish_hex();
}

AtomicCommitResult run_atomic_commit(sql::Connection& conn, const AtomicCommitInput& input) {
  // 1-3: the written request is what is measured and hashed.
  std::string request;
  try {
    request = encode_atomic_commit_request(input);
  } catch (const std::exception& e) {
    throw internal_error(e.what());
  }
  if (request.size() > kMaxTransactionBytes) throw invalid_operation("Transaction exceeds 8 MiB");
  // The hash covers the whole request, journal metadata and guards included, so a retry must
  // repeat all of it to be answered from the receipt.
  const std::string request_hash = sha256_hex(request);
  check_request(input);

  // An immediate transaction takes SQLite's write lock at once, so no other connection can change
  // what the checks below have read before the writes follow.
  sql::ImmediateTransaction tx(conn);  // every return before the commit rolls back

  if (input.journal) {
    const AtomicJournal& j = *input.journal;
    // The lookup must precede the guards: the first commit's own events changed the revisions of
    // their aggregates, so a resent request would otherwise end in a conflict instead of its
    // receipt.
    if (const auto stored = query_atomic_receipt_hash(conn, j.owner, j.id)) {
      if (stored->request_hash != request_hash)
        throw invalid_operation("Transaction identity was already used for different operations");
      try {
        return decode_stored_atomic_commit_result(stored->receipt_json);
      } catch (const json::DecodeError& e) {
        throw map_json_error(e.text());
      }
    }
    // The new receipt does not exist yet, so the request's size is added in its place. With 60 MiB
    // used, a 4 MiB request just fits and a larger one is refused. The sign test comes first
    // because a negative sum would wrap to a huge value in the cast.
    const std::int64_t used = query_atomic_receipts_size(conn, j.owner);
    if (used < 0 || static_cast<std::uint64_t>(used) + request.size() > kMaxReceiptStorageBytes)
      throw CommandError::transaction_quota_exceeded("Transaction receipt storage is full");
  }

  if (events::projections_stale(conn)) throw CommandError::transaction_conflict("Projections require rebuilding");

  for (std::size_t i = 0; i < input.guards.size(); ++i) {
    const auto& g = input.guards[i];
    // A plain text comparison: an upper-case revision passes the form check but never matches.
    if (check_aggregate_guard_revision(conn, g.aggregate_type, g.aggregate_id) != g.revision)
      return conflict("events", i);
  }

  // Reached only with current guards, for instance when a request is rebuilt with fresh revisions
  // but keeps an event id already in the log.
  sql::CachedStatement committed = db::prepare_cached_statement(conn, events::kEventIdCommittedSql);
  for (const auto& e : input.events)
    if (events::query_event_id_committed(*committed, e.id))
      throw invalid_operation("Event was already committed; inspect its receipt before retrying");

  // The position runs on across both lists: with two settings, the first setting guard is index 2.
  std::size_t position = 0;
  for (const auto* list : {&input.settings, &input.setting_guards})
    for (const auto& s : *list) {
      if (!setting_holds(conn, s)) return conflict("settings", position);
      ++position;
    }

  AtomicApplied applied;
  applied.events = events::append_and_apply_events(conn, input.events);

  std::vector<settings::KvWrite> writes;
  writes.reserve(input.settings.size());
  for (const auto& s : input.settings) writes.push_back({s.key, s.value});
  settings::put_app_kv(conn, writes);

  applied.documents.reserve(input.documents.size());
  for (std::size_t i = 0; i < input.documents.size(); ++i) {
    const auto& d = input.documents[i];
    // A conflict here returns after events, settings and perhaps earlier batches were written; the
    // uncommitted transaction takes them all back.
    auto result = plugin_data::apply_plugin_document_batch(conn, d.plugin_id, d.changes);
    if (std::holds_alternative<plugin_data::DocumentBatchConflict>(result)) return conflict("documents", i);
    applied.documents.push_back(std::move(result));
  }

  // The receipt is encoded from the variant, not from `applied`, so that it carries the status tag
  // a replay needs for decoding.
  AtomicCommitResult result = std::move(applied);
  if (input.journal) {
    const AtomicJournal& j = *input.journal;
    // Computed after the append, so the receipt lists the revisions that the commit leaves behind,
    // not those the guards named.
    const std::string revisions = revisions_json(conn, input.guards);
    const std::string metadata = json::write_json(j.metadata);
    const std::string receipt = encode_atomic_commit_result_json(result);
    sql::Statement ins = db::prepare_statement(
        conn,
        "INSERT INTO atomic_receipts (owner,id,request_hash,metadata_json,receipt_json,revisions_json) "
        "VALUES (?1,?2,?3,?4,?5,?6)");
    db::execute(ins, {j.owner, j.id, request_hash, metadata, receipt, revisions});
  }
  // Receipt and data become durable together, so a client that lost the reply finds either both or
  // neither.
  tx.commit();
  return result;
}

// The limits are those `check_request` sets for a journal, so every identity it accepts can also
// be looked up.
void check_transaction_identity(std::string_view owner, std::string_view id) {
  if (!bounded(owner, kMaxJournalOwnerBytes) || !bounded(id, kMaxJournalIdBytes))
    throw invalid_operation("Invalid transaction identity");
}

void check_aggregate_revision_query(const std::vector<AggregateReference>& aggregates) {
  bool ok = aggregates.size() <= kMaxRevisionQueryAggregates;
  for (const auto& [type, id] : aggregates)
    ok = ok && bounded(type, kMaxAggregateTypeBytes) && bounded(id, kMaxAggregateIdBytes);
  if (!ok) throw invalid_operation("Invalid aggregate revision query");
}

std::optional<AtomicReceipt> read_atomic_receipt(sql::Connection& conn, const std::string& owner,
                                                 const std::string& id) {
  sql::Statement st = db::prepare_statement(conn, kAtomicReceiptRowSql);
  const std::optional<AtomicReceiptRow> row = query_atomic_receipt_row(st, owner, id);
  if (!row) return std::nullopt;
  AtomicReceipt out;
  out.id = id;
  // Unlike a replay, this parses the receipt as plain JSON without decoding it into
  // `AtomicCommitResult`, so its shape is not checked.
  try {
    out.metadata = json::parse_json(row->metadata_json);
    out.receipt = json::parse_json(row->receipt_json);
    out.revisions = json::parse_json(row->revisions_json);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  return out;
}

// The list is not bounded here; that is the job of `check_aggregate_revision_query`. A repeated
// pair yields its revision again, which keeps results and input aligned by position.
std::vector<std::string> read_aggregate_revisions(sql::Connection& conn, const std::vector<AggregateReference>& aggregates) {
  return sql::in_rolled_back_transaction(conn, [&] {
    std::vector<std::string> out;
    out.reserve(aggregates.size());
    for (const auto& [type, id] : aggregates) out.push_back(check_aggregate_guard_revision(conn, type, id));
    return out;
  });
}

}  // namespace qm::atomic
