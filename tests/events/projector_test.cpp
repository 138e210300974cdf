/*
 * Drives single events through the projector against a real database and checks the rows, answers,
 * log records and errors that come out. An event passes through the book alias lookup, then the
 * applier found by its exact type, which gets both the stored event and a payload with the book id
 * redirected. Appliers live in a registry outside the database, so a test that replaces one has to
 * put the old one back. Three outcomes are kept apart: an unknown type is skipped with a warning
 * and false, a known type without an applier is an error, and otherwise the applier's own answer
 * is returned.
 */
#include "events/projector.h"

#include <set>

#include "core/log.h"
#include "events/projector_payload.h"
#include "support/projector_test_support.h"

namespace qm::events {
namespace {

using testing_support::error_of;
using testing_support::ProjectorTest;
using events::testing_support::T;
using Json = nlohmann::json;

// Times before 1970 need rounding down to the day, not towards zero: -1 ms belongs to day -1 with
// 86,399,999 ms of that day gone, which gives 1969-12-31T23:59:59.999Z. Exactly -86,400,000 is the
// start of that same day.
TEST(FormatEpochMsUtc, WritesTheStrftimeFormAlsoBefore1970) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {123, "1970-01-01T00:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86'400'000, "1969-12-31T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},           // leap day of a 400-year leap year
      {1'709'251'199'999, "2024-02-29T23:59:59.999Z"},         // last millisecond of a leap day
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},         // 2100 is no leap year
      {1'718'454'896'789, "2024-06-15T12:34:56.789Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},      // at least four year digits
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
  };
  // The streamed value names the failing case, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(format_epoch_ms_utc(c.ms), c.text) << c.ms;
}

TEST(ProjectedEventTypes, ListsFortyThreeDistinctTypes) {
  const auto types = projected_event_types();
  EXPECT_EQ(types.size(), 43u);
  // The set drops duplicates, so a type listed twice would pass the size check above but fail
  // here. Adding an event type means raising both numbers.
  EXPECT_EQ(std::set<std::string_view>(types.begin(), types.end()).size(), 43u);
}

class ProjectorFrame : public ProjectorTest {};

TEST_F(ProjectorFrame, UnknownTypesAreSkippedWithAWarningAndChangeNothing) {
  import_book("b1");
  const auto before = rows("SELECT * FROM books");
  // The near misses of book.opened differ in case, lack the last letter or have one too many, so a
  // lookup that ignores case or compares only a prefix would fail here.
  for (const char* type : {"book.unknownThing", "Book.opened", "book.opene", "book.openedX", ""}) {
    // A new capture for each type makes the expected count of one record apply to that type alone.
    log::Capture capture;
    EXPECT_FALSE(apply(type, {{"bookId", "b1"}}, 5000)) << type;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << type;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::storage::apply");
    EXPECT_EQ(records[0].message, fmt::format("skipping event type {} unknown to this app version", type));
  }
  EXPECT_EQ(rows("SELECT * FROM books"), before);
}

TEST_F(ProjectorFrame, EveryListedTypeHasAHandler) {
  for (const std::string_view type : projected_event_types()) {
    log::Capture capture;
    // The error is thrown away on purpose: an empty payload may well make an applier fail. What
    // counts is that the warning for unknown types is not logged, which shows that the type was
    // found.
    error_of([&] { apply(std::string(type), Json::object()); });
    EXPECT_TRUE(capture.records().empty()) << type;
  }
}

TEST_F(ProjectorFrame, TheAliasLookupRunsForEveryEventWithATextBookId) {
  // Without the alias table the lookup fails, which shows that it ran, even for an unknown type.
  exec("DROP TABLE book_aliases");
  EXPECT_EQ(error_of([&] { apply("book.unknownThing", {{"bookId", "b1"}}); }).code, "db/error");
  log::Capture quiet;
  // A numeric bookId and a payload that is an array skip the lookup. The dropped table is
  // therefore never queried, and both calls end as ordinary unknown types with false.
  EXPECT_FALSE(apply("book.unknownThing", {{"bookId", 7}}));
  EXPECT_FALSE(apply("book.unknownThing", Json::array({"bookId"})));
}

