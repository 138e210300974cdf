// The sync bookkeeping on a real database: the profile row and its touch, account adoption, the event
// outbox with its marking and verification, and the blob outbox with its participation rule, outcomes,
// quota list, verification and the book backlog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blobs/blob_store.h"
#include "support/checkpoint_test_support.h"
#include "sync/blob_push_states.h"
#include "sync/event_push_states.h"
#include "sync/sync_cursors.h"
#include "sync/sync_profile.h"

namespace qm::sync::testing {
namespace {

// SQLite's GLOB matches the whole text, so a stamp without milliseconds, or with an offset in
// place of the Z, fails. The fixed width matters as well: it lets stamps be compared as plain text
// in time order.
constexpr std::string_view kTimeGlob = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z";

// Not a gtest fixture: a test builds its own as a local, so it starts on its own database. The
// base supplies the connection, the data folder and the SQL shorthands.
struct Bookkeeping : CheckpointDatabase {
  // The limit goes straight to the listing: -1 means no limit, while 0 means an empty page.
  std::vector<std::string> outbox_ids(std::int64_t limit = -1) {
    std::vector<std::string> ids;
    for (const auto& e : list_outbox_events(conn, limit)) ids.push_back(e.id);
    return ids;
  }
  // Goes through the real blob store, so a key that takes part in the sync also gets its pending
  // row in blob_sync_state. The size becomes the recorded byte_size, which the outbox and the
  // backlog report.
  void blob(const std::string& key, std::string_view mime = "application/octet-stream", std::size_t size = 3) {
    blobs::store_blob_bytes(conn, data_dir(), key, mime, std::vector<std::uint8_t>(size, 7));
  }
  std::vector<std::string> keys(const std::vector<OutboxBlob>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.key);
    return out;
  }
  // Gives state|error|pushed flag, for example "failed|503|1". The COALESCE is needed because
  // joining a NULL with || would turn the whole text into NULL.
  std::string blob_state(const std::string& key) {
    return one("SELECT push_state || '|' || COALESCE(last_error, '-') || '|' || (pushed_at IS NOT NULL) "
               "FROM blob_sync_state WHERE blob_key = '" + key + "'");
  }
};

using Strings = std::vector<std::string>;

TEST(SyncProfile, DefaultsSetAndTouch) {
  Bookkeeping db;
  // With no row in the table the getter answers a default profile instead of failing.
  EXPECT_EQ(get_sync_profile(db.conn), SyncProfile{});
  touch_sync_profile(db.conn, SyncProfileField::push);  // an update, not an upsert
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_profile"), 0);

  set_sync_profile(db.conn, {true, "acct", "key-1", "t1", "t2"});
  // These four columns belong to the bookkeeping and are not part of SyncProfile. They get values
  // other than the defaults so that the next set would show if it replaced the whole row.
  db.exec("UPDATE sync_profile SET bookkeeping_account_id = 'acct', projections_stale = 1, log_complete = 0, "
          "backfill_frontier_seq = 9");
  set_sync_profile(db.conn, {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(get_sync_profile(db.conn), (SyncProfile{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // Reads as acct, 1, 0, 9: the set emptied the optional profile fields but left the bookkeeping
  // columns alone.
  EXPECT_EQ(db.one("SELECT bookkeeping_account_id || projections_stale || log_complete || backfill_frontier_seq "
                   "FROM sync_profile"),
            "acct109");

  // Neither placeholder has the shape of a stamp, so a match with the glob below proves that the
  // touch rewrote last_pull_at.
  set_sync_profile(db.conn, {false, "a", "k", "push-time", "pull-time"});
  touch_sync_profile(db.conn, SyncProfileField::pull);
  const SyncProfile touched = get_sync_profile(db.conn);
  EXPECT_EQ(touched.last_push_at, "push-time");
  // The equality with updated_at requires one clock reading for both columns; two readings could
  // differ by a millisecond.
  EXPECT_EQ(db.count(std::string("SELECT last_pull_at GLOB '") + std::string(kTimeGlob) +
                     "' AND last_pull_at = updated_at FROM sync_profile"),
            1);
}

TEST(SyncProfile, OnlyPushAndPullAreFields) {
  EXPECT_EQ(parse_sync_profile_field("push"), SyncProfileField::push);
  EXPECT_EQ(parse_sync_profile_field("pull"), SyncProfileField::pull);
  // The match is exact: another letter case, the column name, the empty text and a trailing space
  // are all refused, and the message quotes the text as given.
  for (std::string text : {"Push", "last_push_at", "", "pull "}) {
    EXPECT_EQ(error_of([&] { parse_sync_profile_field(text); }),
              CommandError("internal", "sync_profile_touch: unknown field `" + text + "`"));
  }
}

TEST(SyncAdoption, TheSameAccountChangesNothingAnotherWithdrawsEverything) {
  Bookkeeping db;
  db.commit_collections(3);
  db.blob("bookfile:b1");
  db.blob("font:f1");  // never travels: gets no row
  db.blob("cover:gone");
  db.exec("UPDATE blob_objects SET deleted_at = 'x' WHERE key = 'cover:gone'");  // keeps its row here
  set_sync_profile(db.conn, {true, "remote", "ref", "p1", "p2"});
  set_sync_cursor(db.conn, {"events", "17", std::nullopt});

  EXPECT_TRUE(adopt_sync_account(db.conn, "acct"));  // no account yet: a reset
  // Gives the event, the blob, the cursor and the profile something to lose. The cursor and the
  // push and pull times are set a second time because the first adoption was itself a reset.
  mark_events_pushed(db.conn, std::vector<EventSeqPair>{{"c0", 1}});
  set_blob_push_states(db.conn, Strings{"bookfile:b1"}, kBlobRejected, "no");
  set_sync_cursor(db.conn, {"events", "17", std::nullopt});
  set_sync_profile(db.conn, {true, "remote", "ref", "p1", "p2"});
  const std::string before = db.one("SELECT updated_at FROM sync_profile");

  // False means nothing was reset. The unchanged updated_at shows that the profile row was not
  // even rewritten.
  EXPECT_FALSE(adopt_sync_account(db.conn, "acct"));
  EXPECT_EQ(db.one("SELECT updated_at FROM sync_profile"), before);
  EXPECT_EQ(db.one("SELECT push_state || remote_id FROM event_sync_state WHERE event_id = 'c0'"), "synced1");
  EXPECT_TRUE(get_sync_cursor(db.conn, "events"));

  EXPECT_TRUE(adopt_sync_account(db.conn, "ACCT"));  // letter case makes another account
  // The dash appears just when remote_id, pushed_at and last_error are all NULL, so one short text
  // proves that the three were cleared, also for c0, which had been synced.
  EXPECT_EQ(db.rows("SELECT event_id || push_state || COALESCE(remote_id, pushed_at, last_error, '-') "
                    "FROM event_sync_state ORDER BY event_id"),
            (Strings{"c0unverified-", "c1unverified-", "c2unverified-"}));
  EXPECT_EQ(db.rows("SELECT blob_key || push_state || COALESCE(pushed_at, last_error, '-') FROM blob_sync_state "
                    "ORDER BY blob_key"),
            (Strings{"bookfile:b1unverified-", "cover:goneunverified-"}));
  EXPECT_EQ(get_sync_cursor(db.conn, "events"), std::nullopt);
  // The switch and the two values after it survive a change of account; the push and pull times do
  // not, since they described the exchange with the previous one.
  EXPECT_EQ(get_sync_profile(db.conn), (SyncProfile{true, "remote", "ref", std::nullopt, std::nullopt}));
  EXPECT_EQ(db.one("SELECT bookkeeping_account_id FROM sync_profile"), "ACCT");
  // The order is outbox events, outbox blobs, unverified events, unverified blobs. Right after an
  // adoption nothing is due for a push until verification or an assumption moves it back.
  EXPECT_EQ(count_sync_outbox(db.conn), (OutboxCounts{0, 0, 3, 1}));  // the deleted cover does not count

  // The empty text is an account like any other.
  EXPECT_TRUE(adopt_sync_account(db.conn, ""));
  // The stored empty text must compare as equal here. Treating it like a missing account would
  // reset the bookkeeping on each call.
  EXPECT_FALSE(adopt_sync_account(db.conn, ""));
}

TEST(SyncAdoption, ANewRowStartsWithSyncOffAndTheFlagsAtTheirDefaults) {
  Bookkeeping db;
  db.commit_collections(1);
  // There is no profile row yet, so unlike the touch, the adoption has to insert one.
  EXPECT_TRUE(adopt_sync_account(db.conn, "acct"));
  // Reads as sync off (0), projections not stale (0), log complete (1), then the account.
  EXPECT_EQ(db.one("SELECT sync_enabled || projections_stale || log_complete || bookkeeping_account_id "
                   "FROM sync_profile"),
            "001acct");
}

TEST(EventOutbox, PagesInStampOrderWithFailedEventsKeepingTheirPlace) {
  Bookkeeping db;
  db.commit_collections(4);  // c0..c3, stamps ascending
  mark_events_push_failed(db.conn, Strings{"c1"}, "timeout");
  // When an id repeats within a call the last pair wins, so c0 ends with -5 and not 3. The unknown
  // id is skipped without an error, unlike an unknown blob key.
  mark_events_pushed(db.conn, std::vector<EventSeqPair>{{"c0", 3}, {"c0", -5}, {"nope", 1}});
  EXPECT_EQ(db.one("SELECT push_state || remote_id || COALESCE(last_error, '-') FROM event_sync_state "
                   "WHERE event_id = 'c0'"),
            "synced-5-");
  // The failed c1 still comes first: events leave in the order of their stamps, and a failure does
  // not move one back as it does a blob.
  EXPECT_EQ(db.outbox_ids(), (Strings{"c1", "c2", "c3"}));
  EXPECT_EQ(db.outbox_ids(0), Strings{});
  EXPECT_EQ(db.outbox_ids(2), (Strings{"c1", "c2"}));

  db.exec("UPDATE domain_events SET payload_json = 'not json' WHERE id = 'c2'");
  // Index 1 is c2. A payload that does not parse is listed as null, so one damaged row cannot
  // block the events behind it.
  EXPECT_EQ(list_outbox_events(db.conn, -1).at(1).payload, nullptr);

  // A failed push of a synced event puts it back with its number kept.
  mark_events_push_failed(db.conn, Strings{"c0"}, "again");
  EXPECT_EQ(db.one("SELECT push_state || remote_id || last_error FROM event_sync_state WHERE event_id = 'c0'"),
            "failed-5again");
  // c0 has the oldest stamp, so it returns to the head of the list and not to its end.
  EXPECT_EQ(db.outbox_ids(1), Strings{"c0"});
  // Pending and failed events both count: c2 and c3 are pending, c0 and c1 failed.
  EXPECT_EQ(count_sync_outbox(db.conn), (OutboxCounts{4, 0, 0, 0}));
}

TEST(EventOutbox, VerificationResolvesOnlyUnverifiedEvents) {
  Bookkeeping db;
  db.commit_collections(4);
  // Fresh events are pending, not unverified, so there is nothing to move until the adoption
  // below.
  EXPECT_EQ(assume_events_missing(db.conn), 0);
  adopt_sync_account(db.conn, "acct");
  mark_events_push_failed(db.conn, Strings{"c3"}, "x");  // no longer unverified
  EXPECT_EQ(list_unverified_events(db.conn, 0), Strings{});
  EXPECT_EQ(list_unverified_events(db.conn, -1).size(), 3u);

  // The first list names events found remotely with their numbers, the second those found missing.
  // Both act on unverified rows alone: c0 takes 7, after which the 8 and its place in the missing
  // list no longer apply; c3 has already failed and keeps its state.
  resolve_event_push_states(db.conn, std::vector<EventSeqPair>{{"c0", 7}, {"c0", 8}, {"c3", 9}},
                            Strings{"c0", "c1", "missing"});
  // "c0synced71" is c0, synced, number 7, pushed_at set. c2 was named in neither list and stays
  // unverified.
  EXPECT_EQ(db.rows("SELECT event_id || push_state || COALESCE(remote_id, '-') || (pushed_at IS NOT NULL) "
                    "FROM event_sync_state ORDER BY event_id"),
            (Strings{"c0synced71", "c1pending-0", "c2unverified-0", "c3failed-0"}));
  // Moves the one event still unverified, c2, to pending and returns how many it moved; a second
  // call finds none.
  EXPECT_EQ(assume_events_missing(db.conn), 1);
  EXPECT_EQ(assume_events_missing(db.conn), 0);
  // c1 and c2 are pending and c3 failed: the three are due again, in stamp order.
  EXPECT_EQ(db.outbox_ids(), (Strings{"c1", "c2", "c3"}));
}

TEST(BlobOutbox, OnlyParticipatingBlobsAreListedCoversFirst) {
  Bookkeeping db;
  for (const char* key : {"bookfile:old", "font:f", "booktext:t", "snapshot:v1", "pluginasset:p", "misc:m",
                          "nocolon", "cover:new", "bookfile:remote", "bookfile:deleted"})
    db.blob(key);
  // Makes this the oldest entry, so that its place behind the cover shows that covers come before
  // age.
  db.exec("UPDATE blob_sync_state SET updated_at = '2000-01-01T00:00:00.000Z' WHERE blob_key = 'bookfile:old'");
  // Without a storage_uri there are no local bytes to push, so the blob leaves the outbox although
  // its row stays.
  db.exec("UPDATE blob_objects SET storage_uri = NULL WHERE key = 'bookfile:remote'");
  db.exec("UPDATE blob_objects SET deleted_at = 'x' WHERE key = 'bookfile:deleted'");
  // Keys that never travel stay out even when an outcome names them.
  set_blob_push_states(db.conn, Strings{"font:f", "booktext:t", "snapshot:v1", "pluginasset:p"}, kBlobFailed, "e");
  // The failure gives the cover a later stamp, yet it must still come first: the cover rule
  // outranks both state and age.
  set_blob_push_states(db.conn, Strings{"cover:new"}, kBlobFailed, "e");

  const Strings listed = db.keys(list_outbox_blobs(db.conn, -1));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], "cover:new");
  EXPECT_EQ(listed[1], "bookfile:old");
  // The two were stored moments apart and their relative order is not what is tested, so either
  // one is accepted. Both travel: an unknown prefix, or none at all, does not exclude a key.
  EXPECT_EQ((Strings{listed[2], listed[3]} == Strings{"misc:m", "nocolon"} ||
             Strings{listed[2], listed[3]} == Strings{"nocolon", "misc:m"}),
            true);
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, 0)), Strings{});
  EXPECT_EQ(list_outbox_blobs(db.conn, 1), (std::vector<OutboxBlob>{{"cover:new", 3, "application/octet-stream"}}));
  db.exec("UPDATE blob_objects SET byte_size = NULL, mime_type = NULL WHERE key = 'cover:new'");
  // Missing size and type are passed on as empty values; they do not drop the blob from the list.
  EXPECT_EQ(list_outbox_blobs(db.conn, 1), (std::vector<OutboxBlob>{{"cover:new", std::nullopt, std::nullopt}}));
  EXPECT_EQ(count_sync_outbox(db.conn).blobs, 4);
}

TEST(BlobOutbox, OutcomesQuotaAndVerification) {
  Bookkeeping db;
  db.blob("bookfile:a");
  db.blob("bookfile:b");
  db.blob("cover:c");

  // One unknown key fails the whole call on the foreign key.
  EXPECT_EQ(error_of([&] { set_blob_push_states(db.conn, Strings{"bookfile:a", "nope"}, kBlobSynced, std::nullopt); }),
            CommandError("db/error", "FOREIGN KEY constraint failed"));
  // bookfile:a comes before the unknown key in the call, so its pending state shows that the work
  // already done was rolled back.
  EXPECT_EQ(db.blob_state("bookfile:a"), "pending|-|0");
  // An empty list is a valid call that changes nothing and does not throw.
  set_blob_push_states(db.conn, Strings{}, kBlobSynced, std::nullopt);

  set_blob_push_states(db.conn, Strings{"bookfile:a"}, kBlobSynced, std::nullopt);
  set_blob_push_states(db.conn, Strings{"bookfile:a"}, kBlobFailed, "503");
  EXPECT_EQ(db.blob_state("bookfile:a"), "failed|503|1");  // pushed_at kept
  set_blob_push_states(db.conn, Strings{"bookfile:a"}, kBlobRejected, "sync/quota");
  set_blob_push_states(db.conn, Strings{"bookfile:b"}, kBlobRejected, "SYNC/QUOTA");
  set_blob_push_states(db.conn, Strings{"cover:c"}, kBlobRejected, "sync/quota ");
  // The quota error is matched exactly: the upper-case text and the one with a trailing space are
  // rejections too, but not quota ones.
  EXPECT_EQ(db.keys(list_quota_rejected_blobs(db.conn)), Strings{"bookfile:a"});
  // Rejected blobs are not retried by themselves; they stay out until something sets them back to
  // pending, as the next call does for bookfile:a.
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, -1)), Strings{});
  set_blob_push_states(db.conn, Strings{"bookfile:a"}, kBlobPending, std::nullopt);
  // Going back to pending clears the error but keeps pushed_at, the trace of the earlier success.
  EXPECT_EQ(db.blob_state("bookfile:a"), "pending|-|1");
  EXPECT_EQ(db.keys(list_quota_rejected_blobs(db.conn)), Strings{});
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, -1)), Strings{"bookfile:a"});

  adopt_sync_account(db.conn, "acct");
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, -1)), Strings{});
  EXPECT_EQ(list_unverified_blobs(db.conn, -1).size(), 3u);
  db.blob("pluginasset:x");
  db.exec("UPDATE blob_sync_state SET push_state = 'unverified' WHERE blob_key = 'bookfile:b'");
  // Storing a plugin asset creates no sync row, so one is inserted by hand. The blob had to be
  // stored first because of the foreign key.
  db.exec("INSERT INTO blob_sync_state (blob_key, push_state, updated_at) VALUES ('pluginasset:x', 'unverified', 'z')");
  // bookfile:a is in both lists and the found list wins. The unknown key is ignored here, whereas
  // setting a state for it fails.
  resolve_blob_push_states(db.conn, Strings{"bookfile:a", "nope"}, Strings{"bookfile:a", "bookfile:b"});
  EXPECT_EQ(db.blob_state("bookfile:a"), "synced|-|1");
  EXPECT_EQ(db.blob_state("bookfile:b"), "pending|-|0");
  EXPECT_EQ(db.keys(list_unverified_blobs(db.conn, -1)), Strings{"cover:c"});  // the plugin asset does not take part
  // The two are cover:c and the plugin asset: this step goes by state alone and does not apply the
  // participation rule.
  EXPECT_EQ(assume_blobs_missing(db.conn), 2);  // but it is moved
  EXPECT_EQ(db.blob_state("pluginasset:x"), "pending|-|0");
}

