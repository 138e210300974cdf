// The annotation index after the writers that fill it in bulk (the full replay of a rebuild and of a
// verification, the restore facts on their own, inside a replay and arriving from another device as
// events), against the index the triggers give row by row: the log committed event by event, and the
// same annotation rows fed to the triggers one statement at a time. Also that nothing the bulk fill
// compiled outlives it, after a success or a failure: later writes are indexed again by the triggers,
// and the page cache is as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/annotation_index.h"
#include "events/event_log.h"
#include "events/log_transaction.h"
#include "events/projection_rebuild.h"
#include "reading/annotation_store.h"
#include "restore/facts/fact_writer.h"
#include "support/annotation_index_test_support.h"
#include "support/event_test_support.h"

namespace qm::restore {
namespace {

using events::EventRow;
using events::Hlc;
using events::testing::EventDatabase;
using testing_support::annotation_index_picture;
using testing_support::index_as_triggers_leave_it;
using testing_support::TempDir;
using Json = nlohmann::json;

EventRow event(std::int64_t at, std::string type, Json payload) {
  EventRow e;
  e.id = "e" + std::to_string(at);
  e.type = std::move(type);
  e.hlc = Hlc{1700000000000 + at, 0, "d"};
  e.payload = std::move(payload);
  return e;
}

// Every way the projector writes annotation rows: the three creations (words, kana, ideographs and
// Hangul), a creation again under a known id that moves the row to another book, a note's body changed
// (to words and kana, which the index segments like the text) and emptied, a recolour, removals of each kind (one by another kind's id, one of the newest row, whose
// rowid the next creation takes again), a book merged into another and a book removed with its rows.
std::vector<EventRow> annotation_log(std::int64_t from = 0) {
  // "$" in a payload stands for the run's suffix of the annotation ids ("" for the first run).
  static constexpr std::pair<std::string_view, std::string_view> kLog[] = {
      {"highlight.created", R"({"highlightId":"h1$","bookId":"b1","text":"The river light","color":"yellow"})"},
      {"note.created", R"({"noteId":"n1$","bookId":"b1","quotedText":"世界和平の日","body":"a letter"})"},
      {"ask.recorded", R"({"askId":"a1$","bookId":"b2","text":"日本語の本 한국어 문장"})"},
      {"highlight.created", R"({"highlightId":"h2$","bookId":"b2","text":"winter garden"})"},
      {"note.created", R"({"noteId":"n2$","bookId":"b3","quotedText":"stone","body":"garden note"})"},
      {"highlight.created", R"({"highlightId":"h3$","bookId":"b3","text":"lantern"})"},
      {"note.updated", R"({"noteId":"n1$","body":"a longer letter about the river, 川辺の手紙"})"},
      {"note.updated", R"({"noteId":"n2$"})"},
      {"highlight.recolored", R"({"highlightId":"h1$","color":"blue"})"},
      {"highlight.created", R"({"highlightId":"h2$","bookId":"b1","text":"春眠不觉晓 morning"})"},
      {"note.created", R"({"noteId":"n3$","bookId":"b2","quotedText":"shadow","body":"mirror"})"},
      {"note.removed", R"({"noteId":"n3$"})"},
      {"ask.recorded", R"({"askId":"a2$","bookId":"b2","text":"Hello, 世界!"})"},
      {"ask.removed", R"({"askId":"h3$"})"},
      {"book.merged", R"({"mergedId":"b2","keepId":"b1"})"},
      {"highlight.created", R"({"highlightId":"h4$","bookId":"b3","text":"journey"})"},
      {"book.removed", R"({"bookId":"b3"})"},
      {"highlight.created", R"({"highlightId":"h5$","bookId":"b4","text":"letter from the river"})"},
  };
  const std::string suffix = from == 0 ? "" : std::to_string(from);
  std::vector<EventRow> log;
  for (const auto& [type, payload] : kLog) {
    std::string text(payload);
    for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at)) text.replace(at, 1, suffix);
    log.push_back(event(from + static_cast<std::int64_t>(log.size()) + 1, std::string(type), Json::parse(text)));
  }
  return log;
}

