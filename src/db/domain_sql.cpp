#include "db/domain_sql.h"

#include <fmt/format.h>

#include "core/command_error.h"

namespace qm::db {

namespace {

DomainSql& parts() {
  static DomainSql installed;
  return installed;
}

}  // namespace

void install_domain_sql(const DomainSql& installed) { parts() = installed; }

const DomainSql& installed_domain_sql() { return parts(); }

DomainSql::SchemaStep required_schema_step(DomainSql::SchemaStep step, std::string_view name) {
  if (step == nullptr) throw internal_error(fmt::format("the database needs {}, which is not installed", name));
  return step;
}

}  // namespace qm::db