TEST(BlobOutbox, AFailedBlobGoesBehindStampsTakenBeforeTheClockWentBack) {
  Bookkeeping db;
  for (const char* key : {"misc:a", "misc:b", "misc:c", "misc:d"}) db.blob(key);
  // Stamped before the clock went back, so ahead of it as it now reads.
  db.exec("UPDATE blob_sync_state SET updated_at = '2999-01-01T10:00:00.000Z' WHERE blob_key IN ('misc:a', 'misc:c')");
  db.exec("UPDATE blob_sync_state SET updated_at = '2999-01-01T11:00:00.000Z' WHERE blob_key = 'misc:b'");
  // A later stamp than any in the outbox, on a synced row. If it were counted, the failures below
  // would be stamped after June.
  db.exec("UPDATE blob_sync_state SET push_state = 'synced', updated_at = '2999-06-01T00:00:00.000Z' "
          "WHERE blob_key = 'misc:d'");
  const auto stamp = [&](const std::string& key) {
    return db.one("SELECT updated_at FROM blob_sync_state WHERE blob_key = '" + key + "'");
  };

  // The newest outbox stamp is that of misc:b, 11:00:00.000, so the failed keys get one
  // millisecond more. With the plain clock reading they would sort before misc:b and a short page
  // would offer them again and again.
  set_blob_push_states(db.conn, Strings{"misc:a", "misc:c"}, kBlobFailed, "503");
  // Every key of the call takes one stamp, after the newest outbox stamp; the synced row is no outbox entry.
  EXPECT_EQ(stamp("misc:a"), "2999-01-01T11:00:00.001Z");
  EXPECT_EQ(stamp("misc:c"), "2999-01-01T11:00:00.001Z");
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, 1)), Strings{"misc:b"});
  set_blob_push_states(db.conn, Strings{"misc:b"}, kBlobFailed, "503");
  // The newest outbox stamp is now the .001 of misc:a and misc:c, so this failure lands on .002.
  EXPECT_EQ(stamp("misc:b"), "2999-01-01T11:00:00.002Z");
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, -1)), (Strings{"misc:a", "misc:c", "misc:b"}));

  // The other outcomes take the clock as it reads.
  set_blob_push_states(db.conn, Strings{"misc:b"}, kBlobPending, std::nullopt);
  // Stamps compare as text, so any year before 2999 sorts lower. The low stamp also puts misc:b at
  // the head of the outbox.
  EXPECT_LT(stamp("misc:b"), "2999");
  EXPECT_EQ(db.keys(list_outbox_blobs(db.conn, 1)), Strings{"misc:b"});

  // Once no outbox stamp lies ahead, a failure takes the clock too.
  db.exec("UPDATE blob_sync_state SET updated_at = '2000-01-01T00:00:00.000Z' WHERE push_state <> 'synced'");
  set_blob_push_states(db.conn, Strings{"misc:a"}, kBlobFailed, "503");
  // One millisecond past the newest outbox stamp would be exactly .001; a greater value shows that
  // the clock was used.
  EXPECT_GT(stamp("misc:a"), "2000-01-01T00:00:00.001Z");
  EXPECT_LT(stamp("misc:a"), "2999");
  EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM blob_sync_state WHERE updated_at GLOB '") +
                     std::string(kTimeGlob) + "'"),
            4);
}

