// The atomic commit against a real database: limits and form checks before the transaction, journal
// replay and reuse, conflicts that leave nothing behind, stale projections, the native preference rule,
// aggregate revisions, the receipt quota in bytes, and the wire forms of the request and the stored result.
#include "atomic/atomic_commit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/sha256.h"
#include "events/projection_state.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"
#include "atomic/atomic_commit_records.h"
#include "atomic/atomic_receipt_queries.h"
#include "db/database.h"
#include "db/query.h"
#include "db/db.h"
#include "support/test_support.h"
#include "shell/app_builder.h"
#include "app/dispatch_table.h"
#include "support/shell_test_support.h"

namespace qm::atomic {
namespace {

using qm::testing_support::error_of;
using qm::testing_support::TempDir;

// SHA-256 of no input at all, which is the revision of an aggregate without events. A guard naming
// it demands that the aggregate is still empty.
constexpr std::string_view kEmptyRevision = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Decoding runs apart from the commit, so a text of the wrong form throws json::DecodeError here
// and does not reach run_atomic_commit.
AtomicCommitInput input_of(std::string_view text) { return json::decode_value<AtomicCommitInput>(json::parse_json(text)); }

std::string shown(const AtomicCommitResult& r) { return encode_atomic_commit_result_json(r); }

struct AtomicDb : ::testing::Test {
  TempDir dir;
  // dir is declared before opened, so it is destroyed after the database it holds; conn is a
  // reference into opened and must not outlive it.
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  std::string commit(std::string_view text) { return shown(run_atomic_commit(conn, input_of(text))); }
  CommandError failure(std::string_view text) {
    // The input is decoded outside error_of, so that a mistake in a test's own text surfaces as a
    // decode error and is not taken for a refusal of the commit.
    const AtomicCommitInput in = input_of(text);
    return error_of([&] { run_atomic_commit(conn, in); });
  }
  std::int64_t count(std::string_view sql) {
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
  // The aggregate's revision as the guards must name it.
  std::string rev(std::string_view type, std::string_view id) { return check_aggregate_guard_revision(conn, type, id); }
  // Nothing of any request was written.
  void expect_untouched() {
    // Looks at the log, the settings, the documents and the receipts. Settings are counted by the
    // prefix k, the one settings_list uses, so that entries of other names in app_kv do not
    // disturb the count.
    EXPECT_EQ(count("SELECT count(*) FROM domain_events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key LIKE 'k%'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM plugin_documents"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM atomic_receipts"), 0);
  }
};

// {"key":"k<i>","value":"<i>"} settings, n of them.
std::string settings_list(int n) {
  // The key alone carries the index: settings_list(2) gives k0 and k1, both with the value 1.
  // Distinct keys matter, because a repeated key is refused in itself.
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","value":"1"})";
  return s + "]";
}

// The aggregate type is fixed to book, the same as in guard_json, so an event and a guard with the
// same aggregate id belong together. The results below report events of this type as appended but
// not applied, and the payload lists z before a, out of sorted order.
std::string event_json(std::string_view id, std::string_view aggregate, std::int64_t wall) {
  return std::string(R"({"id":")") + std::string(id) + R"(","type":"test.unprojected","hlc":{"wallMs":)" +
         std::to_string(wall) + R"(,"counter":0,"deviceId":"d"},"aggregateType":"book","aggregateId":")" +
         std::string(aggregate) + R"(","payload":{"z":1,"a":[true]}})";
}

std::string guard_json(std::string_view aggregate, std::string_view revision) {
  return std::string(R"({"aggregateType":"book","aggregateId":")") + std::string(aggregate) + R"(","revision":")" +
         std::string(revision) + R"("})";
}

TEST_F(AtomicDb, EmptyAggregateHasTheDigestOfNothing) {
  EXPECT_EQ(rev("book", "b1"), kEmptyRevision);
  EXPECT_EQ(read_aggregate_revisions(conn, {}), std::vector<std::string>{});
  // A query may name the same aggregate twice and gets one revision for each reference, in order;
  // as guards, the same pair would be refused.
  EXPECT_EQ(read_aggregate_revisions(conn, {{"book", "b1"}, {"book", "b1"}}),
            (std::vector<std::string>{std::string(kEmptyRevision), std::string(kEmptyRevision)}));
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(AtomicDb, RevisionHashesLengthPrefixedIdsInIdOrder) {
  // e2 stands before e1 in the request, so the digest below, which takes e1 first, tells id order
  // from the order of arrival.
  const std::string in = std::string(R"({"guards":[)") + guard_json("b1", kEmptyRevision) + R"(],"events":[)" +
                         event_json("e2", "b1", 2) + "," + event_json("e1", "b1", 1) +
                         R"(],"settings":[],"documents":[]})";
  EXPECT_EQ(commit(in), R"({"status":"applied","events":{"appended":2,"applied":0},"documents":[]})");
  Sha256 h;
  // The length 2 of each id as eight bytes, lowest first. The prefix keeps the boundaries between
  // ids in the hash: without it the ids ab and c would hash like a and bc.
  const std::uint8_t two[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  h.update(std::span<const std::uint8_t>(two, 8)).update("e1").update(std::span<const std::uint8_t>(two, 8)).update("e2");
  EXPECT_EQ(rev("book", "b1"), h.finish_hex());
  EXPECT_EQ(rev("book", "b2"), kEmptyRevision);
}

TEST_F(AtomicDb, OperationCountIsOneToHundred) {
  struct Case {
    const char* rule;
    std::string input;
    bool applied;
  };
  std::string guards101 = "[";
  // Each guard names another aggregate and the right revision, so the number of guards is the one
  // thing wrong with the case. Guards do not count as operations, but they have a limit of their
  // own.
  for (int i = 0; i < 101; ++i) guards101 += (i ? "," : "") + guard_json("g" + std::to_string(i), kEmptyRevision);
  guards101 += "]";
  const std::vector<Case> cases = {
      {"nothing but empty change lists is 0 operations",
       std::string(R"({"guards":[)") + guard_json("b", kEmptyRevision) +
           R"(],"events":[],"settings":[],"documents":[{"pluginId":"p","changes":[]}]})",
       false},
      {"exactly 100 operations", R"({"guards":[],"events":[],"settings":)" + settings_list(100) + R"(,"documents":[]})", true},
      {"101 operations", R"({"guards":[],"events":[],"settings":)" + settings_list(101) + R"(,"documents":[]})", false},
      {"101 guards", R"({"guards":)" + guards101 + R"(,"events":[],"settings":)" + settings_list(1) + R"(,"documents":[]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.applied) {
      EXPECT_TRUE(commit(c.input).starts_with(R"({"status":"applied")"));
    } else {
      EXPECT_EQ(failure(c.input), CommandError("transaction/invalid-operation", "Expected 1..100 operations"));
    }
  }
  // These are k0 to k99 of the one applied case. The case of 101 settings would have added k100,
  // so the number also shows that it wrote nothing.
  EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key LIKE 'k%'"), 100);
}

TEST_F(AtomicDb, WrittenRequestOfExactlyEightMebibytesPasses) {
  // A request whose written form is exactly 8,388,608 bytes passes; one byte more is refused before the
  // transaction begins.
  AtomicCommitInput in = input_of(R"({"guards":[],"events":[],"settings":[{"key":"big","value":""}],"documents":[]})");
  // The size with an empty value is the fixed part; an x needs no escape, so each one adds exactly
  // one byte and the value can fill the rest to the limit.
  const std::size_t base = encode_atomic_commit_request(in).size();
  in.settings[0].value = std::string(kMaxTransactionBytes - base, 'x');
  ASSERT_EQ(encode_atomic_commit_request(in).size(), kMaxTransactionBytes);
  EXPECT_TRUE(shown(run_atomic_commit(conn, in)).starts_with(R"({"status":"applied")"));

  // The new key is a byte longer and the value gains another, so this form is two bytes over the
  // limit. The key also differs so that the count below cannot find the entry written by the first
  // commit.
  in.settings[0].key = "big2";
  in.settings[0].value->push_back('x');
  EXPECT_EQ(error_of([&] { run_atomic_commit(conn, in); }),
            CommandError("transaction/invalid-operation", "Transaction exceeds 8 MiB"));
  EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key = 'big2'"), 0);
}

TEST_F(AtomicDb, FormChecksRefuseBeforeAnyWrite) {
  const std::string ok_guard = guard_json("b", kEmptyRevision);
  // Puts a request together from its five parts as JSON text. A case swaps in the broken part and
  // leaves the others valid; where there is no other operation, one setting keeps the request from
  // being refused for having none.
  const auto with = [](std::string journal, std::string guards, std::string events, std::string settings,
                       std::string documents) {
    return R"({"journal":)" + journal + R"(,"guards":)" + guards + R"(,"events":)" + events + R"(,"settings":)" +
           settings + R"(,"documents":)" + documents + "}";
  };
  const std::string one = settings_list(1);
  struct Case {
    const char* rule;
    std::string input;
    const char* message;
  };
  // The lengths sit one step off the limits: an id of 129 bytes, where 128 still passes, and
  // revisions of 63 and 65 digits around the 64 of a SHA-256 in hex. In the repeated-event case
  // the aggregate is properly guarded, so the second e1 is what is refused although its time
  // differs.
  const std::vector<Case> cases = {
      {"journal id of 129 bytes", with(R"({"id":")" + std::string(129, 'i') + R"(","owner":"o","metadata":null})", "[]", "[]", one, "[]"),
       "Invalid transaction identity"},
      {"empty journal owner", with(R"({"id":"i","owner":"","metadata":null})", "[]", "[]", one, "[]"), "Invalid transaction identity"},
      {"revision of 63 digits", with("null", "[" + guard_json("b", std::string(63, 'a')) + "]", "[]", one, "[]"),
       "Invalid or duplicate aggregate guard"},
      {"revision of 65 digits", with("null", "[" + guard_json("b", std::string(65, 'a')) + "]", "[]", one, "[]"),
       "Invalid or duplicate aggregate guard"},
      {"revision with a g", with("null", "[" + guard_json("b", std::string(63, 'a') + "g") + "]", "[]", one, "[]"),
       "Invalid or duplicate aggregate guard"},
      {"the same aggregate guarded twice", with("null", "[" + ok_guard + "," + ok_guard + "]", "[]", one, "[]"),
       "Invalid or duplicate aggregate guard"},
      {"an event without a guard", with("null", "[]", "[" + event_json("e1", "b", 1) + "]", "[]", "[]"),
       "Every distinct event requires an aggregate guard"},
      {"the same event id twice, guarded",
       with("null", "[" + ok_guard + "]", "[" + event_json("e1", "b", 1) + "," + event_json("e1", "b", 2) + "]", "[]", "[]"),
       "Every distinct event requires an aggregate guard"},
      {"an empty setting key", with("null", "[]", "[]", R"([{"key":""}])", "[]"), "Invalid or duplicate setting key"},
      {"a setting key of 257 bytes", with("null", "[]", "[]", R"([{"key":")" + std::string(257, 'k') + R"("}])", "[]"),
       "Invalid or duplicate setting key"},
      {"a setting key twice", with("null", "[]", "[]", R"([{"key":"a"},{"key":"a","value":"1"}])", "[]"),
       "Invalid or duplicate setting key"},
      {"a plugin twice",
       with("null", "[]", "[]", one, R"([{"pluginId":"p","changes":[]},{"pluginId":"p","changes":[]}])"),
       "Duplicate document owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(failure(c.input), CommandError("transaction/invalid-operation", c.message));
  }
  expect_untouched();
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(AtomicDb, JournalReplaysTheStoredResultAndRefusesOtherContent) {
  const std::string request = std::string(R"({"journal":{"id":"t1","owner":"plugin:demo","metadata":{"z":1,"a":"x"}},)") +
                              R"("guards":[)" + guard_json("b1", kEmptyRevision) + R"(],"events":[)" +
                              event_json("e1", "b1", 1) +
                              R"(],"settings":[{"key":"k1","value":"\"v\""}],"documents":[{"pluginId":"demo",)"
                              R"("changes":[{"collection":"notes","id":"n1","kind":"put","json":"{}"}]}]})";
  const std::string first = commit(request);
  ASSERT_TRUE(first.starts_with(R"({"status":"applied","events":{"appended":1,"applied":0},"documents":[{"status":"applied","documents":[{"collection":"notes","id":"n1","revision":")"))
      << first;
  // The commit itself moves the aggregate, so the guard inside the request is out of date from
  // here on, and e1 is in the log.
  const std::string new_rev = rev("book", "b1");
  EXPECT_NE(new_rev, kEmptyRevision);

  // The same request again: the stored answer, nothing appended or written.
  EXPECT_EQ(commit(request), first);
  // A second run through the guards would have given a conflict, so the replay has to be answered
  // from the journal before they are checked.
  EXPECT_EQ(count("SELECT count(*) FROM domain_events"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM atomic_receipts"), 1);

  const auto receipt = read_atomic_receipt(conn, "plugin:demo", "t1");
  ASSERT_TRUE(receipt.has_value());
  // The receipt is written with its members sorted, so the stored answer is parsed and written
  // again to get the same order. The revisions are those after the commit, one for the guarded
  // aggregate, ready to be used as the next guard.
  EXPECT_EQ(json::encode_json_text(*receipt),
            R"({"id":"t1","metadata":{"a":"x","z":1},"receipt":)" + json::write_json(json::parse_json(first)) +
                R"(,"revisions":[{"aggregateId":"b1","aggregateType":"book","revision":")" + new_rev + R"("}]})");
  EXPECT_FALSE(read_atomic_receipt(conn, "plugin:demo", "t2").has_value());

  // Any other content under the same identity, even only the metadata.
  std::string changed = request;
  changed.replace(changed.find(R"("z":1)"), 5, R"("z":2)");
  EXPECT_EQ(failure(changed),
            CommandError("transaction/invalid-operation", "Transaction identity was already used for different operations"));
  // Member order and spacing of what the client sent do not matter.
  std::string reordered = request;
  // The request is compared through the hash of its rewritten form, where members are sorted and
  // spacing is gone, so this text still counts as the same request and gets the first answer.
  reordered.replace(reordered.find(R"({"z":1,"a":"x"})"), 15, R"({ "a" : "x", "z" : 1 })");
  EXPECT_EQ(commit(reordered), first);
}

TEST_F(AtomicDb, ConflictAtTheThirdOperationLeavesNothing) {
  // An event, a setting, then a document put over a document that does not exist with an expected revision.
  const std::string body = std::string(R"("guards":[)") + guard_json("b1", kEmptyRevision) + R"(],"events":[)" +
                           event_json("e1", "b1", 1) + R"(],"settings":[{"key":"k1","value":"1"}],"documents":[)" +
                           R"({"pluginId":"demo","changes":[{"collection":"c","id":"d1","kind":"check"}]},)" +
                           R"({"pluginId":"other","changes":[{"collection":"c","id":"d2","kind":"put","json":"{}",)" +
                           R"("expectedRevision":"0123456789abcdef0123456789abcdef"}]}]})";
  const std::string journaled = R"({"journal":{"id":"t","owner":"o","metadata":null},)" + body;
  // The check of d1 holds, since it expects no document and there is none. The put of d2 expects a
  // revision of a document that does not exist, so the conflict is reported at index 1, counted
  // from zero within documents.
  EXPECT_EQ(commit(journaled), R"({"status":"conflict","domain":"documents","index":1})");
  expect_untouched();
  EXPECT_EQ(count("SELECT count(*) FROM plugin_document_generations"), 0);
  EXPECT_FALSE(conn.in_transaction());

  // Corrected, the same identity is still free.
  std::string fixed = journaled;
  const std::string expectation = R"(,"expectedRevision":"0123456789abcdef0123456789abcdef")";
  // Without the expectation the put asks for a document that is absent, which holds. The conflict
  // stored no receipt, so the identity t is not bound to the earlier content and no reuse error
  // follows.
  fixed.replace(fixed.find(expectation), expectation.size(), "");
  EXPECT_TRUE(commit(fixed).starts_with(R"({"status":"applied")"));
  EXPECT_EQ(count("SELECT count(*) FROM atomic_receipts"), 1);
}

TEST_F(AtomicDb, GuardsAndSettingExpectationsConflictByPosition) {
  const std::string upper = std::string(kEmptyRevision);
  std::string upper_case = upper;
  // The same digest in upper case: it passes the form check, as it is 64 hex digits, but the
  // comparison is by text, so it leads to a conflict instead of an error.
  for (char& c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(commit(R"({"guards":[],"events":[],"settings":[{"key":"k0","value":"1.0"}],"documents":[]})"),
            R"({"status":"applied","events":{"appended":0,"applied":0},"documents":[]})");
  struct Case {
    const char* rule;
    std::string input;
    const char* result;
  };
  // An index counts from zero through the list of its domain, with setting guards numbered after
  // the settings. In the last case three settings take 0 to 2, the first guard holds at 3 and the
  // second, which expects no row, fails at 4. The guard at 3 still sees 1.0 although the third
  // setting deletes k0, so guards are compared with the state before the writes.
  const std::vector<Case> cases = {
      {"an upper-case revision never matches",
       R"({"guards":[)" + guard_json("a", kEmptyRevision) + "," + guard_json("b", upper_case) +
           R"(],"events":[],"settings":[{"key":"x"}],"documents":[]})",
       R"({"status":"conflict","domain":"events","index":1})"},
      {"expected 1 does not match a stored 1.0",
       R"({"guards":[],"events":[],"settings":[{"key":"k0","expected":"1","value":"2"}],"documents":[]})",
       R"({"status":"conflict","domain":"settings","index":0})"},
      {"expected null needs a key without a row",
       R"({"guards":[],"events":[],"settings":[{"key":"x"},{"key":"k0","value":"2"}],"documents":[]})",
       R"({"status":"conflict","domain":"settings","index":1})"},
      {"a setting guard counts after the three settings",
       R"({"guards":[],"events":[],"settings":[{"key":"x1"},{"key":"x2"},{"key":"k0","expected":"1.0"}],)"
       R"("settingGuards":[{"key":"k0","expected":"1.0"},{"key":"k0","value":"ignored"}],"documents":[]})",
       R"({"status":"conflict","domain":"settings","index":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(commit(c.input), c.result);
  }
  EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key LIKE 'x%'"), 0);
  // Matching expectations write, and a null value deletes.
  EXPECT_EQ(commit(R"({"guards":[],"events":[],"settings":[{"key":"k0","expected":"1.0"}],)"
                   R"("settingGuards":[{"key":"none"}],"documents":[]})"),
            R"({"status":"applied","events":{"appended":0,"applied":0},"documents":[]})");
  // k0 still held 1.0, which also shows that the conflicts before it wrote nothing, and the change
  // without a value removed the row.
  EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key = 'k0'"), 0);
}

// The settings of an atomic commit are held to the rules of the entries other readers take as they stand
// (a plugin's stored schema version, the virtual book registry), as every other write of them is: the
// whole commit is refused, naming the item, with its events and settings rolled back.
TEST_F(AtomicDb, ASettingBreakingTheRuleOfItsKeyRefusesTheCommit) {
  const struct {
    const char* rule;
    std::string setting;
    CommandError refused;
  } cases[] = {
      {"a schema version 1.5", R"({"key":"quire-mark-plugin-host.schema.demo","value":"1.5"})",
       CommandError::plugin_invalid_argument("invalid stored plugin schema version: demo")},
      {"a schema version with a line end", R"({"key":"quire-mark-plugin-host.schema.demo","value":"3\n"})",
       CommandError::plugin_invalid_argument("invalid stored plugin schema version: demo")},
      {"a virtual book registry that is no object", R"({"key":"quire-mark-virtual-books","value":"[]"})",
       CommandError::plugin_invalid_argument("invalid virtual book registry: quire-mark-virtual-books")},
  };
  for (const auto& c : cases) {
    // The valid event and k1 stand before the bad setting, so a refusal that did not roll back
    // would leave them for expect_untouched to find.
    EXPECT_EQ(failure(std::string(R"({"guards":[)") + guard_json("b1", kEmptyRevision) + R"(],"events":[)" +
                      event_json("e1", "b1", 1) +
                      R"(],"settings":[{"key":"k1","value":"1"},)" + c.setting + R"(],"documents":[]})"),
              c.refused)
        << c.rule;
    expect_untouched();
  }
  EXPECT_EQ(commit(R"({"guards":[],"events":[],"settings":[{"key":"quire-mark-plugin-host.schema.demo","value":"3"}],)"
                   R"("documents":[]})"),
            R"({"status":"applied","events":{"appended":0,"applied":0},"documents":[]})");
}

TEST_F(AtomicDb, StaleProjectionsRefuseTheCommit) {
  events::set_projections_stale(conn, true);
  // The refusal is a thrown error and not a conflict result with a domain and index: no single
  // item of the request is at odds with the database.
  EXPECT_EQ(failure(R"({"guards":[],"events":[],"settings":[{"key":"k1","value":"1"}],"documents":[]})"),
            CommandError("transaction/conflict", "Projections require rebuilding"));
  expect_untouched();
}

TEST_F(AtomicDb, EventAlreadyInTheLogIsRefused) {
  const std::string first = std::string(R"({"guards":[)") + guard_json("b1", kEmptyRevision) + R"(],"events":[)" +
                            event_json("e1", "b1", 1) + R"(],"settings":[],"documents":[]})";
  ASSERT_TRUE(commit(first).starts_with(R"({"status":"applied")"));
  // The guard is read anew and so passes, which leaves the event id as the reason for the refusal.
  // The later time of 5 makes no difference, since the id alone tells whether an event is known.
  const std::string again = std::string(R"({"guards":[)") + guard_json("b1", rev("book", "b1")) + R"(],"events":[)" +
                            event_json("e1", "b1", 5) + R"(],"settings":[],"documents":[]})";
  EXPECT_EQ(failure(again),
            CommandError("transaction/invalid-operation", "Event was already committed; inspect its receipt before retrying"));
  // The old guard token no longer passes: the aggregate moved.
  EXPECT_EQ(commit(std::string(R"({"guards":[)") + guard_json("b1", kEmptyRevision) + R"(],"events":[)" +
                   event_json("e2", "b1", 6) + R"(],"settings":[],"documents":[]})"),
            R"({"status":"conflict","domain":"events","index":0})");
}

TEST_F(AtomicDb, GeneralSettingsMayNotChangeNativePreferences) {
  const auto with_setting = [](std::string setting) {
    return R"({"guards":[],"events":[],"settings":[)" + setting + R"(],"documents":[]})";
  };
  const std::string key = R"("key":"quire-mark-general-settings")";
  struct Case {
    const char* rule;
    std::string setting;
    const char* code;  // nullptr: applied
    const char* message;
  };
  // An absent member counts as its default, launchAtStartup false and fileAssociations true, and a
  // case is refused when old and new differ in one of them. No row exists at first, so the refused
  // cases would be conflicts if the expectation were compared first. The last case needs the exact
  // text stored by the one before it.
  const std::vector<Case> cases = {
      {"launch at startup switched on", "{" + key + R"(,"value":"{\"launchAtStartup\":true}"})",
       "transaction/invalid-operation", "Native preference effects cannot join an atomic transaction"},
      {"file associations switched off",
       "{" + key + R"(,"expected":"{\"x\":1}","value":"{\"fileAssociations\":false}"})",
       "transaction/invalid-operation", "Native preference effects cannot join an atomic transaction"},
      {"deleting settings that carry a preference",
       "{" + key + R"(,"expected":"{\"launchAtStartup\":true}"})", "transaction/invalid-operation",
       "Native preference effects cannot join an atomic transaction"},
      {"an expected text that is not JSON", "{" + key + R"(,"expected":"bad","value":"{}"})", "plugin/invalid-argument",
       "Invalid general settings: expected value at line 1 column 1"},
      {"other members only", "{" + key + R"(,"value":"{\"fileAssociations\":true,\"theme\":\"dark\"}"})", nullptr, nullptr},
      {"deleting settings with the defaults", "{" + key + R"(,"expected":"{\"fileAssociations\":true,\"theme\":\"dark\"}"})",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.code == nullptr) {
      EXPECT_TRUE(commit(with_setting(c.setting)).starts_with(R"({"status":"applied")"));
    } else {
      EXPECT_EQ(failure(with_setting(c.setting)), CommandError(c.code, c.message));
    }
  }
}

TEST_F(AtomicDb, ReceiptQuotaCountsBytesNotCharacters) {
  // Stored receipts of 64 MiB less 16 bytes, written in two-byte characters: by SQLite's character count
  // they would hold half of that, but the quota is in bytes, so a new journaled request no longer fits.
  const std::size_t chars = (kMaxReceiptStorageBytes - 16 - 4) / 2;
  // The 4 taken off above are the two quotes and the two further bytes that the row is charged.
  // With two bytes per character the sum is 2 * chars + 2 + 2, the limit less 16.
  std::string metadata = "\"";
  for (std::size_t i = 0; i < chars; ++i) metadata += "\xC3\xA9";
  metadata += "\"";
  sql::Statement ins = conn.prepare(
      "INSERT INTO atomic_receipts (owner,id,request_hash,metadata_json,receipt_json,revisions_json) "
      "VALUES ('o','old','h',?1,'{}','[]')");
  db::execute(ins, {metadata});
  EXPECT_EQ(query_atomic_receipts_size(conn, "o"), static_cast<std::int64_t>(metadata.size() + 2));
  // A sum over no rows is null in SQLite, yet an owner without receipts has to come out as 0.
  EXPECT_EQ(query_atomic_receipts_size(conn, "nobody"), 0);

  // Sixteen bytes are left, and an applied answer already takes 19 for its opening brace and
  // status, so the new receipt cannot fit.
  EXPECT_EQ(failure(R"({"journal":{"id":"new","owner":"o","metadata":null},"guards":[],"events":[],)"
                    R"("settings":[{"key":"k1","value":"1"}],"documents":[]})"),
            CommandError("transaction/quota-exceeded", "Transaction receipt storage is full"));
  // Another owner, and a request without a journal, are not affected.
  EXPECT_TRUE(commit(R"({"journal":{"id":"new","owner":"p","metadata":null},"guards":[],"events":[],)"
                     R"("settings":[{"key":"k1","value":"1"}],"documents":[]})")
                  .starts_with(R"({"status":"applied")"));
}

TEST_F(AtomicDb, FullOwnerCanStillReplay) {
  const std::string request = R"({"journal":{"id":"t","owner":"o","metadata":null},"guards":[],"events":[],)"
                              R"("settings":[{"key":"k1","value":"1"}],"documents":[]})";
  const std::string first = commit(request);
  sql::Statement ins = conn.prepare(
      "INSERT INTO atomic_receipts (owner,id,request_hash,metadata_json,receipt_json,revisions_json) "
      "VALUES ('o','filler','h',?1,'{}','[]')");
  // The filler alone takes the whole quota, so a new receipt for o would be refused. The replay
  // stores nothing and returns the earlier answer, so a full owner can still learn the outcome of
  // a request sent before.
  db::execute(ins, {std::string(kMaxReceiptStorageBytes, 'm')});
  EXPECT_EQ(commit(request), first);
}

TEST_F(AtomicDb, UndecodableStoredReceiptIsInternal) {
  const AtomicCommitInput in =
      input_of(R"({"journal":{"id":"t","owner":"o","metadata":null},"guards":[],"events":[],"settings":[{"key":"k"}],"documents":[]})");
  sql::Statement ins = conn.prepare(
      "INSERT INTO atomic_receipts (owner,id,request_hash,metadata_json,receipt_json,revisions_json) "
      "VALUES ('o','t',?1,'null','','[]')");
  // The hash has to be that of the rewritten request. With another value the identity would be
  // refused as used for different operations, and the stored receipt would not be decoded.
  db::execute(ins, {sha256_hex(encode_atomic_commit_request(in))});
  EXPECT_EQ(error_of([&] { run_atomic_commit(conn, in); }),
            CommandError("internal", "EOF while parsing a value at line 1 column 0"));
  // The error leaves from inside the commit, so this makes sure that its transaction is closed and
  // the connection can be used again.
  EXPECT_FALSE(conn.in_transaction());
}

TEST(AtomicCommitRecords, RequestIsWrittenBackCanonically) {
  // An absent journal is written as null and absent setting guards as an empty list, so a request
  // has one written form whether or not it names them. The journal's hash is taken over this form.
  EXPECT_EQ(encode_atomic_commit_request(input_of(R"({"guards":[],"events":[],"settings":[],"documents":[]})")),
            R"({"journal":null,"guards":[],"settingGuards":[],"events":[],"settings":[],"documents":[]})");
  // The records come in as arrays, read by position, or as objects in other member orders, and go
  // out as objects in a fixed order. Metadata and payload members are sorted, the unknown member x
  // is dropped, and the document text keeps its spaces. The kind 2 is check, which is written
  // without the json it came with.
  EXPECT_EQ(
      encode_atomic_commit_request(input_of(
          R"([["j","o",{"z":1,"a":[true]}],[["t","i","r"]],[["g",null,null]],)"
          R"([{"payload":{"b":1,"a":2},"id":"e","type":"x","hlc":[1,0,"d"]}],[{"key":"k","value":"3"}],)"
          R"([["p",[{"id":"a","collection":"c","kind":"put","json":" {} ","bookId":"b","x":1},)"
          R"({"collection":"c","id":"b","expectedRevision":null,"kind":2,"json":"{}"}]]]])")),
      R"({"journal":{"id":"j","owner":"o","metadata":{"a":[true],"z":1}},)"
      R"("guards":[{"aggregateType":"t","aggregateId":"i","revision":"r"}],)"
      R"("settingGuards":[{"key":"g","expected":null,"value":null}],)"
      R"("events":[{"id":"e","type":"x","hlc":{"wallMs":1,"counter":0,"deviceId":"d"},"schemaVersion":null,)"
      R"("aggregateType":null,"aggregateId":null,"actorId":null,"origin":null,"createdAt":null,"payload":{"a":2,"b":1}}],)"
      R"("settings":[{"key":"k","expected":null,"value":"3"}],)"
      R"("documents":[{"pluginId":"p","changes":[{"collection":"c","id":"a","expectedRevision":null,"kind":"put",)"
      R"("json":" {} ","bookId":"b","anchor":null},{"collection":"c","id":"b","expectedRevision":null,"kind":"check"}]}]})");
}

TEST(AtomicCommitRecords, InputDecodingFailures) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The first fault in the order of the text wins: events is reported before zzz, but aaa before
  // events. Absent members are named in their fixed order, events before settings. The array of
  // two reports length 3, because settingGuards at position 2 may be absent and events at position
  // 3 may not.
  const std::vector<Case> cases = {
      {R"({"guards":[],"events":[],"settings":[],"documents":[],"settingGuards":null})",
       "invalid type: null, expected a sequence"},
      {R"({"guards":[],"events":[],"settings":[],"documents":[],"extra":true})",
       "unknown field `extra`, expected one of `journal`, `guards`, `settingGuards`, `events`, `settings`, `documents`"},
      {R"({"guards":[],"events":[],"settings":[]})", "missing field `documents`"},
      {R"({"guards":[]})", "missing field `events`"},
      {R"({"events":[1],"zzz":0})", "invalid type: integer `1`, expected struct EventRow"},
      {R"({"aaa":0,"events":[1]})",
       "unknown field `aaa`, expected one of `journal`, `guards`, `settingGuards`, `events`, `settings`, `documents`"},
      {R"({"journal":{"id":"j1","owner":"r"},"guards":[],"events":[],"settings":[],"documents":[]})",
       "missing field `metadata`"},
      {R"({"journal":{"id":"j","owner":"r","metadata":1,"note":"x"},"guards":[],"events":[],"settings":[],"documents":[]})",
       "unknown field `note`, expected one of `id`, `owner`, `metadata`"},
      {R"({"guards":[],"events":[],"settings":[{"key":"k","value":3}],"documents":[]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"guards":[],"events":[],"settings":[["k"]],"documents":[]})",
       "invalid length 1, expected struct AtomicSettingChange with 3 elements"},
      {R"({"guards":[{"aggregateType":"t","aggregateId":"i","revision":null}],"events":[],"settings":[],"documents":[]})",
       "invalid type: null, expected a string"},
      {R"({"guards":[["t","i"]],"events":[],"settings":[],"documents":[]})",
       "invalid length 2, expected struct AtomicAggregateGuard with 3 elements"},
      {R"({"guards":[],"events":[],"settings":[],"documents":[{"pluginId":"p","changes":[[]]}]})",
       "invalid type: sequence, expected struct PluginDocumentMutation"},
      {R"({"guards":[],"events":[],"settings":[],"documents":[{"pluginId":"p"}]})", "missing field `changes`"},
      {R"({"guards":[],"events":[],"settings":[],"documents":[{"pluginId":"p","changes":[],"extra":0}]})",
       "unknown field `extra`, expected `pluginId` or `changes`"},
      {R"({"guards":[],"events":[],"settings":[],"documents":[["p"]]})",
       "invalid length 1, expected struct AtomicDocumentChanges with 2 elements"},
      {"[null,[],[],[],[]]", "invalid length 5, expected struct AtomicCommitInput with 6 elements"},
      {"[null,[]]", "invalid length 3, expected struct AtomicCommitInput with 6 elements"},
      {"[]", "invalid length 0, expected struct AtomicCommitInput with 6 elements"},
      {"[null,[],[],[],[],[],[]]", "invalid length 7, expected fewer elements in array"},
      {"[true,[],[],[],[],[]]", "invalid type: boolean `true`, expected struct AtomicJournal"},
      {"5", "invalid type: integer `5`, expected struct AtomicCommitInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      (void)input_of(c.input);
      ADD_FAILURE() << "decoded";
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
  // Six elements are needed even if the journal is null: as position 0 it cannot be left out of an
  // array, while the object form may omit it.
  const AtomicCommitInput a = input_of("[null,[],[],[],[],[]]");
  EXPECT_FALSE(a.journal.has_value());
  const AtomicCommitInput b = input_of(R"({"journal":null,"guards":[],"events":[],"settings":[{"key":"k"}],"documents":[]})");
  EXPECT_FALSE(b.settings[0].expected.has_value());
  EXPECT_FALSE(b.settings[0].value.has_value());
}

TEST(AtomicCommitRecords, StoredResultDecoding) {
  struct Case {
    const char* text;
    const char* outcome;  // the result written again, or the error text
  };
  // Errors of the JSON text, the outer value and its status name a line and column, while those
  // inside the other members do not. In an array the status is not counted, so conflict with a
  // domain alone has length 1 of 2. A number is refused as the outer status but taken inside
  // documents, where 1 means applied.
  const std::vector<Case> cases = {
      {R"({"domain":"documents","status":"conflict","index":2})", R"({"status":"conflict","domain":"documents","index":2})"},
      {R"(["conflict","events",0])", R"({"status":"conflict","domain":"events","index":0})"},
      {R"(["applied",{"appended":1,"applied":1},[]])", R"({"status":"applied","events":{"appended":1,"applied":1},"documents":[]})"},
      {R"({"events":{"appended":0,"applied":0},"documents":[],"status":"applied","note":1})",
       R"({"status":"applied","events":{"appended":0,"applied":0},"documents":[]})"},
      {R"({"status":"applied","events":[2,5],"documents":[{"status":1,"documents":[["c","a",null]]},["conflict",4]]})",
       R"({"status":"applied","events":{"appended":2,"applied":5},"documents":[{"status":"applied","documents":[{"collection":"c","id":"a","revision":null}]},{"status":"conflict","index":4}]})"},
      {"{\"status\":\"conflict\",\"domain\":\"e\",\"index\":1}\n\n", R"({"status":"conflict","domain":"e","index":1})"},
      {R"({"status":"Conflict"})", "unknown variant `Conflict`, expected `conflict` or `applied` at line 1 column 20"},
      {R"({"status":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"{}", "missing field `status` at line 1 column 2"},
      {"[]", "missing field `status` at line 1 column 2"},
      {R"({"status":"conflict","status":"conflict"})", "duplicate field `status` at line 1 column 29"},
      {R"({"status":"conflict","domain":"events"})", "missing field `index`"},
      {R"({"status":"applied"})", "missing field `events`"},
      {R"(["conflict","events"])", "invalid length 1, expected struct variant AtomicCommitResult::Conflict with 2 elements"},
      {R"(["conflict","events",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"status":"conflict","domain":"events","index":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"status":"conflict","domain":"events","index":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"status":"conflict","domain":"events","index":1}x)", "trailing characters at line 1 column 50"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AtomicCommitResult at line 1 column 1"},
      {R"({"status":"applied","events":[0,0],"documents":["applied"]})",
       "invalid type: string \"applied\", expected internally tagged enum PluginDocumentCommitResult"},
      {R"({"status":"applied","events":[0,0],"documents":[{"status":2}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"status":"applied","events":[0,0],"documents":[["conflict"]]})",
       "invalid length 0, expected struct variant PluginDocumentCommitResult::Conflict with 1 element"},
      {R"({"status":"applied","events":[0,0],"documents":[["conflict",1,2]]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"status":"applied","events":[0,0],"documents":[{"status":"applied","documents":[["c","a"]]}]})",
       "invalid length 2, expected struct PluginDocumentReceipt with 3 elements"},
      {R"({"status":"applied","events":[0,0],"documents":[{"status":"applied","documents":[{"collection":"c"}]}]})",
       "missing field `id`"},
      {R"({"status":"applied","events":[0],"documents":[]})", "invalid length 1, expected struct CommitReport with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The outcome column serves both ways: a result that decodes is compared in its written
      // form, one that does not by the text of its error, so a case that changes from one to the
      // other fails.
      EXPECT_EQ(encode_atomic_commit_result_json(decode_stored_atomic_commit_result(c.text)), c.outcome);
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.text(), c.outcome);
    }
  }
}

TEST(AtomicCommitRecords, ArgumentBounds) {
  EXPECT_EQ(error_of([] { check_transaction_identity(std::string(513, 'o'), "i"); }),
            CommandError("transaction/invalid-operation", "Invalid transaction identity"));
  EXPECT_EQ(error_of([] { check_transaction_identity("o", ""); }),
            CommandError("transaction/invalid-operation", "Invalid transaction identity"));
  // Both lengths at their limit pass, 512 for the owner and 128 for the id; the owner of 513 above
  // is the first refused.
  EXPECT_EQ(error_of([] { check_transaction_identity(std::string(512, 'o'), std::string(128, 'i')); }),
            testing_support::kNoError);
  // 101 references that are equal and valid, so the number is what is refused: repeating an
  // aggregate is allowed in a query, as the test of the empty aggregate shows.
  const std::vector<AggregateReference> hundred_one(101, {"t", "i"});
  const CommandError bad("transaction/invalid-operation", "Invalid aggregate revision query");
  EXPECT_EQ(error_of([&] { check_aggregate_revision_query(hundred_one); }), bad);
  EXPECT_EQ(error_of([] { check_aggregate_revision_query({{"", "i"}}); }), bad);
  EXPECT_EQ(error_of([] { check_aggregate_revision_query({{"t", std::string(1025, 'i')}}); }), bad);
  // The id of 1,024 is the longest that passes, as 1,025 is refused just above.
  EXPECT_EQ(error_of([] { check_aggregate_revision_query({{std::string(64, 't'), std::string(1024, 'i')}}); }),
            testing_support::kNoError);
}

// The three commands through the dispatch table: argument bounds before storage, replies as the page
// sees them.
TEST(AtomicCommands, RepliesThroughTheDispatchTable) {
  shell::testing::TempDir dir;
  auto t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  // The commands find the database as managed state, so it has to be handed to the app before the
  // first dispatch.
  t->app->manage<db::Db>(db::open_database(dir.path() / "data").connection);
  // Turns a reply into text with a prefix for its kind, so a rejection of the arguments, which is
  // plain text, can be told from an error of the command, which has a code and a message.
  const auto call = [&](std::string cmd, std::string_view args) -> std::string {
    const shell::Reply r = shell::testing::dispatch(*t->app, shell::testing::call(std::move(cmd), json::parse_json(args)));
    if (const auto* ok = std::get_if<shell::OkJson>(&r)) return "ok " + ok->json;
    if (const auto* text = std::get_if<shell::RejectText>(&r)) return "text " + text->text;
    if (const auto* e = std::get_if<CommandError>(&r)) return "error " + e->code + " " + e->message;
    return "other";
  };
  const std::string empty(kEmptyRevision);
  EXPECT_EQ(call("atomic_aggregate_revisions", R"({"aggregates":[]})"), "ok []");
  EXPECT_EQ(call("atomic_aggregate_revisions", R"({"aggregates":[["book","b1"],["book","b1"]]})"),
            "ok [\"" + empty + "\",\"" + empty + "\"]");
  EXPECT_EQ(call("atomic_aggregate_revisions", R"({"aggregates":[["","b1"]]})"),
            "error transaction/invalid-operation Invalid aggregate revision query");
  // A pair with one element fails while the arguments are decoded, so it comes back as text naming
  // argument and command. The empty type above decodes well and is refused by the command's own
  // check.
  EXPECT_EQ(call("atomic_aggregate_revisions", R"({"aggregates":[["book"]]})"),
            "text invalid args `aggregates` for command `atomic_aggregate_revisions`: invalid length 1, expected a tuple of size 2");

  EXPECT_EQ(call("atomic_receipt_get", R"({"owner":"o","id":"t"})"), "ok null");
  // The owner is one byte over the limit: the length is checked before the lookup, which would
  // otherwise answer null as in the call before.
  EXPECT_EQ(call("atomic_receipt_get", R"({"owner":")" + std::string(513, 'o') + R"(","id":"t"})"),
            "error transaction/invalid-operation Invalid transaction identity");

  EXPECT_EQ(call("atomic_commit", R"({"input":5})"),
            "text invalid args `input` for command `atomic_commit`: invalid type: integer `5`, expected struct AtomicCommitInput");
  const std::string input = R"({"input":{"journal":{"id":"t","owner":"o","metadata":[1]},"guards":[{"aggregateType":"book",)"
                            R"("aggregateId":"b1","revision":")" + empty + R"("}],"events":[{"id":"e1","type":"test.unprojected",)"
                            R"("hlc":[1,0,"d"],"aggregateType":"book","aggregateId":"b1","payload":{}}],"settings":[],"documents":[]}})";
  const std::string applied = R"(ok {"status":"applied","events":{"appended":1,"applied":0},"documents":[]})";
  EXPECT_EQ(call("atomic_commit", input), applied);
  // The guard still names the empty revision, so a second real commit would be a conflict; the
  // equal answer comes from the journal.
  EXPECT_EQ(call("atomic_commit", input), applied);
  const std::string receipt = call("atomic_receipt_get", R"({"owner":"o","id":"t"})");
  EXPECT_TRUE(receipt.starts_with(R"(ok {"id":"t","metadata":[1],"receipt":{"documents":[],"events":{"appended":1,"applied":0},"status":"applied"},"revisions":[{"aggregateId":"b1","aggregateType":"book","revision":")"))
      << receipt;
  EXPECT_EQ(call("capability_changes_open", R"({"owner":"o"})"),
            "text invalid args `selector` for command `capability_changes_open`: command capability_changes_open missing required key selector");
  const std::string token = call("capability_changes_open", R"({"owner":"o","selector":[null,[],[],null,null]})");
  // Three characters for the prefix ok and its space, then 48 digits between two quotes.
  ASSERT_EQ(token.size(), 3 + 50) << token;
  // The search starts at 4, past the opening quote. The first character that is no lower-case hex
  // digit has to be the closing quote at the last position.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 4), token.size() - 1) << token;
}

}  // namespace
}  // namespace qm::atomic
