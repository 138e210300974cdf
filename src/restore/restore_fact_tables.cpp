#include "restore/restore_fact_tables.h"

#include <algorithm>
#include <utility>

#include "db/query.h"
#include "db/schema_queries.h"

namespace qm::restore {

const DerivedTableSpec* find_derived_table(std::string_view table) {
  for (const DerivedTableSpec& spec : kDerivedTables)
    if (spec.table == table) return &spec;
  return nullptr;
}

std::vector<std::string> derived_table_columns(sql::Connection& conn, const DerivedTableSpec& spec, bool keys_only) {
  const std::string sql = "PRAGMA table_info(" + db::quote_table_name(spec.table) + ")";
  sql::CachedStatement st = db::prepare_cached_statement(conn, sql);
  std::vector<std::pair<std::int64_t, std::string>> columns;  // (key position, name)
  while (st->step()) {
    const db::Row row(*st);
    std::string name = row.text(1);
    const std::int64_t pk = row.integer(5);
    if (std::find(spec.left_out.begin(), spec.left_out.end(), name) != spec.left_out.end()) continue;
    if (keys_only && pk < 1) continue;
    columns.emplace_back(pk, std::move(name));
  }
  if (keys_only) {
    std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (auto& [pk, name] : columns) names.push_back(std::move(name));
  return names;
}

}  // namespace qm::restore
