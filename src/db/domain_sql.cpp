#include "db/domain_sql.h"

#include <fmt/format.h>

#include "core/command_error.h"

namespace qm::db {

namespace {

DomainSql& parts() {
  static DomainSql* installed = new DomainSql;  // never destroyed: pool threads call it until the process ends
  return *installed;
}

}  // namespace

void install_domain_sql(const DomainSql& installed) { parts() = installed; }

const DomainSql& installed_domain_sql() { return parts(); }

void throw_missing_part(std::string_view name) {
  throw internal_error(fmt::format("the database needs {}, which is not installed", name));
}

}  // namespace qm::db
