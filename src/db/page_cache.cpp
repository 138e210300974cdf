#include "db/page_cache.h"

#include <string>

#include "db/query.h"

namespace qm::db {

namespace {

void set_cache_size(sql::Connection& conn, std::int64_t size) {
  conn.exec("PRAGMA cache_size=" + std::to_string(size));
}

}  // namespace

WidePageCache::WidePageCache(sql::Connection& conn) : conn_(conn) {
  sql::Statement read = prepare_statement(conn, "PRAGMA cache_size");
  earlier_ = query_row(read, {}, [](const Row& row) { return row.integer(0); });
  set_cache_size(conn, kWideCacheSize);
}

WidePageCache::~WidePageCache() {
  try {
    set_cache_size(conn_, earlier_);
  } catch (...) {
    // A pragma that cannot be set leaves the wider cache, which costs memory only.
  }
}

}  // namespace qm::db
