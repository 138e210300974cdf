/*
 * Runs four single-row lookups on the caller's connection, over context_bundles and over the
 * one-row source clock. Each prepares a cached statement, binds its values and turns the row into
 * a plain value through a small reader.
 */
#include "assistant/context_bundle_queries.h"

#include "db/query.h"

namespace qm::assistant {

namespace {
// Shared by both clock reads. clock_of picks columns by position, so generation must stay first
// and counter second.
constexpr std::string_view kSelectClock = "SELECT generation,counter FROM context_bundle_source_clock WHERE id=1";

ContextSourceClock clock_of(const db::Row& r) { return ContextSourceClock{r.text(0), r.integer(1)}; }
}  // namespace

bool query_context_bundle_version_exists(sql::Connection& conn, std::string_view version) {
  sql::CachedStatement st =
      db::prepare_cached_statement(conn, "SELECT EXISTS(SELECT 1 FROM context_bundles WHERE version=?1)");
  // EXISTS yields one row even when the version is unknown, so the strict query_row meets no empty
  // result here.
  return db::query_row(*st, {version}, [](const db::Row& r) { return r.boolean(0); });
}

std::optional<std::string> query_context_bundle_content(sql::Connection& conn, std::string_view version,
                                                        std::string_view kind, std::string_view scope_kind,
                                                        const std::string* scope_id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn,
                                                         "SELECT content_json FROM context_bundles\n"
                                                         "WHERE version=?1 AND kind=?2 AND scope_kind=?3 AND scope_id IS ?4");
  // A null scope_id is bound as NULL, which `IS ?4` matches; with `=` the comparison would be NULL
  // and select no row.
  const db::Param id = scope_id ? db::Param(*scope_id) : db::Param(nullptr);
  return db::query_row_optional(*st, {version, kind, scope_kind, id}, [](const db::Row& r) { return r.text(0); });
}

std::optional<ContextSourceClock> query_context_source_clock(sql::Connection& conn) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, kSelectClock);
  return db::query_row_optional(*st, {}, clock_of);
}

ContextSourceClock query_context_source_clock_current(sql::Connection& conn) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, kSelectClock);
  return db::query_row(*st, {}, clock_of);
}

}  // namespace qm::assistant