TEST_F(ProjectorFrame, MissingOrNonTextRequiredMembersFailBeforeAnyStatement) {
  import_book("b1");
  const auto before = rows("SELECT * FROM books");
  // The payloads cover an absent member, a number, a null, a bare string and a null document. All
  // five give the same message, so a payload that is no object is reported as a missing field too.
  for (const Json& payload : {Json::object(), Json{{"bookId", 7}}, Json{{"bookId", nullptr}}, Json("b1"), Json()}) {
    const auto err = error_of([&] { apply("book.opened", payload, 9000); });
    EXPECT_EQ(err, CommandError("internal", "event book.opened: missing required field `bookId`")) << payload.dump();
  }
  EXPECT_EQ(rows("SELECT * FROM books"), before);
}

TEST_F(ProjectorFrame, EventTimeTextIsCreatedAtElseTheWallClockOfTheStamp) {
  import_book("b1");
  EXPECT_TRUE(apply("book.opened", {{"bookId", "b1"}}, 0));
  EXPECT_EQ(row("SELECT last_opened_at, updated_at FROM books"), "1970-01-01T00:00:00.000Z|1970-01-01T00:00:00.000Z");
  // The stamp -1 is earlier than the 0 applied just before and still replaces it, so the applier
  // writes the time without keeping the larger one.
  EXPECT_TRUE(apply("book.opened", {{"bookId", "b1"}}, -1));
  EXPECT_EQ(row("SELECT last_opened_at FROM books"), "1969-12-31T23:59:59.999Z");
  // The stamp is 0 again, but the createdAt text is given and is stored as it stands.
  EXPECT_TRUE(apply("book.opened", {{"bookId", "b1"}}, 0, "2024-05-01T10:00:00.000Z"));
  EXPECT_EQ(row("SELECT last_opened_at FROM books"), "2024-05-01T10:00:00.000Z");
}

