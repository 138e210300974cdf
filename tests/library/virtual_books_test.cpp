// Virtual books on a real database: the registry decoder and its member rules, the checks that refuse a
// creation or a prune before anything is written, the compare-and-replace of the stored text inside the
// transaction, and the rollback of a failure after the events were already applied.
#include "library/virtual_books.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "support/event_test_support.h"
#include "support/test_support.h"

namespace qm::library {
namespace {

using events::EventRow;
using events::testing::EventDatabase;
using events::testing::make_event;
using Json = nlohmann::json;
using testing_support::error_of;

// The four refusals tell a caller what to do next. The first means the request contradicts itself,
// the second that the database no longer matches what the caller last read. The last two concern
// registry text: one that cannot be decoded, and one that decodes but holds a binding that breaks
// a member rule.
const CommandError kInvalidCommit("plugin/invalid-argument", "Invalid virtual book binding commit");
const CommandError kChanged("library/content-unavailable", "Virtual book registry changed; reload before retrying");
const CommandError kInvalidRegistry("db/error", "Virtual book registry is invalid");
const CommandError kInvalidBindings("db/error", "Virtual book registry has invalid bindings");
using testing_support::kNoError;

// The plugin id has to agree with the default origin "plugin:rss" of creation_events(), since a
// creation is refused when an event comes from another plugin.
const VirtualBinding kFeed{"rss", "feeds", "https://example.org/feed.xml"};

// The two events of a creation, stamped at `wall` (the second one tick later).
std::vector<EventRow> creation_events(const std::string& book_id, std::int64_t wall,
                                      const std::string& origin = "plugin:rss") {
  // These payloads hold the exact values a creation accepts, including the integer 0 as file size
  // and empty text for blob key and file name. The test of malformed commits starts from them and
  // spoils one thing at a time.
  EventRow imported = make_event(book_id + ":imported", {wall, 0, "dev"}, "book.imported");
  imported.payload = {{"bookId", book_id}, {"title", "A feed"}, {"format", "virtual"},
                      {"sourceBlobKey", ""},  {"fileName", ""},     {"fileSize", 0}};
  EventRow cover = make_event(book_id + ":cover", {wall, 1, "dev"}, "book.coverExtracted");
  cover.payload = {{"bookId", book_id}, {"status", "none"}};
  for (EventRow* e : {&imported, &cover}) {
    // Both events must name the book three times over: as aggregate id, in the payload and through
    // the book id passed beside them.
    e->aggregate_type = "book";
    e->aggregate_id = book_id;
    e->origin = origin;
  }
  return {imported, cover};
}

// A registry text in the reader's own order.
std::string entry(const std::string& book_id, const VirtualBinding& b) {
  // Nothing is escaped here, so ids and keys passed in must be free of quotes, backslashes and
  // control characters. The doubled braces are fmt's way to print one brace.
  return fmt::format(R"("{}":{{"pluginId":"{}","providerId":"{}","key":"{}"}})", book_id, b.plugin_id, b.provider_id,
                     b.key);
}
// Entries are joined in the order given, without spaces. The size test puts a comma before an
// entry only when something follows the opening brace, so no entries give "{}". Order matters to
// callers, because stored texts are compared byte by byte.
std::string registry(std::initializer_list<std::string> entries) {
  std::string s = "{";
  for (const auto& e : entries) s += (s.size() > 1 ? "," : "") + e;
  return s + "}";
}

class VirtualBooks : public ::testing::Test, protected EventDatabase {
 protected:
  // An absent value means that there is no registry row, which is a different state from a row
  // holding "{}".
  std::optional<std::string> stored() { return read_virtual_book_registry(conn); }
  std::int64_t events_logged() { return count("SELECT COUNT(*) FROM domain_events"); }
  std::int64_t books_with(std::string_view id) {
    return count(fmt::format("SELECT COUNT(*) FROM books WHERE id = '{}'", id));
  }
  events::CommitReport create(const std::string& book_id, std::int64_t wall, const std::optional<std::string>& expected,
                              const std::string& replacement) {
    // Binds kFeed under the given id, so a replacement that is meant to succeed must hold exactly
    // that entry besides the ones already registered.
    return create_virtual_book(conn, creation_events(book_id, wall), book_id, kFeed, expected, replacement);
  }
  // Removes the book the way the library does, by its event.
  void remove_book(const std::string& book_id, std::int64_t wall) {
    // Only the event is committed. The registry keeps its entry, which is the state that pruning
    // exists for.
    EventRow removed = make_event(book_id + ":removed", {wall, 0, "dev"}, "book.removed");
    removed.payload = {{"bookId", book_id}};
    removed.aggregate_type = "book";
    removed.aggregate_id = book_id;
    events::commit_events_tx(conn, std::vector{removed});
  }
};

TEST(VirtualBookRegistry, DecodesObjectsWithBindingsInEitherForm) {
  // The array form gives plugin id, provider id and key by position, the object form by name in
  // any order. The white space at the end is a separate ordinary literal, because a raw string
  // would not turn its escapes into characters.
  const auto r = decode_virtual_book_registry(
      R"( {"b2": ["rss", "feeds", "k2"], "b1": {"key": "k1", "providerId": "feeds", "pluginId": "rss"},
           "b2": {"pluginId": "atom", "providerId": "p", "key": "k3"}} )" "\r\n\t ");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // A book id given twice keeps its later binding; entries are ordered by book id.
  EXPECT_EQ(*r, (VirtualBookRegistry{{"b1", {"rss", "feeds", "k1"}}, {"b2", {"atom", "p", "k3"}}}));
  EXPECT_EQ(decode_virtual_book_registry("{}").value(), VirtualBookRegistry{});
}

TEST(VirtualBookRegistry, DecodingFailures) {
  const struct {
    const char* rule;
    std::string text;
    std::string message;
  } cases[] = {
      {"an array is no registry", "[]", "invalid type: sequence, expected a map"},
      {"null is no registry", "null", "invalid type: null, expected a map"},
      {"a binding is a record", R"({"b":"rss"})", "invalid type: string \"rss\", expected struct VirtualBinding"},
      {"undeclared members are refused", R"({"b":{"pluginId":"rss","providerId":"p","key":"k","title":"t"}})",
       "unknown field `title`, expected one of `pluginId`, `providerId`, `key`"},
      {"members are required", R"({"b":{"providerId":"p","key":"k"}})", "missing field `pluginId`"},
      {"members are texts", R"({"b":{"pluginId":"rss","providerId":"p","key":1}})",
       "invalid type: integer `1`, expected a string"},
      {"a member once", R"({"b":{"pluginId":"rss","pluginId":"rss","providerId":"p","key":"k"}})",
       "duplicate field `pluginId`"},
      {"the array form has three elements", R"({"b":["rss","p"]})",
       "invalid length 2, expected struct VirtualBinding with 3 elements"},
      {"only white space follows", "{} x", "trailing characters"},
      {"a form feed is no white space here", "{}\f", "trailing characters"},
  };
  // decode_virtual_book_registry() reports the detailed reason, while
  // parse_virtual_book_registry() folds all of these reasons into the one registry error.
  for (const auto& c : cases) {
    const auto r = decode_virtual_book_registry(c.text);
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(r.has_value()) << c.rule;
    EXPECT_EQ(r.error().message(), c.message) << c.rule;
    EXPECT_EQ(error_of([&] { parse_virtual_book_registry(c.text); }), kInvalidRegistry) << c.rule;
  }
}

TEST(VirtualBookRegistry, MemberRules) {
  // Limits are tested on both sides: 64 bytes pass and 65 fail for a plugin id, 1,024 and 1,025
  // for a provider, 32,768 and 32,769 for a key. A provider must hold something besides white
  // space, Unicode spaces included, but padding around it is allowed.
  const std::string k64(64, 'a');
  const struct {
    const char* rule;
    std::string book_id;
    VirtualBinding binding;
    bool valid;
  } cases[] = {
      {"letters, digits and hyphens", "b", {"rss-2", "feeds", "k"}, true},
      {"a plugin id of 64 bytes", "b", {k64, "feeds", "k"}, true},
      {"a plugin id of 65 bytes", "b", {k64 + "a", "feeds", "k"}, false},
      {"an empty plugin id", "b", {"", "feeds", "k"}, false},
      {"a capital letter", "b", {"Rss", "feeds", "k"}, false},
      {"a leading hyphen", "b", {"-rss", "feeds", "k"}, false},
      {"an underscore", "b", {"r_s", "feeds", "k"}, false},
      {"a blank provider", "b", {"rss", " \t", "k"}, false},
      {"a provider of Unicode white space", "b", {"rss", "\u3000\u00a0", "k"}, false},
      {"a provider padded with white space", "b", {"rss", " p ", "k"}, true},
      {"a provider of 1,024 bytes", "b", {"rss", std::string(1024, 'p'), "k"}, true},
      {"a provider of 1,025 bytes", "b", {"rss", std::string(1025, 'p'), "k"}, false},
      {"an empty key", "b", {"rss", "feeds", ""}, false},
      {"a key of 32,768 bytes", "b", {"rss", "feeds", std::string(32768, 'k')}, true},
      {"a key of 32,769 bytes", "b", {"rss", "feeds", std::string(32769, 'k')}, false},
      {"an empty book id", "", {"rss", "feeds", "k"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_virtual_book_entry(c.book_id, c.binding), c.valid) << c.rule;
    // Built with dump() instead of entry(), because the blank provider holds a tab. A raw tab
    // inside a JSON string would make the text undecodable and hide the binding error expected
    // here.
    const std::string text = Json{{c.book_id, {{"pluginId", c.binding.plugin_id},
                                               {"providerId", c.binding.provider_id},
                                               {"key", c.binding.key}}}}
                                 .dump();
    EXPECT_EQ(error_of([&] { parse_virtual_book_registry(text); }), c.valid ? kNoError : kInvalidBindings) << c.rule;
  }
  // No registry row reads as an empty registry, not as an error.
  EXPECT_EQ(parse_virtual_book_registry(std::nullopt), VirtualBookRegistry{});
}

TEST_F(VirtualBooks, CreationStoresTheReplacementAsSent) {
  // Another member order and spacing than the reader's own rendering.
  const std::string replacement = R"({ "b1" : { "key": "https://example.org/feed.xml", "pluginId": "rss",
    "providerId": "feeds" } })";
  EXPECT_EQ(create("b1", 1000, std::nullopt, replacement), (events::CommitReport{2, 2}));
  // The text is kept byte for byte, line break included, because the next writer must send back
  // exactly this text as its expected value.
  EXPECT_EQ(stored(), replacement);
  EXPECT_EQ(text("SELECT format || '|' || cover_status || '|' || title FROM books WHERE id = 'b1'"),
            "virtual|none|A feed");
  EXPECT_EQ(events_logged(), 2);

  // The next one starts from the stored text, whatever its spacing.
  const std::string after = registry({entry("b1", kFeed), entry("b2", {"rss", "feeds", "https://b"})});
  // The carried-over b1 entry has its members in another order than in the stored text and still
  // passes, so entries are compared as decoded bindings. Only the expected value is compared as
  // text.
  EXPECT_EQ(create_virtual_book(conn, creation_events("b2", 2000), "b2", {"rss", "feeds", "https://b"}, replacement,
                                after),
            (events::CommitReport{2, 2}));
  EXPECT_EQ(stored(), after);
}