TEST(BookBacklog, RejectedThenFailedThenTheRestLargestFirst) {
  Bookkeeping db;
  // The title is the id with its first letter in upper case. file_size is 1 for every book, so the
  // sizes expected below can come only from the blobs.
  for (const char* id : {"small", "mid", "big", "done", "far"})
    db.exec(std::string("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
                        "VALUES ('") + id + "', upper(substr('" + id + "', 1, 1)) || substr('" + id +
            "', 2), 'a', 'epub', 'f', 1, 't', 't')");
  db.blob("bookfile:small", "application/epub+zip", 1);
  db.blob("bookfile:mid", "application/epub+zip", 5);
  db.blob("bookfile:big", "application/epub+zip", 9);
  db.blob("bookfile:done", "application/epub+zip", 2);
  db.blob("bookfile:far", "application/epub+zip", 4);
  // At 99 bytes it would lead the pending group if blobs without a book were listed.
  db.blob("bookfile:residue", "application/epub+zip", 99);  // no book row
  db.exec("UPDATE blob_objects SET storage_uri = NULL WHERE key = 'bookfile:far'");
  set_blob_push_states(db.conn, Strings{"bookfile:small"}, kBlobRejected, "sync/quota");
  set_blob_push_states(db.conn, Strings{"bookfile:mid"}, kBlobFailed, "e");
  set_blob_push_states(db.conn, Strings{"bookfile:done"}, kBlobSynced, std::nullopt);

  // State outranks size: small has 1 byte and still comes first because it was rejected. Size
  // orders the pending pair, 9 before 4. The synced book is absent, while far, which the outbox
  // would leave out, is listed with its last flag false.
  EXPECT_EQ(list_book_sync_backlog(db.conn),
            (std::vector<BookSyncBacklogRow>{{"small", "Small", 1, "rejected", "sync/quota", true},
                                             {"mid", "Mid", 5, "failed", "e", true},
                                             {"big", "Big", 9, "pending", std::nullopt, true},
                                             {"far", "Far", 4, "pending", std::nullopt, false}}));
}

}  // namespace
}  // namespace qm::sync::testing
