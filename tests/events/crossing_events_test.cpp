// Two devices whose events cross: device A merges book X into book Y (or removes X) while device B, not
// knowing it yet, records an annotation, a position or a session on X. Each device then takes the other's
// events through a remote batch or by staging and finalising them, in either stamp order of the two
// events; neither batch may be refused, both devices must end with the same projection rows, and a
// rebuild and a verification must find nothing to change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "events/projection_rebuild.h"
#include "events/projector.h"
#include "events/remote_events.h"
#include "support/event_test_support.h"
#include "support/log_capture.h"

namespace qm::events {
namespace {

using Json = nlohmann::json;
using testing::error_of;
using testing::EventDatabase;

const std::string kCfi = "epubcfi(/6/4!/4/2:0)";

EventRow event(std::string id, Hlc hlc, std::string type, Json payload) {
  EventRow e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.hlc = std::move(hlc);
  e.payload = std::move(payload);
  return e;
}

// Both books hold the same file (a duplicate import is what a merge resolves), unless Y's digest says
// otherwise; Y may be a virtual book.
std::vector<EventRow> library_history(bool virtual_keep, const std::string& keep_sha256 = "aa") {
  auto imported = [](std::string id, Hlc hlc, std::string book, std::string format, const std::string& sha256) {
    Json p = {{"bookId", book}, {"title", "T " + book}, {"format", format}, {"fileName", book + ".epub"}};
    if (format != "virtual") {
      p["sourceBlobKey"] = "bookfile:" + book;
      p["sourceSha256"] = sha256;
    }
    return event(std::move(id), std::move(hlc), "book.imported", std::move(p));
  };
  return {imported("i1", Hlc{1000, 0, "c"}, "X", "epub", "aa"),
          imported("i2", Hlc{1001, 0, "c"}, "Y", virtual_keep ? "virtual" : "epub", keep_sha256)};
}

Json source_range(const std::string& book) {
  return {{"bookId", book}, {"contentVersion", "sha256:aa"}, {"cfi", kCfi}, {"textQuote", {{"exact", "It was"}}}};
}

// What device B records on X, each stamped at wall 3000 by "b".
std::vector<EventRow> on_x(const std::string& type) {
  const Hlc at{3000, 0, "b"};
  if (type == "note.created")
    return {event("b1", at, type, {{"noteId", "n1"}, {"bookId", "X"}, {"body", "mine"}, {"anchor", kCfi},
                                   {"range", source_range("X")}})};
  if (type == "highlight.created")
    return {event("b1", at, type, {{"highlightId", "h1"}, {"bookId", "X"}, {"text", "It was"}, {"color", "blue"},
                                   {"anchor", kCfi}, {"range", source_range("X")}})};
  if (type == "ask.recorded")
    return {event("b1", at, type, {{"askId", "k1"}, {"bookId", "X"}, {"text", "It was"}, {"anchor", kCfi},
                                   {"range", source_range("X")}})};
  if (type == "book.progressed")
    return {event("b1", at, type, {{"bookId", "X"}, {"locator", kCfi}, {"progressPercent", 40}, {"status", "reading"}})};
  // "book.sessionRecorded"
  return {event("b1", at, type, {{"bookId", "X"}, {"ms", 60000}, {"startedAt", 2900}, {"endedAt", 2990},
                                 {"localDay", "2026-01-01"}, {"localHour", 9},
                                 {"progress", {{"locator", kCfi}, {"progressPercent", 55}}}})};
}

EventRow on_a(const std::string& change, std::int64_t wall) {
  if (change == "merge") return event("a1", Hlc{wall, 0, "a"}, "book.merged", {{"keepId", "Y"}, {"mergedId", "X"}});
  return event("a1", Hlc{wall, 0, "a"}, "book.removed", {{"bookId", "X"}});
}

struct Device : EventDatabase {
  const std::filesystem::path& data_dir() const { return dir.path(); }