// The log written the way a reader writes it: event by event, each projected as it is stored, the
// triggers indexing every row by a statement of its own.
struct AnnotationLibrary : EventDatabase {
  TempDir scratch;
  int references = 0;

  void commit(const std::vector<EventRow>& log) { events::commit_events_tx(conn, log); }
  // The connection's page cache setting, which the bulk writers widen only while they run.
  std::int64_t cache_size() { return count("PRAGMA cache_size"); }
  testing_support::AnnotationIndexPicture picture() {
    return annotation_index_picture(dir.path() / std::string(db::kDatabaseFileName));
  }
  // The index as the triggers leave it for this library's annotation rows.
  testing_support::AnnotationIndexPicture expected() {
    return index_as_triggers_leave_it(conn, scratch.path() / ("reference-" + std::to_string(++references)));
  }
};

// A write after a bulk fill, by each statement the replay compiled: indexed by the triggers again.
void expect_later_writes_indexed(AnnotationLibrary& library) {
  library.commit(annotation_log(100));
  reading::Annotation put;
  put.id = "put-1";
  put.book_id = "b1";
  put.type = "note";
  put.text = "garden letter";
  put.content = "river";
  put.created_at = put.updated_at = "2026-01-01T00:00:00.000Z";
  reading::put_annotation(library.conn, put);
  EXPECT_EQ(library.picture(), library.expected());
  EXPECT_EQ(reading::search_annotations(library.conn, "garden letter", std::nullopt, std::nullopt).size(), 1u);
}

TEST(AnnotationIndexFill, ARebuildLeavesTheIndexTheLogGaveRowByRow) {
  AnnotationLibrary library;
  library.commit(annotation_log());
  const auto written = library.picture();
  ASSERT_EQ(written, library.expected());
  ASSERT_EQ(written.annotations.size(), 6u);

  const std::int64_t cache = library.cache_size();
  events::rebuild_projections_tx(library.conn);
  EXPECT_EQ(library.picture(), written);
  EXPECT_EQ(library.cache_size(), cache);

  // Verification replays inside its transaction and keeps nothing.
  const events::ProjectionVerification verification = events::verify_projections_against_log(library.conn);
  EXPECT_TRUE(verification.consistent);
  EXPECT_EQ(library.picture(), written);

  expect_later_writes_indexed(library);
}

TEST(AnnotationIndexFill, AFailedRebuildKeepsTheIndexAndLeavesTheTriggersAtWork) {
  AnnotationLibrary library;
  library.commit(annotation_log());
  const auto written = library.picture();
  // Stored but never projected: the replay meets it last and fails there, after every other row.
  events::in_log_transaction(library.conn, [&] {
    events::insert_domain_event(library.conn, event(50, "highlight.created", {{"bookId", "b1"}}), false, std::nullopt);
  });
  const std::int64_t cache = library.cache_size();
  EXPECT_EQ(events::testing::error_of([&] { events::rebuild_projections_tx(library.conn); }).code, "internal");
  EXPECT_EQ(library.picture(), written);
  EXPECT_EQ(library.cache_size(), cache);
  EXPECT_EQ(events::testing::error_of([&] { events::verify_projections_against_log(library.conn); }).code, "internal");
  EXPECT_EQ(library.picture(), written);
  expect_later_writes_indexed(library);
}

// Outside a transaction the emptying would be committed at once: the scope is refused before it touches
// the index.
TEST(AnnotationIndexFill, AScopeOutsideATransactionIsRefused) {
  AnnotationLibrary library;
  library.commit(annotation_log());
  const auto written = library.picture();
  EXPECT_EQ(events::testing::error_of([&] { db::DeferredAnnotationIndex index(library.conn); }),
            CommandError("internal", "the annotation index is deferred outside a transaction"));
  EXPECT_EQ(library.picture(), written);
  expect_later_writes_indexed(library);
}

