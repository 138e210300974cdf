/*
 * Reads stored bundles in two ways: one by its version, or a page of the versions of a kind and
 * scope. Both check the query before opening a transaction, then refuse stale projections inside
 * it, so that test and the rows read after it see one state of the database. The single read
 * rebuilds the bundle with build_context_bundle and compares it with the query and with its item
 * rows. The history read hashes every matching row into a revision while keeping only the
 * requested page. A faulty query and a faulty stored row raise different errors.
 */
#include "assistant/context_bundle_history.h"

#include "assistant/book_classification.h"
#include "assistant/context_bundle_queries.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/projection_state.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::assistant {

namespace {

constexpr std::uint64_t kMaxOffset = 9007199254740992ULL;  // 2^53
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;

CommandError invalid_query() { return CommandError::memory_invalid_query("Invalid context bundle query"); }
CommandError invalid_stored() { return CommandError::db("Invalid stored context bundle"); }

template <class Query>
Query decode_query(const nlohmann::json& value) {
  try {
    return json::decode_value<Query>(value);
  } catch (const json::DecodeError&) {
    throw invalid_query();
  }
}

// The user scope gives only a kind, with no id member at all, unlike the null used in the SQL
// parameter and in the hashed header.
nlohmann::json scope_value(const Scope& scope) {
  nlohmann::json v{{"kind", scope_kind(scope)}};
  if (const std::string* id = scope_id(scope)) v["id"] = *id;
  return v;
}

db::Param scope_id_param(const Scope& scope) {
  const std::string* id = scope_id(scope);
  return id ? db::Param(*id) : db::Param(nullptr);
}

void append_optional(json::Writer& w, const std::string* text) {
  if (text) w.string(*text);
  else w.null();
}

struct StoredItem {
  std::int64_t rank;
  std::string kind, id, revision;
};

// The item rows must be the built items, one to one and in order.
void check_item_rows(sql::Connection& conn, const Bundle& bundle) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn,
      "SELECT rank,source_kind,source_id,source_revision FROM context_bundle_items WHERE bundle_version=?1 "
      "ORDER BY rank");
  const auto& items = bundle.content.items;
  const std::vector<StoredItem> rows = db::query_rows(
      *st, {bundle.version},
      [](const db::Row& r) { return StoredItem{r.integer(0), r.text(1), r.text(2), r.text(3)}; }, items.size());
  // Equal counts are settled first, so items[n] below stays in range.
  if (rows.size() != items.size()) throw invalid_stored();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const StoredItem& row = rows[n];
    // Ranks must run 0, 1, 2 without a gap: ranks 0 and 2 for two items fail at n = 1. Label and
    // text are not in these rows; the digest of the content covers them.
    if (row.rank != static_cast<std::int64_t>(n) || row.kind != items[n].kind || row.id != items[n].id ||
        row.revision != items[n].revision)
      throw invalid_stored();
  }
}

}  // namespace

bool is_context_bundle_version(std::string_view text) { return is_revision_token(text, "cb1:"); }

void ensure_context_history_replayed(sql::Connection& conn) {
  if (events::projections_stale(conn))
    throw CommandError::memory_conflict("Context history is awaiting projection replay");
}

// Returns the stored text as it is; read_context_bundle does the parsing and checking.
std::optional<std::string> query_stored_context_bundle(sql::Connection& conn, const ReadQuery& query) {
  return query_context_bundle_content(conn, query.version, query.kind, scope_kind(query.scope), scope_id(query.scope));
}

std::optional<nlohmann::json> read_context_bundle(sql::Connection& conn, const nlohmann::json& query_value) {
  const ReadQuery query = decode_query<ReadQuery>(query_value);
  if (!context_scope_allowed(query.kind, query.scope) || !is_context_bundle_version(query.version))
    throw invalid_query();

  return sql::in_deferred_transaction(conn, [&]() -> std::optional<nlohmann::json> {
    ensure_context_history_replayed(conn);
    const std::optional<std::string> content_json = query_stored_context_bundle(conn, query);
    if (!content_json) return std::nullopt;
    nlohmann::json answer = nlohmann::json::object();
    try {
      answer["content"] = json::parse_json(*content_json);
    } catch (const json::DecodeError&) {
      throw invalid_stored();
    }
    // The requested version goes in beside the stored content, so build_context_bundle proves that
    // this content hashes to the version asked for.
    answer["version"] = query.version;
    Bundle bundle;
    try {
      bundle = build_context_bundle(answer);
    } catch (const CommandError&) {
      throw invalid_stored();
    }
    const std::string* built_id = scope_id(bundle.content.scope);
    const std::string* query_id = scope_id(query.scope);
    // The digest ties the content to its version but not to the columns the row was found by, so
    // kind and scope are compared as well. Testing that both ids are present or both absent comes
    // before the comparison, which makes it valid to dereference query_id.
    if (bundle.content.kind != query.kind || scope_kind(bundle.content.scope) != scope_kind(query.scope) ||
        (built_id == nullptr) != (query_id == nullptr) || (built_id && *built_id != *query_id))
      throw invalid_stored();
    check_item_rows(conn, bundle);
    return answer;
  });
}