  // Every projection table as verification compares it.
  std::vector<RowMultiset> tables() {
    std::vector<RowMultiset> all;
    for (const auto& entry : kVerifiedProjectionTables) all.push_back(digest_projection_table(conn, entry));
    return all;
  }
  std::vector<std::string> annotations() {
    sql::Statement st = conn.prepare("SELECT id, book_id, type, range_json FROM annotations ORDER BY id");
    return db::query_rows(st, {}, [](const db::Row& r) {
      return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.optional_text(3).value_or("NULL");
    });
  }
};

// Takes a peer's events the way the case says: one remote batch, or staged and then finalised.
void receive(Device& d, const std::vector<EventRow>& events, std::int64_t first_seq, bool staged) {
  std::vector<std::int64_t> seqs;
  for (std::size_t i = 0; i < events.size(); ++i) seqs.push_back(first_seq + static_cast<std::int64_t>(i));
  if (staged) {
    stage_remote_events(d.conn, d.data_dir(), events, seqs);
    ASSERT_TRUE(finish_staged_events(d.conn, d.data_dir()));
  } else {
    apply_remote_events(d.conn, d.data_dir(), events, seqs);
  }
}

std::string range_on(const std::string& book) {
  return R"({"bookId":")" + book + R"(","cfi":")" + kCfi + R"(","contentVersion":"sha256:aa","textQuote":{"exact":"It was"}})";
}

TEST(CrossingEvents, AMergeOrARemovalNeverRefusesWhatAnotherDeviceRecordedOnTheBook) {
  const struct {
    const char* rule;
    std::string change;  // what A does to X
    std::string type;    // what B records on X
    bool virtual_keep;
    std::vector<std::string> annotations;  // the row both devices end with, whatever the order; {} unchecked
    bool range_left_out = false;           // each device warns that the note lost its range
  } cases[] = {
      {"a ranged note moves to the kept book with its range", "merge", "note.created", false,
       {"n1|Y|note|" + range_on("Y")}},
      {"a ranged highlight moves with its range", "merge", "highlight.created", false,
       {"h1|Y|highlight|" + range_on("Y")}},
      {"a ranged ask moves with its range", "merge", "ask.recorded", false, {"k1|Y|ask|" + range_on("Y")}},
      {"a range from a book file cannot point into a virtual kept book: the note keeps its place without it",
       "merge", "note.created", true, {"n1|Y|note|NULL"}, true},
      {"a position on the merged book lands on the kept one", "merge", "book.progressed", false, {}},
      {"a session on the merged book adds to the kept one's reading time", "merge", "book.sessionRecorded", false,
       {}},
      {"a ranged highlight on a removed book", "remove", "highlight.created", false, {}},
  };
  for (const auto& c : cases) {
    for (const std::int64_t merge_wall : {2000, 4000}) {  // A's change before B's event, then after it
      for (const bool staged : {false, true}) {
        SCOPED_TRACE(std::string(c.rule) + (merge_wall < 3000 ? ", A first" : ", B first") +
                     (staged ? ", staged" : ", remote batch"));
        Device a, b;
        for (Device* d : {&a, &b}) apply_remote_events(d->conn, d->data_dir(), library_history(c.virtual_keep),
                                                       std::vector<std::int64_t>{1, 2});
        const std::vector<EventRow> from_a = {on_a(c.change, merge_wall)};
        const std::vector<EventRow> from_b = on_x(c.type);
        commit_events_tx(a.conn, from_a);
        commit_events_tx(b.conn, from_b);

        testing_support::LogCapture log;
        EXPECT_EQ(error_of([&] { receive(a, from_b, 10, staged); }).code, "none");
        const auto warned = [&] {
          const std::vector<std::string> messages = log.messages(kApplyTarget);
          return std::ranges::count(messages, "annotation n1 moved onto the virtual book Y without its source range: "
                                              "its content version names a book file");
        };
        const auto warned_on_a = warned();
        EXPECT_EQ(warned_on_a > 0, c.range_left_out);
        EXPECT_EQ(error_of([&] { receive(b, from_a, 20, staged); }).code, "none");
        EXPECT_EQ(warned() > warned_on_a, c.range_left_out);
        EXPECT_EQ(a.count("SELECT COUNT(*) FROM domain_events"), 4);
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM domain_events"), 4);
        EXPECT_EQ(a.tables(), b.tables());
        if (!c.annotations.empty()) {
          EXPECT_EQ(a.annotations(), c.annotations);
          EXPECT_EQ(b.annotations(), c.annotations);
        }
        for (Device* d : {&a, &b}) {
          const auto before = d->tables();
          EXPECT_EQ(error_of([&] { rebuild_projections_tx(d->conn); }).code, "none");
          EXPECT_EQ(d->tables(), before);
          EXPECT_TRUE(verify_projections_against_log(d->conn).consistent);
        }
      }
    }
  }
}

TEST(CrossingEvents, ANoteThisDeviceRecordsOnABookItLearntWasMergedLandsOnTheKeptBook) {
  // Its page still shows X. The note is stored on the book that absorbed X exactly as the same note
  // arriving from another device is: what the kept book's content allows decides the range, not a refusal.
  const struct {
    const char* rule;
    std::string type;
    bool virtual_keep;
    std::string keep_sha256;
    std::string row;  // on both devices
    bool range_left_out;
  } cases[] = {
      {"the kept book holds the same file", "note.created", false, "aa", "n1|Y|note|" + range_on("Y"), false},
      {"a highlight on it", "highlight.created", false, "aa", "h1|Y|highlight|" + range_on("Y"), false},
      {"the kept book holds another file: the content version tells the reader the text may differ",
       "note.created", false, "bb", "n1|Y|note|" + range_on("Y"), false},
      {"a virtual kept book cannot hold a range into a book file", "note.created", true, "aa", "n1|Y|note|NULL",
       true},
      {"a highlight on a virtual kept book", "highlight.created", true, "aa", "h1|Y|highlight|NULL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string id = c.type == "note.created" ? "n1" : "h1";
    const std::string warning =
        "annotation " + id + " moved onto the virtual book Y without its source range: its content version names "
        "a book file";
    Device mine, peer;
    for (Device* d : {&mine, &peer}) {
      apply_remote_events(d->conn, d->data_dir(), library_history(c.virtual_keep, c.keep_sha256),
                          std::vector<std::int64_t>{1, 2});
      apply_remote_events(d->conn, d->data_dir(), std::vector<EventRow>{on_a("merge", 2000)},
                          std::vector<std::int64_t>{3});
    }
    testing_support::LogCapture log;
    std::vector<EventRow> note = on_x(c.type);
    note[0].hlc.device_id = mine.device_id();
    CommitReport committed;
    EXPECT_EQ(error_of([&] { committed = commit_events_tx(mine.conn, note); }).code, "none");
    EXPECT_EQ(committed, (CommitReport{1, 1}));
    EXPECT_EQ(std::ranges::count(log.messages(kApplyTarget), warning), c.range_left_out ? 1 : 0);
    apply_remote_events(peer.conn, peer.data_dir(), on_x(c.type), std::vector<std::int64_t>{4});
    EXPECT_EQ(std::ranges::count(log.messages(kApplyTarget), warning), c.range_left_out ? 2 : 0);

    EXPECT_EQ(mine.annotations(), std::vector<std::string>{c.row});
    EXPECT_EQ(peer.annotations(), mine.annotations());
    for (Device* d : {&mine, &peer}) EXPECT_TRUE(verify_projections_against_log(d->conn).consistent);
  }
}

}  // namespace
}  // namespace qm::events