// A scope empties the index whole when it opens. The annotations deleted inside it leave the index as
// the deletions through the triggers do: an index that held rows keeps its totals, at zero, and one that
// never held any is left untouched.
TEST(AnnotationIndexFill, RowsDeletedInsideAScopeLeaveTheIndexTheTriggersLeave) {
  const struct {
    const char* name;
    bool indexed;        // the log's annotations written first
    bool deleted_first;  // and deleted again through the triggers before the scope
  } cases[] = {
      {"never indexed", false, false},
      {"rows indexed", true, false},
      {"rows indexed and deleted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto library_as_set = [&](AnnotationLibrary& library) {
      if (c.indexed) library.commit(annotation_log());
      if (c.deleted_first) library.conn.exec("DELETE FROM annotations");
    };
    AnnotationLibrary by_triggers;
    library_as_set(by_triggers);
    by_triggers.conn.exec("DELETE FROM annotations");

    AnnotationLibrary library;
    library_as_set(library);
    library.conn.exec("BEGIN IMMEDIATE");
    {
      db::DeferredAnnotationIndex index(library.conn);
      library.conn.exec("DELETE FROM annotations");
      index.finish();
    }
    library.conn.exec("COMMIT");
    EXPECT_EQ(library.picture(), by_triggers.picture());
    expect_later_writes_indexed(library);
  }
}

// Restore facts whose rows replace the library's annotations: written on their own (the index is
// deferred from the fact's first annotation row on, while its chunks are still being read), then again
// by a rebuild of the log that holds them (inside the replay's own deferral).
TEST(AnnotationIndexFill, RestoreFactsLeaveTheIndexOfTheirRows) {
  AnnotationLibrary library;
  library.commit(annotation_log());
  TempDir candidate_dir;
  db::OpenedDatabase candidate = db::open_database(candidate_dir.path());
  candidate.connection.exec(
      "INSERT INTO annotations (id,book_id,type,cfi_range,text,color,content,created_at,updated_at) VALUES "
      "('h1','b1','highlight','epubcfi(/6/2)','The river light, restored','green',NULL,'t','t'),"
      "('r1','b9','note',NULL,'世界和平','red','a restored letter, 한국어 편지','t','u'),"
      "('r2','b9','ask',NULL,'garden of stone',NULL,NULL,'t','t');"
      "INSERT INTO collections VALUES ('c1','Shelf','t');");

  library.conn.exec("BEGIN IMMEDIATE");
  record_restore_facts(library.conn, candidate.connection, [] {});
  library.conn.exec("COMMIT");
  const auto restored = library.picture();
  EXPECT_EQ(restored, library.expected());
  EXPECT_EQ(restored.annotations.size(), 3u);

  events::rebuild_projections_tx(library.conn);
  EXPECT_EQ(library.picture(), restored);
  expect_later_writes_indexed(library);
}

// A restore fact made on another device, reaching this library as events applied one by one (not inside
// a replay): its delete patches name that device's rows, none of this library's, and its upsert adds one
// annotation. The index it fills afresh holds this library's rows as well as the new one.
TEST(AnnotationIndexFill, ARestoreFactOfAnotherDeviceKeepsTheLibrarysRowsIndexed) {
  AnnotationLibrary library;
  library.commit(annotation_log());
  EventDatabase other;
  TempDir candidate_dir;
  db::OpenedDatabase candidate = db::open_database(candidate_dir.path());
  candidate.connection.exec(
      "INSERT INTO annotations (id,book_id,type,cfi_range,text,color,content,created_at,updated_at) VALUES "
      "('r1','b1','note',NULL,'a river letter','red','世界和平','t','u')");
  other.conn.exec("BEGIN IMMEDIATE");
  record_restore_facts(other.conn, candidate.connection, [] {});
  other.conn.exec("COMMIT");

  library.commit(events::read_events_since(other.conn, std::nullopt));
  const auto restored = library.picture();
  EXPECT_EQ(restored, library.expected());
  EXPECT_EQ(restored.annotations.size(), 7u);
  expect_later_writes_indexed(library);
}

}  // namespace
}  // namespace qm::restore
