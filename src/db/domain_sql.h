// DomainSql: the parts of the database that the domains above it define, installed into the database
// once per process before any database is opened: the bodies of two SQL functions, the schema steps of
// two migrations and the indexes of one domain. The database cannot include the domains, so each domain
// offers its part and the composition root installs them all (app/database_wiring.h, which the program,
// the test program and the benchmarks call before their first open).
//
// A part left empty fails loudly where it is needed, with "internal" naming the part: registering the SQL
// functions (so every open, and every connection that registers them), the migration whose step it is,
// or the open after the migrations. Nothing runs differently without it.
//
// Installed on the main thread before any connection is opened, and read afterwards from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::sql {
class Connection;
}

namespace qm::db {

struct DomainSql {
  using SchemaStep = void (*)(sql::Connection& conn);

  // The body of qm_progress_compare(a, b): 1, 0 or -1 as `a` lies further, as far or less far in the book
  // than `b` (reading: compare_reading_progress).
  std::int8_t (*compare_reading_progress)(const nlohmann::json& a, const nlohmann::json& b) = nullptr;
  // The body of qm_fts_segment(text): the text as the annotation index stores it (reading:
  // fts_segment_value).
  std::string (*fts_segment_value)(std::string_view text) = nullptr;
  // Post-step of migration 36: the context source clock and its triggers (assistant).
  SchemaStep create_context_bundle_source_clock = nullptr;
  // Post-step of migration 37: the source clock's triggers on blob_objects (assistant).
  SchemaStep create_context_source_triggers = nullptr;
  // A step of the open after the migrations: the indexes of a book's events (library).
  SchemaStep ensure_book_event_indexes = nullptr;
};

// Installs the parts (start-up, before the first open); a later call replaces them.
void install_domain_sql(const DomainSql& parts);
// The installed parts; every member empty until install_domain_sql.
const DomainSql& installed_domain_sql();

// Throws "internal" "the database needs <name>, which is not installed".
[[noreturn]] void throw_missing_part(std::string_view name);

// The installed part (a member of DomainSql), or the failure of throw_missing_part naming it.
template <class Part>
Part required_part(Part part, std::string_view name) {
  if (part == nullptr) throw_missing_part(name);
  return part;
}

}  // namespace qm::db
