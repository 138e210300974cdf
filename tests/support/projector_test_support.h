// Shared set-up of the projector tests: a real database opened in a temporary data directory, events
// built from a type and a payload, and rows read back as "|"-joined texts (NULL as "NULL") so that a
// table of cases can state whole rows.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "events/event_row.h"
#include "events/projector.h"
#include "db/database.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::events::testing_support {

using qm::testing_support::error_of;
using qm::testing_support::TempDir;

class ProjectorTest : public ::testing::Test {
 protected:
  ProjectorTest() : db_(db::open_database(tmp_.path() / "data")), conn(db_.connection) {}

  // An event of `type` stamped at `wall_ms`, without created_at unless one is given.
  EventRow event(std::string type, nlohmann::json payload, std::int64_t wall_ms = 1000,
                 std::optional<std::string> created_at = std::nullopt) {
    EventRow e;
    e.id = "ev-" + std::to_string(++next_id_);
    e.type = std::move(type);
    e.hlc = Hlc{wall_ms, 0, "device-a"};
    e.created_at = std::move(created_at);
    e.payload = std::move(payload);
    return e;
  }
  bool apply(std::string type, nlohmann::json payload, std::int64_t wall_ms = 1000,
             std::optional<std::string> created_at = std::nullopt) {
    return apply_domain_event(conn, event(std::move(type), std::move(payload), wall_ms, std::move(created_at)));
  }

  void exec(std::string_view sql) { conn.exec(sql); }

  // Every row of a query, each as its columns joined with "|".
  std::vector<std::string> rows(std::string_view sql) {
    auto st = db::prepare_statement(conn, sql);
    return db::query_rows(st, {}, [](const db::Row& r) {
      std::string out;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i > 0) out += '|';
        switch (r.type(i)) {
          case SQLITE_NULL: out += "NULL"; break;
          case SQLITE_INTEGER: out += std::to_string(r.integer(i)); break;
          case SQLITE_FLOAT: out += fmt::format("{}", r.real(i)); break;
          default: out += r.text(i); break;
        }
      }
      return out;
    });
  }
  // The one row of a query, or "<none>".
  std::string row(std::string_view sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }
  std::int64_t count(std::string_view table) {
    return std::stoll(row(fmt::format("SELECT COUNT(*) FROM {}", table)));
  }

  // A book row as the library event would make it, stamped at wall ms 1000.
  void import_book(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json p = {{"bookId", id}, {"title", "Title " + id}, {"format", "epub"}, {"fileName", id + ".epub"}};
    p.update(extra);
    ASSERT_TRUE(apply("book.imported", p));
  }

  TempDir tmp_;
  db::OpenedDatabase db_;
  sql::Connection& conn;

 private:
  int next_id_ = 0;
};

// The time text of a wall-clock instant in milliseconds.
inline std::string T(std::int64_t ms) { return format_epoch_ms_utc(ms); }

// One step of a case: an event, or (type "sql") a statement batch given as the payload text.
struct Step {
  std::string type;
  nlohmann::json payload;
  std::int64_t wall_ms = 1000;
};
inline Step Sql(std::string batch) { return Step{"sql", std::move(batch)}; }

struct Expect {
  std::string query;
  std::vector<std::string> rows;
};

// One rule of a family: after the `given` steps, applying `when` answers `applied` (or fails with
// `error`) and the queries read back `expect`.
struct Case {
  std::string rule;
  std::vector<Step> given;
  Step when;
  bool applied = true;
  std::optional<CommandError> error;
  std::vector<Expect> expect;
};

class ProjectorCases : public ProjectorTest {
 protected:
  void clear_projections() {
    exec("DELETE FROM books; DELETE FROM collections; DELETE FROM annotations; DELETE FROM chapter_digests;"
         "DELETE FROM book_aliases; DELETE FROM blob_objects; DELETE FROM reading_time_totals;"
         "DELETE FROM reading_time_daily; DELETE FROM reading_time_hourly; DELETE FROM ai_messages;"
         "DELETE FROM ai_conversations; DELETE FROM memories; DELETE FROM synced_preferences;");
  }
  void run_step(const Step& s) {
    if (s.type == "sql")
      exec(s.payload.get<std::string>());
    else
      apply(s.type, s.payload, s.wall_ms);
  }
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rule);
      clear_projections();
      for (const Step& s : c.given) run_step(s);
      if (c.error) {
        EXPECT_EQ(error_of([&] { apply(c.when.type, c.when.payload, c.when.wall_ms); }), *c.error);
      } else {
        EXPECT_EQ(apply(c.when.type, c.when.payload, c.when.wall_ms), c.applied);
      }
      for (const Expect& e : c.expect) EXPECT_EQ(rows(e.query), e.rows) << e.query;
    }
  }
};

}  // namespace qm::events::testing_support