TEST_F(ProjectorFrame, AMergedBookIdLandsOnTheKeptBookAndTheStoredEventKeepsIt) {
  import_book("keep");
  import_book("gone");
  ASSERT_TRUE(apply("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}));
  // The event is built separately from the apply call so that its payload can be compared
  // afterwards. The redirection has to work on a copy, because the log keeps the id the event was
  // written with.
  const EventRow opened = event("book.opened", {{"bookId", "gone"}}, 7000);
  EXPECT_TRUE(apply_domain_event(conn, opened));
  EXPECT_EQ(opened.payload, (Json{{"bookId", "gone"}}));
  EXPECT_EQ(row("SELECT id, last_opened_at FROM books"), "keep|" + T(7000));
  EXPECT_EQ(resolve_book_alias(conn, "gone"), "keep");
  // An id that was never merged gives no value rather than itself, so a caller has to go on with
  // the id it already has.
  EXPECT_EQ(resolve_book_alias(conn, "keep"), std::nullopt);
}

TEST_F(ProjectorFrame, AnEventForAMissingBookChangesNoRowAndStillAnswersTrue) {
  // True says that an applier handled the type, not that a row changed.
  EXPECT_TRUE(apply("book.opened", {{"bookId", "nobody"}}));
  EXPECT_EQ(count("books"), 0);
}

// The event types whose appliers identity, the assistant and restore install; a test installs its own and
// the fixture puts back what was installed before.
class DelegatedTypes : public ProjectorTest {
 protected:
  // The position in this list ties a type to its entry in saved_, so the constructor and the
  // destructor must walk it in the same order.
  static constexpr std::string_view kTypes[] = {"profile.updated",         "entity.resolved",  "entity.merged",
                                                "context.bundlePublished", "profile.onboarded", "backup.restored",
                                                "backup.restoreChunk"};
  // Removing the appliers gives each test the same start, whatever was installed in the process
  // before.
  DelegatedTypes() {
    for (auto type : kTypes) {
      saved_.push_back(installed_applier(type));
      install_applier(type, nullptr);
    }
  }
  // This also runs when an ASSERT ends a test early. The appliers installed by tests hold
  // references to local variables such as seen, so they must not stay in the registry after the
  // test.
  ~DelegatedTypes() override {
    for (std::size_t i = 0; i < std::size(kTypes); ++i) install_applier(kTypes[i], saved_[i]);
  }
  // An applier with the signature the identity and context-bundle subsystems give: the payload after
  // the book id redirection, the event time text and the event id.
  using PayloadApplier = std::function<bool(sql::Connection& conn, const Json& payload, std::string_view time_text,
                                            std::string_view event_id)>;
  // Passes on e.payload, where the book id is already redirected, and not e.event.payload, which
  // is the stored form.
  static EventApplier payload_applier(PayloadApplier f) {
    return [f = std::move(f)](const ProjectedEvent& e) { return f(e.conn, e.payload, e.time_text, e.event.id); };
  }

 private:
  std::vector<EventApplier> saved_;
};

TEST_F(DelegatedTypes, FailClearlyWhileTheirApplierIsNotInstalled) {
  const std::pair<const char*, const char*> cases[] = {
      {"profile.updated", "project_user_profile"},
      {"entity.resolved", "project_entity"},
      {"entity.merged", "project_entity_redirect"},
      {"context.bundlePublished", "project_context_bundle"},
      {"profile.onboarded", "record_onboarding_receipt"},
      {"backup.restored", "apply_backup_restore_chunks"},
      {"backup.restoreChunk", "decode_restore_chunk"},
  };
  // The applier name in the message differs from the event type, so the table pairs them by hand.
  for (const auto& [type, applier] : cases) {
    EXPECT_EQ(error_of([&] { apply(type, Json::object()); }),
              CommandError("internal", fmt::format("event {}: the {} applier is not installed", type, applier)));
  }
}

TEST_F(ProjectorFrame, ABuiltInTypeWithoutItsApplierFailsAndIsNotSkipped) {
  const EventApplier kept = installed_applier("book.opened");
  install_applier("book.opened", nullptr);
  const auto err = error_of([&] { apply("book.opened", {{"bookId", "b1"}}); });
  // This fixture restores nothing by itself. Without this line, later tests in the same process
  // would find book.opened without its applier.
  install_applier("book.opened", kept);
  EXPECT_EQ(err, CommandError("internal", "event book.opened: the apply_book_opened applier is not installed"));
  // The registry accepts listed types only. A wrong name is a programming error and raises
  // std::logic_error, not a CommandError.
  EXPECT_THROW(install_applier("book.unknownThing", nullptr), std::logic_error);
}

TEST_F(DelegatedTypes, PayloadAppliersGetTheRedirectedPayloadTimeTextAndEventId) {
  import_book("keep");
  import_book("gone");
  ASSERT_TRUE(apply("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}));
  std::vector<std::string> seen;
  auto recorder = [&](const char* name, bool answer) {
    // The name and the answer are captured by value because they are parameters of recorder and
    // end when it returns, while the applier is called later. Only seen, which outlives the calls,
    // is held by reference.
    return [&seen, name, answer](sql::Connection&, const Json& payload, std::string_view time_text,
                                 std::string_view event_id) {
      seen.push_back(fmt::format("{} {} {} {}", name, payload.dump(), time_text, event_id));
      return answer;
    };
  };
  install_applier("profile.updated", payload_applier(recorder("profile", true)));
  install_applier("entity.resolved", payload_applier(recorder("entity", true)));
  // Two recorders answer true and two false, so the checks below show that the projector hands the
  // applier's answer through unchanged.
  install_applier("entity.merged", payload_applier(recorder("redirect", false)));
  install_applier("context.bundlePublished", payload_applier(recorder("bundle", false)));

  const EventRow profile = event("profile.updated", {{"bookId", "gone"}}, 2000);
  EXPECT_TRUE(apply_domain_event(conn, profile));
  EXPECT_TRUE(apply("entity.resolved", {{"entityId", "x"}}, 3000, "2024-01-01T00:00:00.000Z"));
  EXPECT_FALSE(apply("entity.merged", Json::object(), 4000));
  EXPECT_FALSE(apply("context.bundlePublished", Json::object(), 5000));
  ASSERT_EQ(seen.size(), 4u);
  // The event was written with the id gone and reaches the applier with keep. The whole text can
  // be compared because the event id is known here; the other three events get their ids inside
  // apply, so only the start is checked.
  EXPECT_EQ(seen[0], "profile {\"bookId\":\"keep\"} " + T(2000) + " " + profile.id);
  EXPECT_TRUE(seen[1].starts_with("entity {\"entityId\":\"x\"} 2024-01-01T00:00:00.000Z ev-")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("redirect {} " + T(4000) + " ev-")) << seen[2];
  EXPECT_TRUE(seen[3].starts_with("bundle {} " + T(5000) + " ev-")) << seen[3];
}

TEST_F(DelegatedTypes, StoredEventAppliersGetTheEventAsStored) {
  import_book("keep");
  import_book("gone");
  ASSERT_TRUE(apply("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}));
  std::vector<std::string> seen;
  install_applier("profile.onboarded", [&](const ProjectedEvent& p) {
    seen.push_back("onboarding " + p.event.payload.dump());
    return true;
  });
  // The restore fact writes the rows its chunks carry; a chunk is only checked and writes nothing.
  install_applier("backup.restored", [&](const ProjectedEvent& p) {
    seen.push_back("restored " + p.event.id);
    return true;
  });
  install_applier("backup.restoreChunk", [&](const ProjectedEvent& p) {
    // The check comes before the push, so the chunk without data leaves no entry and seen ends
    // with three entries, not four.
    if (!p.event.payload.contains("data"))
      throw new_app_error("backup/invalid-archive", "Invalid full-backup restore fact");
    seen.push_back("chunk " + p.event.id);
    return false;
  });
  EXPECT_TRUE(apply("profile.onboarded", {{"bookId", "gone"}}));
  const EventRow restored = event("backup.restored", Json::object());
  EXPECT_TRUE(apply_domain_event(conn, restored));
  const EventRow chunk = event("backup.restoreChunk", {{"data", "x"}});
  EXPECT_FALSE(apply_domain_event(conn, chunk));  // rows are written with the restore fact, not here
  EXPECT_EQ(error_of([&] { apply("backup.restoreChunk", Json::object()); }),
            CommandError("backup/invalid-archive", "Invalid full-backup restore fact"));
  // The onboarding entry still carries the id gone although that book was merged into keep:
  // p.event is the stored event, untouched by the redirection.
  EXPECT_EQ(seen, (std::vector<std::string>{"onboarding {\"bookId\":\"gone\"}", "restored " + restored.id,
                                            "chunk " + chunk.id}));
}

// The onboarding applier calls the projector again for the events it derives.
TEST_F(DelegatedTypes, AnApplierMayCallTheProjectorAgain) {
  install_applier("profile.onboarded", [](const ProjectedEvent& p) {
    // The copy keeps the id and stamp of the outer event and changes only the type and payload.
    // The nested call runs on the same connection, and its answer becomes the answer of the outer
    // call.
    EventRow derived = p.event;
    derived.type = "memory.promoted";
    derived.payload = {{"memoryId", "onboarding:1"}, {"content", "likes maps"}};
    return apply_domain_event(p.conn, derived);
  });
  EXPECT_TRUE(apply("profile.onboarded", Json::object()));
  EXPECT_EQ(row("SELECT id, content FROM memories"), "onboarding:1|likes maps");
}

}  // namespace
}  // namespace qm::events
