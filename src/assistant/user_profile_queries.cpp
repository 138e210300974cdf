/*
 * Reads the profile through fixed SELECTs and turns a missing row into defaults, so callers never
 * have to handle its absence.
 */
#include "assistant/user_profile_queries.h"

#include "db/query.h"

namespace qm::assistant {

UserProfileRow query_user_profile_row(sql::Connection& conn) {
  sql::CachedStatement st =
      db::prepare_cached_statement(conn, "SELECT display_name, summary, traits_json FROM user_profile WHERE id='local'");
  auto row = db::query_row_optional(*st, {}, [](const db::Row& r) {
    return UserProfileRow{r.optional_text(0), r.optional_text(1), r.text(2)};
  });
  // The traits default comes from the member initialiser in `UserProfileRow`, while
  // `query_profile_traits_json` spells out its own "{}"; the two must stay equal.
  return row ? std::move(*row) : UserProfileRow{};
}

std::string query_profile_traits_json(sql::Connection& conn) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT traits_json FROM user_profile WHERE id='local'");
  return db::query_row_optional(*st, {}, [](const db::Row& r) { return r.text(0); }).value_or("{}");
}

// EXISTS yields exactly one row even on an empty log, so `query_row` fits here where the other
// reads need the optional form.
bool query_profile_event_exists(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn,
                                            "SELECT EXISTS(SELECT 1 FROM domain_events\n"
                                            "        WHERE type IN ('profile.updated','profile.onboarded') AND "
                                            "json_type(payload_json,'$.summary') IS NOT NULL)");
  return db::query_row(st, {}, [](const db::Row& r) { return r.boolean(0); });
}

}  // namespace qm::assistant