nlohmann::json read_context_bundle_history(sql::Connection& conn, const nlohmann::json& query_value) {
  // An explicit null is refused for these members; a caller who wants the default leaves the
  // member out. A value that is not an object goes straight on to decode_query, which judges it.
  if (query_value.is_object()) {
    for (const char* key : {"offset", "limit", "expectedRevision"}) {
      const auto it = query_value.find(key);
      if (it != query_value.end() && it->is_null()) throw invalid_query();
    }
  }
  const HistoryQuery query = decode_query<HistoryQuery>(query_value);
  if (!context_scope_allowed(query.kind, query.scope)) throw invalid_query();
  const std::uint64_t offset = query.offset.value_or(0);
  const std::uint64_t limit = query.limit.value_or(kDefaultLimit);
  if (offset >= kMaxOffset || limit == 0 || limit > kMaxLimit) throw invalid_query();
  // A later page must name the revision of the list it continues, otherwise pages of two different
  // lists could be joined unnoticed.
  if (offset > 0 && !query.expected_revision) throw invalid_query();
  if (query.expected_revision && !is_revision_token(*query.expected_revision, "cbhist1:")) throw invalid_query();

  return sql::in_deferred_transaction(conn, [&] {
    ensure_context_history_replayed(conn);
    Sha256 digest;
    std::string line;
    json::Writer header(line);
    // The first hashed line names the selection, so two empty histories of different kinds or
    // scopes still get different revisions.
    header.begin_array();
    header.string("context-bundle-history");
    header.int64(1);
    header.string(query.kind);
    header.string(scope_kind(query.scope));
    append_optional(header, scope_id(query.scope));
    header.end_array();
    line += '\n';
    digest.update(line);

    // The scope id is compared with IS because it is NULL for the user scope, and "= NULL" matches
    // no row. The version breaks ties between equal times, which keeps the order, and with it the
    // pages and the revision, the same from call to call.
    sql::CachedStatement st = db::prepare_cached_statement(
        conn,
        "SELECT version,created_at FROM context_bundles\n"
        "WHERE kind=?1 AND scope_kind=?2 AND scope_id IS ?3\n"
        "ORDER BY created_at COLLATE BINARY DESC,version COLLATE BINARY DESC");
    // Declared after st and before binding, so the statement is reset before st is released, also
    // when a row check throws.
    db::detail::ResetOnExit guard{*st};
    db::detail::bind_params(*st, {query.kind, scope_kind(query.scope), scope_id_param(query.scope)});
    nlohmann::json items = nlohmann::json::array();
    std::uint64_t total = 0;
    // The loop runs past the end of the page on purpose: total and revision cover the whole list.
    while (st->step()) {
      const db::Row row(*st);
      std::string version = row.text(0);
      std::string created_at = row.text(1);
      if (!is_context_bundle_version(version) || created_at.empty() || created_at.find('\0') != std::string::npos ||
          utf16_length(created_at) > 64)
        throw invalid_stored();
      // The buffer is shared with the header and the previous row, whose bytes are already in the
      // digest.
      line.clear();
      json::Writer w(line);
      w.begin_array();
      w.string(version);
      w.string(created_at);
      w.end_array();
      line += '\n';
      digest.update(line);
      // Here total is still the index of this row, counted from 0: offset 20 with limit 20 keeps
      // rows 20 to 39. The strings may be moved out now because the row has been hashed.
      if (total >= offset && items.size() < limit)
        items.push_back(nlohmann::json{{"publishedAt", std::move(created_at)}, {"version", std::move(version)}});
      if (++total >= kMaxOffset) throw invalid_stored();
    }
    const std::string revision = "cbhist1:" + digest.finish_hex();
    if (query.expected_revision && *query.expected_revision != revision)
      throw CommandError::memory_conflict("Context history changed; restart pagination");
    // Tested after the revision, so a list that shrank between pages is reported as changed, not
    // as a bad query. An offset equal to total is accepted and gives an empty page.
    if (offset > total) throw invalid_query();
    // With 45 rows, offset 20 and limit 20 give next 40; offset 40 yields 5 items and next 45,
    // which is not below total, so nextOffset is null. Must be computed before items is moved into
    // the answer.
    const std::uint64_t next = offset + items.size();
    nlohmann::json selector{{"kind", query.kind}, {"scope", scope_value(query.scope)}};
    return nlohmann::json{{"items", std::move(items)},
                          {"nextOffset", next < total ? nlohmann::json(next) : nlohmann::json(nullptr)},
                          {"offset", offset},
                          {"revision", revision},
                          {"selector", std::move(selector)},
                          {"total", total}};
  });
}

}  // namespace qm::assistant
