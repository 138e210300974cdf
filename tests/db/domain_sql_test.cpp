// The parts of the database the domains define: every open carries them, and an open without one of
// them fails at the step that needs it, naming the part, instead of running differently.
#include "db/domain_sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "app/database_wiring.h"
#include "db/database.h"
#include "db/sql_functions.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

// The installed parts are shared by the whole process, so the fixture copies them when a test
// object is built and puts them back in TearDown. Without that, a test that installs an incomplete
// set would break the opens of whichever test runs next.
class DomainParts : public ::testing::Test {
 protected:
  void TearDown() override { install_domain_sql(saved_); }

 private:
  DomainSql saved_ = installed_domain_sql();
};

TEST_F(DomainParts, TheCompositionInstallsEveryPart) {
  app::install_database_parts();
  const DomainSql& parts = installed_domain_sql();
  EXPECT_NE(parts.compare_reading_progress, nullptr);
  EXPECT_NE(parts.fts_segment_value, nullptr);
  EXPECT_NE(parts.create_context_bundle_source_clock, nullptr);
  EXPECT_NE(parts.create_context_source_triggers, nullptr);
  EXPECT_NE(parts.ensure_book_event_indexes, nullptr);
}

TEST_F(DomainParts, AnOpenWithoutAPartFailsAtTheStepThatNeedsIt) {
  app::install_database_parts();
  // This has to be a copy: the loop below replaces the installed parts, and each case must start
  // again from the full set.
  const DomainSql full = installed_domain_sql();
  struct Case {
    void (*clear)(DomainSql&);
    std::string message;
  };
  const Case cases[] = {
      {[](DomainSql& p) { p.compare_reading_progress = nullptr; },
       "the database needs compare_reading_progress (qm_progress_compare), which is not installed"},
      {[](DomainSql& p) { p.fts_segment_value = nullptr; },
       "the database needs fts_segment_value (qm_fts_segment), which is not installed"},
      {[](DomainSql& p) { p.create_context_bundle_source_clock = nullptr; },
       "the database needs create_context_bundle_source_clock, which is not installed"},
      {[](DomainSql& p) { p.create_context_source_triggers = nullptr; },
       "the database needs create_context_source_triggers, which is not installed"},
      {[](DomainSql& p) { p.ensure_book_event_indexes = nullptr; },
       "the database needs ensure_book_event_indexes, which is not installed"},
  };
  for (const Case& c : cases) {
    // Just one part is cleared from a fresh copy, so the error can only come from that part. The
    // new directory keeps an earlier failed open from affecting this one.
    DomainSql parts = full;
    c.clear(parts);
    install_domain_sql(parts);
    TempDir dir;
    EXPECT_EQ(error_of([&] { open_database(dir.path()); }), CommandError("internal", c.message)) << c.message;
  }
  install_domain_sql(full);
  // With the full set back, the same call succeeds, which ties the failures above to the cleared
  // parts.
  TempDir dir;
  EXPECT_NO_THROW(open_database(dir.path()));
}

TEST_F(DomainParts, AConnectionThatRegistersTheFunctionsWithoutTheirBodiesFails) {
  install_domain_sql(DomainSql{});
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Registration alone must fail, without open_database around it. The expected message names
  // compare_reading_progress, so that is the body whose absence is noticed first.
  EXPECT_EQ(error_of([&] { register_sql_functions(conn); }),
            CommandError("internal",
                         "the database needs compare_reading_progress (qm_progress_compare), which is not installed"));
}

}  // namespace
}  // namespace qm::db