TEST_F(VirtualBooks, TheBookIdMayHave256Bytes) {
  // The longest id accepted; the next test refuses 257 bytes.
  const std::string id(256, 'v');
  EXPECT_EQ(create(id, 1000, std::nullopt, registry({entry(id, kFeed)})), (events::CommitReport{2, 2}));
  EXPECT_EQ(books_with(id), 1);
}

TEST_F(VirtualBooks, MalformedCommitsAreRefusedBeforeAnyWrite) {
  using Events = std::vector<EventRow>;
  // The change spoils otherwise valid events. The case of 0.0 needs a check of the number's type,
  // since nlohmann::json finds 0 and 0.0 equal.
  const struct {
    const char* rule;
    std::function<void(Events&)> change;
    std::string book_id = "b1";
  } cases[] = {
      {"one event", [](Events& e) { e.pop_back(); }},
      {"three events",
       [](Events& e) {
         e.push_back(e[1]);
         e[2].id = "third";
         // The third event gets an id and a stamp of its own, so that its presence is the one
         // thing wrong and not a clash with the second.
         e[2].hlc.counter = 2;
       }},
      {"a book id of 257 bytes", [](Events&) {}, std::string(257, 'v')},
      {"an empty book id", [](Events&) {}, ""},
      {"the origin of another plugin", [](Events& e) { e[1].origin = "plugin:atom"; }},
      {"no origin", [](Events& e) { e[0].origin.reset(); }},
      {"another aggregate type", [](Events& e) { e[0].aggregate_type = "collection"; }},
      {"another aggregate", [](Events& e) { e[1].aggregate_id = "b2"; }},
      {"a payload naming another book", [](Events& e) { e[0].payload["bookId"] = "b2"; }},
      {"a payload without the book", [](Events& e) { e[1].payload.erase("bookId"); }},
      {"a payload that is no object", [](Events& e) { e[1].payload = Json::array({"b1"}); }},
      {"a file size of 0.0", [](Events& e) { e[0].payload["fileSize"] = 0.0; }},
      {"a file size of 1", [](Events& e) { e[0].payload["fileSize"] = 1; }},
      {"a file size as text", [](Events& e) { e[0].payload["fileSize"] = "0"; }},
      {"no file size", [](Events& e) { e[0].payload.erase("fileSize"); }},
      {"another format", [](Events& e) { e[0].payload["format"] = "epub"; }},
      {"a source blob", [](Events& e) { e[0].payload["sourceBlobKey"] = "bookfile:b1"; }},
      {"a file name", [](Events& e) { e[0].payload["fileName"] = "feed.xml"; }},
      {"the events swapped", [](Events& e) { std::swap(e[0], e[1]); }},
      {"a ready cover", [](Events& e) { e[1].payload["status"] = "ready"; }},
  };
  for (const auto& c : cases) {
    // Events and registry are built from the case's own id, so the 257-byte id is wrong in length
    // alone. The empty id would also break a binding rule, yet the commit error is expected, so
    // the id is checked before the replacement is parsed.
    Events events = creation_events(c.book_id, 1000);
    c.change(events);
    EXPECT_EQ(error_of([&] {
                create_virtual_book(conn, events, c.book_id, kFeed, std::nullopt, registry({entry(c.book_id, kFeed)}));
              }),
              kInvalidCommit)
        << c.rule;
  }
  const struct {
    const char* rule;
    std::string replacement;
    CommandError error;
  } replacements[] = {
      {"the entry left out", "{}", kInvalidCommit},
      {"another key", registry({entry("b1", {"rss", "feeds", "https://other"})}), kInvalidCommit},
      {"an entry too many", registry({entry("b1", kFeed), entry("b9", {"rss", "feeds", "x"})}), kInvalidCommit},
      {"an unreadable replacement", "{", kInvalidRegistry},
      {"a replacement breaking a rule", registry({entry("b1", {"RSS", "feeds", "k"})}), kInvalidBindings},
  };
  // The replacement is decoded, then held to the member rules, then compared with the expected
  // change. The last case also lacks the kFeed binding, but the broken rule is reported first.
  for (const auto& c : replacements)
    EXPECT_EQ(error_of([&] { create("b1", 1000, std::nullopt, c.replacement); }), c.error) << c.rule;
  // The refusals must leave no trace: no events, no book, and no registry row, not even an empty
  // one.
  EXPECT_EQ(events_logged(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(VirtualBooks, AStaleOrConflictingRegistryIsRefused) {
  const std::string one = registry({entry("b1", kFeed)});
  // The baseline for all the cases below; its two events are the ones counted at the end.
  create("b1", 1000, std::nullopt, one);
  const std::string two = registry({entry("b1", kFeed), entry("b2", {"rss", "feeds", "https://b"})});
  // Returns the error instead of throwing, and uses the id b2 with events that are valid in
  // themselves, so the refusal comes from the registry or the books table.
  auto create_b2 = [&](const std::optional<std::string>& expected, const std::string& replacement,
                       VirtualBinding binding = {"rss", "feeds", "https://b"}) {
    return error_of(
        [&] { create_virtual_book(conn, creation_events("b2", 2000), "b2", binding, expected, replacement); });
  };
  // Equal registries, other texts: the byte comparison decides.
  const std::string spaced = "{ " + entry("b1", kFeed) + " }";
  // The spaced text decodes to the same registry as the stored one and is refused all the same.
  EXPECT_EQ(create_b2(spaced, two), kChanged);
  // The replacement holds b2 alone, which is consistent with expecting no registry. The request is
  // therefore well formed and fails only against the stored row.
  EXPECT_EQ(create_b2(std::nullopt, registry({entry("b2", {"rss", "feeds", "https://b"})})), kChanged);
  // The same binding under a second id, and an id already registered.
  EXPECT_EQ(create_b2(one, registry({entry("b1", kFeed), entry("b2", kFeed)}), kFeed), kChanged);
  // Sending the current text as both expected value and replacement does not make a repeated
  // creation a harmless no-op.
  EXPECT_EQ(error_of([&] { create("b1", 3000, one, one); }), kChanged);
  // A book row of the id, made without the registry.
  conn.exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
            "VALUES ('b2', 't', 'a', 'epub', 'f', 0, 'x', 'x')");
  // Expected text and replacement are both right here, so the existing row in books is what
  // refuses the id.
  EXPECT_EQ(create_b2(one, two), kChanged);
  EXPECT_EQ(stored(), one);
  EXPECT_EQ(events_logged(), 2);
}

TEST_F(VirtualBooks, AnEmptyRowIsNotNoRow) {
  // "{}" and a missing row decode to the same empty registry, but a caller must say which of the
  // two it saw: expecting no row is refused, expecting "{}" succeeds.
  write_virtual_book_registry(conn, "{}");
  EXPECT_EQ(error_of([&] { create("b1", 1000, std::nullopt, registry({entry("b1", kFeed)})); }), kChanged);
  EXPECT_EQ(create("b1", 1000, "{}", registry({entry("b1", kFeed)})), (events::CommitReport{2, 2}));
}

TEST_F(VirtualBooks, ARemovedBookIsPrunedAndItsIdNeverTakenAgain) {
  const std::string one = registry({entry("b1", kFeed)});
  create("b1", 1000, std::nullopt, one);
  const std::vector<std::string> ids{"b1"};
  // The entry outlives its book only once the book is gone.
  EXPECT_EQ(error_of([&] { prune_virtual_books(conn, ids, one, "{}"); }), kChanged);
  // The refused prune was well formed; the book still being there is what stopped it.
  EXPECT_EQ(stored(), one);
  remove_book("b1", 2000);
  EXPECT_EQ(books_with("b1"), 0);
  prune_virtual_books(conn, ids, one, "{}");
  // Pruning the last entry stores the replacement and keeps the row, so the next creation has to
  // expect "{}".
  EXPECT_EQ(stored(), "{}");
  // The removed book's events stay in the log under its id.
  EXPECT_EQ(error_of([&] { create("b1", 3000, "{}", one); }), kChanged);
  EXPECT_EQ(stored(), "{}");
}

TEST_F(VirtualBooks, PruneChecks) {
  const std::string two = registry({entry("b1", kFeed), entry("b2", {"rss", "feeds", "https://b"})});
  // Written directly and without any books, so the rule that a book must be gone first cannot
  // interfere with the cases.
  write_virtual_book_registry(conn, two);
  const std::string only_b2 = registry({entry("b2", {"rss", "feeds", "https://b"})});
  using Ids = std::vector<std::string>;
  const struct {
    const char* rule;
    Ids ids;
    std::optional<std::string> expected;
    std::string replacement;
    CommandError error;
  } cases[] = {
      {"no id", {}, two, two, kInvalidCommit},
      {"an id twice", {"b1", "b1"}, two, only_b2, kInvalidCommit},
      {"an id the registry lacks", {"b3"}, two, two, kInvalidCommit},
      {"more ids than entries", {"b1", "b2", "b3"}, two, "{}", kInvalidCommit},
      {"nothing to prune in no registry", {"b1"}, std::nullopt, "{}", kInvalidCommit},
      {"a replacement still holding the id", {"b1"}, two, two, kInvalidCommit},
      {"a replacement losing another entry", {"b1"}, two, "{}", kInvalidCommit},
      {"an unreadable replacement", {"b1"}, two, "{}}", kInvalidRegistry},
      {"a stale expected text", {"b1"}, registry({entry("b2", {"rss", "feeds", "https://b"}), entry("b1", kFeed)}),
       only_b2, kChanged},
  };
  // The request is checked against its own expected text before the stored one is consulted. That
  // is why expecting no registry gives the commit error although a row exists. The stale case
  // lists the same two entries in reverse, which is equal once decoded but differs in bytes.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { prune_virtual_books(conn, c.ids, c.expected, c.replacement); }), c.error) << c.rule;
  EXPECT_EQ(stored(), two);
  // The ids may come in another order than the entries, and the padded replacement is stored with
  // its spaces.
  prune_virtual_books(conn, Ids{"b2", "b1"}, two, " {} ");
  EXPECT_EQ(stored(), " {} ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_kv WHERE key = 'quire-mark-virtual-books'"), 1);
}

TEST_F(VirtualBooks, AFailureAfterTheEventsWereAppliedRollsEverythingBack) {
  const std::string one = registry({entry("b1", kFeed)});
  // The row must exist beforehand so that the second half's registry write is an update, the
  // operation its trigger refuses.
  write_virtual_book_registry(conn, "{}");
  // An event of another aggregate holds the second event's stamp: the first event is stored and makes the
  // book, the second is skipped, and the creation is refused after both were written.
  events::commit_events_tx(conn, std::vector{make_event("other", {1000, 1, "dev"})});
  EXPECT_EQ(error_of([&] { create("b1", 1000, "{}", one); }), kChanged);
  // The one event left is the unrelated one committed above; the imported event, already stored by
  // then, is gone again together with its book.
  EXPECT_EQ(events_logged(), 1);
  EXPECT_EQ(books_with("b1"), 0);
  EXPECT_EQ(stored(), "{}");

  // The registry write itself fails, after the events and the book row.
  conn.exec("CREATE TEMP TRIGGER refuse_registry BEFORE UPDATE ON main.app_kv BEGIN "
            "SELECT RAISE(ABORT, 'registry write refused'); END");
  // The stamps at 5000 collide with nothing, so this attempt gets past the events and fails at the
  // registry. Only the code is compared, not the message.
  EXPECT_EQ(error_of([&] { create("b1", 5000, "{}", one); }).code, "db/error");
  EXPECT_EQ(events_logged(), 1);
  EXPECT_EQ(books_with("b1"), 0);
  EXPECT_EQ(stored(), "{}");
  // The rollback must also close the transaction, or the connection could not begin the next one.
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace qm::library
