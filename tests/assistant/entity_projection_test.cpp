// The entity projections over a real database, through the projector as the log applies events: names
// collapse into one alias each, a re-resolution updates the row and keeps every earlier name, merges keep
// the redirects flat whatever their order, and a refused payload writes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

#include "assistant/entity_projection.h"
#include "events/event_log.h"
#include "support/event_test_support.h"

namespace qm::assistant {
namespace {

using events::EventRow;
using Json = nlohmann::json;
using testing_support::error_of;

class EntityProjection : public ::testing::Test {
 protected:
  events::testing::EventDatabase db;
  sql::Connection& conn = db.conn;
  std::int64_t wall_ms = 1000;

  EventRow event(std::string id, std::string type, Json payload) {
    EventRow e = events::testing::make_event(std::move(id), {wall_ms++, 0, "dev"}, std::move(type));
    e.payload = std::move(payload);
    return e;
  }
  void apply(const EventRow& e) { events::commit_events_tx(conn, std::span(&e, 1)); }
  void resolve(std::string id, std::string entity, std::string name, Json aliases = nullptr) {
    Json p{{"entityId", entity}, {"kind", "person"}, {"canonicalName", name}};
    if (!aliases.is_null()) p["aliases"] = std::move(aliases);
    apply(event(std::move(id), "entity.resolved", std::move(p)));
  }
  void merge(std::string id, std::string merged, std::string keep) {
    apply(event(std::move(id), "entity.merged", {{"mergedId", merged}, {"keepId", keep}}));
  }
  std::vector<std::string> rows(std::string_view sql) {
    auto st = db::prepare_statement(conn, sql);
    return db::query_rows(st, {}, [](const db::Row& r) {
      std::string out;
      for (int i = 0; i < r.column_count(); ++i) out += (i > 0 ? "|" : "") + r.text(i);
      return out;
    });
  }
  std::vector<std::string> redirects() {
    return rows("SELECT merged_id, keep_id, updated_event_id FROM entity_redirects ORDER BY merged_id");
  }
};

TEST_F(EntityProjection, NamesBecomeOneAliasEachAndAreNeverRemoved) {
  resolve("r1", "e1", "A", {"B", "A", "B"});
  EXPECT_EQ(rows("SELECT entity_id, alias, created_at FROM entity_aliases ORDER BY alias"),
            (std::vector<std::string>{"e1|A|1970-01-01T00:00:01.000Z", "e1|B|1970-01-01T00:00:01.000Z"}));

  // A second resolution under another name and kind: the row follows it, the first time stays, and the
  // earlier names stay aliases with the time they were added.
  EventRow again = event("r2", "entity.resolved", {{"entityId", "e1"}, {"kind", "place"}, {"canonicalName", "C"}});
  again.created_at = "2030-01-01T00:00:00.000Z";
  apply(again);
  EXPECT_EQ(rows("SELECT id, kind, canonical_name, created_at, updated_at, updated_event_id FROM entities"),
            (std::vector<std::string>{"e1|place|C|1970-01-01T00:00:01.000Z|2030-01-01T00:00:00.000Z|r2"}));
  EXPECT_EQ(rows("SELECT alias, created_at FROM entity_aliases ORDER BY alias"),
            (std::vector<std::string>{"A|1970-01-01T00:00:01.000Z", "B|1970-01-01T00:00:01.000Z",
                                      "C|2030-01-01T00:00:00.000Z"}));
  // Names that differ only in case or in white space are different names.
  resolve("r3", "e2", "ann", {"Ann", " ann"});
  EXPECT_EQ(rows("SELECT alias FROM entity_aliases WHERE entity_id = 'e2' ORDER BY alias"),
            (std::vector<std::string>{" ann", "Ann", "ann"}));
}

TEST_F(EntityProjection, RefusedPayloadsWriteNothing) {
  struct Case {
    std::string_view rule;
    std::string_view type;
    Json payload;
    std::string_view message;
  };
  const Json base{{"entityId", "e1"}, {"kind", "person"}, {"canonicalName", "A"}};
  auto with = [&](std::string_view key, Json v) {
    Json p = base;
    p[std::string(key)] = std::move(v);
    return p;
  };
  auto without = [&](std::string_view key) {
    Json p = base;
    p.erase(std::string(key));
    return p;
  };
  const Case cases[] = {
      {"entity id missing", "entity.resolved", without("entityId"), "Invalid entity entityId"},
      {"entity id blank", "entity.resolved", with("entityId", " \u3000"), "Invalid entity entityId"},
      {"kind not text", "entity.resolved", with("kind", 3), "Invalid entity kind"},
      {"canonical name blank", "entity.resolved", with("canonicalName", ""), "Invalid entity canonicalName"},
      {"aliases null", "entity.resolved", with("aliases", nullptr), "Entity aliases must be an array"},
      {"aliases an object", "entity.resolved", with("aliases", Json::object()), "Entity aliases must be an array"},
      {"alias of spaces", "entity.resolved", with("aliases", {"B", "  "}), "Invalid entity alias"},
      {"alias not text", "entity.resolved", with("aliases", {"B", 1}), "Invalid entity alias"},
      {"keep id missing", "entity.merged", {{"mergedId", "e1"}}, "Invalid entity keepId"},
      {"merged id blank", "entity.merged", {{"mergedId", "\t"}, {"keepId", "e1"}}, "Invalid entity mergedId"},
  };
  for (const Case& c : cases) {
    // Called outside any transaction, so a write made before the refusal would stay.
    const auto err = error_of([&] {
      if (c.type == "entity.resolved") project_entity(conn, c.payload, "t", "ev");
      else project_entity_redirect(conn, c.payload, "t", "ev");
    });
    EXPECT_EQ(err, CommandError::memory_invalid_input(std::string(c.message))) << c.rule;
    EXPECT_EQ(db.count("SELECT (SELECT count(*) FROM entities) + (SELECT count(*) FROM entity_aliases) + "
                       "(SELECT count(*) FROM entity_redirects)"),
              0)
        << c.rule;
  }
}

TEST_F(EntityProjection, MergesKeepTheRedirectsFlat) {
  for (std::string id : {"A", "B", "C", "R", "M", "K"}) resolve("r" + id, id, id);

  merge("m1", "B", "A");
  merge("m2", "A", "C");  // A's class, B included, now points at C
  EXPECT_EQ(redirects(), (std::vector<std::string>{"A|C|m2", "B|C|m2"}));

  // Merging B into C again finds one class: nothing is written.
  EXPECT_FALSE(project_entity_redirect(conn, {{"mergedId", "B"}, {"keepId", "C"}}, "t", "m3"));
  EXPECT_FALSE(project_entity_redirect(conn, {{"mergedId", "C"}, {"keepId", "A"}}, "t", "m3"));
  EXPECT_EQ(redirects(), (std::vector<std::string>{"A|C|m2", "B|C|m2"}));

  // Merging a member (not the root) moves its whole class: M into R, then R's member M into K.
  merge("m4", "M", "R");
  merge("m5", "M", "K");
  EXPECT_EQ(redirects(), (std::vector<std::string>{"A|C|m2", "B|C|m2", "M|K|m5", "R|K|m5"}));
  // A keeper given by a merged id lands on its root.
  merge("m6", "K", "A");
  EXPECT_EQ(redirects(),
            (std::vector<std::string>{"A|C|m2", "B|C|m2", "K|C|m6", "M|C|m6", "R|C|m6"}));
  EXPECT_EQ(resolve_redirect_keeper(conn, "M"), "C");
  EXPECT_EQ(resolve_redirect_keeper(conn, "C"), "C");
  EXPECT_EQ(resolve_redirect_keeper(conn, "nobody"), "nobody");

  // Ids without an entities row are projected all the same.
  merge("m7", "ghost", "phantom");
  EXPECT_EQ(rows("SELECT keep_id FROM entity_redirects WHERE merged_id = 'ghost'"),
            (std::vector<std::string>{"phantom"}));
}

}  // namespace
}  // namespace qm::assistant
