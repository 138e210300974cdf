#include "db/temporary_setting.h"

#include "db/query.h"

namespace qm::db {

TemporarySetting::TemporarySetting(sql::Connection& conn, std::string_view pragma, std::int64_t value)
    : conn_(conn), pragma_(pragma) {
  {
    // The inner block ends the reading statement before the setting is changed.
    sql::Statement read = prepare_statement(conn_, "PRAGMA " + pragma_);
    before_ = query_row_optional(read, {}, [](const Row& row) { return row.integer(0); });
  }
  conn_.exec("PRAGMA " + pragma_ + "=" + std::to_string(value));
}

TemporarySetting::~TemporarySetting() {
  if (!before_) return;
  try {
    conn_.exec("PRAGMA " + pragma_ + "=" + std::to_string(*before_));
  } catch (...) {
    // The setting lives with the connection only and changes no data.
  }
}

// The class cannot be copied or moved; the value is built directly in the caller's variable, which
// must be named to outlive the statement.
TemporarySetting wide_page_cache(sql::Connection& conn) {
  return TemporarySetting(conn, "cache_size", kWidePageCacheSize);
}

}  // namespace qm::db
