// The blob store over a real database in a temporary data directory: files, rows, push states, the
// path rules, reads, deletes and what survives a failure.
#include "blobs/blob_store.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "support/blob_test_support.h"
#include "blobs/blob_file_removals.h"
#include "blobs/blob_key.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_key_rule.h"
#include "blobs/inline_blob_move.h"
#include "blobs/file_sha256.h"
#include "support/case_folding_folder.h"
#include "support/failing_file_system.h"
#include "support/forwarding_file_system.h"
#include "support/sync_counting_vfs.h"
#include "support/temp_dir.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "db/schema.h"

namespace qm::blobs {
namespace {

using testing::BlobDatabase;
using testing::bytes_of;
using testing::Bytes;
using testing::kHelloSha;
using testing_support::error_of;

constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Each byte is the digit of its own offset, so the expected text of a range read shows which
// offsets were read.
const Bytes kTen = bytes_of("0123456789");

std::string file_content(const std::filesystem::path& p) { return read_file(p); }

// A memory file holding `bytes`, its offset at their end.
UniqueFd memory_file_of(std::span<const std::uint8_t> bytes) {
  // ADD_FAILURE marks the test failed but lets it go on: the ASSERT macros return without a value
  // and cannot be used in a function that returns a descriptor.
  UniqueFd fd(::memfd_create("blob store test", MFD_CLOEXEC));
  if (fd.get() < 0 || write_all(fd.get(), bytes)) ADD_FAILURE() << "no memory file";
  return fd;
}

// Sorted because a directory iterator promises no order. Tests compare the whole list, so a
// leftover staging file shows as an extra name. The folder has to exist, or the iterator throws.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the connection as a parameter for the test that opens its own database outside the
// fixture.
std::optional<std::string> blob_row_deleted_at(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_statement(conn, "SELECT deleted_at FROM blob_objects WHERE key = ?1");
  return db::query_row(st, {key}, [](const db::Row& r) { return r.optional_text(0); });
}

class BlobStore : public BlobDatabase {
 protected:
  // Leaving out the type is not the same as giving an empty one: std::nullopt keeps the type an
  // existing row has, while "" replaces it.
  BlobDigest store(std::string_view key, const Bytes& bytes, std::optional<std::string_view> mime = std::nullopt) {
    return store_blob_bytes(conn(), data_dir(), key, mime, bytes);
  }
};

TEST_F(BlobStore, StoreCreatesTheFileAndItsRows) {
  const BlobDigest digest = store("cover:ab-12", bytes_of("hello"), "image/png");
  EXPECT_EQ(digest, (BlobDigest{std::string(kHelloSha), 5}));
  // The colon becomes %3A while letters, digits and the hyphen stay as they are. The staging name
  // is this encoded name with .tmp added, which is why the next check looks for it.
  EXPECT_EQ(file_content(blob_path("cover%3Aab-12")), "hello");
  EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3Aab-12.tmp")));

  const auto row = blob_row("cover:ab-12");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "cover_image");
  EXPECT_EQ(row->mime_type, "image/png");
  EXPECT_EQ(row->byte_size, 5);
  EXPECT_EQ(row->sha256, kHelloSha);
  EXPECT_EQ(row->storage_uri, "blobs/cover%3Aab-12");
  EXPECT_EQ(row->sync_required, 1);
  // 24 characters is the length of a UTC time with milliseconds, such as 2020-01-01T00:00:00.000Z.
  EXPECT_EQ(row->created_at.size(), 24u);
  EXPECT_EQ(row->deleted_at, std::nullopt);

  const auto push = push_row("cover:ab-12");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->push_state, "pending");
  EXPECT_EQ(push->pushed_at, std::nullopt);
  EXPECT_EQ(push->last_error, std::nullopt);
}

TEST_F(BlobStore, KeysWithAwkwardBytesStayOneFileInTheBlobFolder) {
  // The slash and backslash are encoded, so no subfolder comes about. The two UTF-8 bytes of the
  // accented letter are encoded one by one as %C3%A9, and the percent sign itself becomes %25, so
  // a key holding a literal %2F cannot share a file with a key holding a slash.
  store("a/b\\c d\xC3\xA9~%", bytes_of("x"));
  EXPECT_EQ(file_content(blob_path("a%2Fb%5Cc%20d%C3%A9%7E%25")), "x");
  EXPECT_EQ(blob_row("a/b\\c d\xC3\xA9~%")->storage_uri, "blobs/a%2Fb%5Cc%20d%C3%A9%7E%25");
}

TEST_F(BlobStore, EmptyBlob) {
  EXPECT_EQ(store("bookfile:e", {}), (BlobDigest{std::string(kEmptySha), 0}));
  // An empty blob still gets a file: a live row without one would read as a blob whose file has
  // gone.
  EXPECT_EQ(std::filesystem::file_size(blob_path("bookfile%3Ae")), 0u);
}

TEST_F(BlobStore, KeysNamingTheFolderOrAStagingFileAreRefused) {
  // The first three would name the blob folder itself or its parent. A key ending in .tmp would
  // take the staging name of another key: x.tmp is where the bytes of key x are staged.
  for (std::string_view key : {"", ".", "..", "x.tmp", "cover:1.tmp"}) {
    EXPECT_EQ(error_of([&] { store(key, bytes_of("x")); }),
              CommandError("internal", "Invalid managed blob path for " + std::string(key)))
        << key;
    // Registration writes a row and no file, so it has to refuse the same keys by itself;
    // otherwise a row could point at a name that the store would not write.
    EXPECT_EQ(error_of([&] { register_blob_object(conn(), key, std::nullopt, 1, kHelloSha, percent_encode_blob_key(key)); }),
              CommandError("internal", "Invalid managed blob path for " + std::string(key)))
        << key;
    EXPECT_FALSE(blob_row(key)) << key;
  }
  // Not even the folder was created, which shows that the key is checked before the disk is
  // touched.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "blobs"));
}

// The writers of blob bytes, each storing `bytes` under `key` as a page's call would.
using BlobWriter = std::function<void(sql::Connection&, const std::filesystem::path&, std::string_view, const Bytes&)>;
// The tests on letter case, unstorable names, claims and case-folding folders run through this
// table, so a writer added here is held to the same refusals.
const std::vector<std::pair<std::string_view, BlobWriter>> kBlobWriters = {
    {"whole bytes",
     [](sql::Connection& c, const std::filesystem::path& d, std::string_view key, const Bytes& bytes) {
       store_blob_bytes(c, d, key, std::nullopt, bytes);
     }},
    {"hashed pieces",
     [](sql::Connection& c, const std::filesystem::path& d, std::string_view key, const Bytes& bytes) {
       const std::span<const std::uint8_t> one[] = {bytes};
       // This writer and the next one register the digest they are handed, so the caller has to
       // compute it from the very bytes it passes.
       store_hashed_blob_pieces(c, d, key, std::nullopt, one, hex_lower(sha256(bytes)));
     }},
    {"hashed file",
     [](sql::Connection& c, const std::filesystem::path& d, std::string_view key, const Bytes& bytes) {
       // The descriptor has to stay open until the store returns; it closes when the lambda ends.
       const UniqueFd source = memory_file_of(bytes);
       store_hashed_blob_file(c, d, key, std::nullopt, source.get(), bytes.size(), hex_lower(sha256(bytes)));
     }},
};

// A stored key and the key written next: refused when their file names differ only in the case of
// ASCII letters and the stored one is live with a local file; written otherwise.
TEST_F(BlobStore, AKeyWhoseFileNameDiffersOnlyInLetterCaseFromALiveKeysIsRefusedBeforeAnythingIsWritten) {
  enum class Then { kept, deleted, without_file };
  struct Case {
    std::string_view rule;
    std::string_view stored;  // stored first, then left as `then` says
    Then then;
    std::string_view key;  // then written
    bool refused;
  };
  // The comparison is between encoded file names. font:Serif and font:serif give font%3ASerif and
  // font%3Aserif, which differ in case alone. The two accented keys give font%3A%C3%89 and
  // font%3A%C3%A9, which differ in a digit and a letter. font:a% gives font%3Aa%25, while
  // font:a%25 gives font%3Aa%2525.
  const std::vector<Case> cases = {
      {"one letter in other case", "font:Serif", Then::kept, "font:serif", true},
      {"every letter in other case, the prefix's too", "font:Serif", Then::kept, "FONT:sERIF", true},
      {"the same key again replaces its blob", "font:Serif", Then::kept, "font:Serif", false},
      {"a deleted key counts for nothing", "font:Serif", Then::deleted, "font:serif", false},
      {"a row without a local file, as a peer's event inserts it, counts for nothing", "cover:Remote",
       Then::without_file, "cover:remote", false},
      {"letters beyond ASCII are encoded bytes, never folded", "font:\xC3\x89", Then::kept, "font:\xC3\xA9", false},
      {"an encoded byte is no letter", "font:a%", Then::kept, "font:a%25", false},
  };
  for (const auto& [writer, write] : kBlobWriters) {
    for (const Case& c : cases) {
      const std::string what = std::string(writer) + ": " + std::string(c.rule);
      // The cases use the same few keys again for each writer, so rows and files both have to go;
      // a live twin left by an earlier case would refuse a write that should pass.
      exec("DELETE FROM blob_objects");
      std::filesystem::remove_all(data_dir() / "blobs");
      store(c.stored, bytes_of("first bytes"), "font/otf");
      if (c.then == Then::deleted) delete_blob_object(conn(), data_dir(), c.stored);
      // Only the row loses its location; the file stays on disk. The rule goes by the row, so the
      // twin may still be written.
      if (c.then == Then::without_file) exec("UPDATE blob_objects SET storage_uri = NULL");
      // Read after the row was put in its state, so that it can be compared with the row left by a
      // refused write.
      const std::optional<testing::BlobRow> before = blob_row(c.stored);
      if (!c.refused) {
        write(conn(), data_dir(), c.key, bytes_of("second"));
        EXPECT_EQ(file_content(blob_path(percent_encode_blob_key(c.key))), "second") << what;
        EXPECT_EQ(blob_row(c.key)->deleted_at, std::nullopt) << what;
        continue;
      }
      EXPECT_EQ(error_of([&] { write(conn(), data_dir(), c.key, bytes_of("second")); }),
                CommandError("internal", "Blob key " + std::string(c.key) +
                                             " differs only in letter case from stored blob key " +
                                             std::string(c.stored)))
          << what;
      EXPECT_FALSE(blob_row(c.key)) << what;
      // The exact list rules out both a file under the refused name and a staging file left
      // behind.
      EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{percent_encode_blob_key(c.stored)}) << what;
      EXPECT_EQ(file_content(blob_path(percent_encode_blob_key(c.stored))), "first bytes") << what;
      EXPECT_EQ(blob_row(c.stored)->sha256, before->sha256) << what;
      EXPECT_EQ(blob_row(c.stored)->byte_size, before->byte_size) << what;
    }
  }
}

// Keys whose file the backup archive would refuse as a member, or whose file name the file system could
// not hold beside its staging name ("misc:" is 7 bytes of file name, each "a" one), and the refusal.
const std::vector<std::pair<std::string, std::string>> kUnstorableKeys = {
    {"misc:note.", "Blob key misc:note. is refused: its file blobs/misc%3Anote. is a non-portable archive member path"},
    {"misc:.", "Blob key misc:. is refused: its file blobs/misc%3A. is a non-portable archive member path"},
    {"misc:draft.", "Blob key misc:draft. is refused: its file blobs/misc%3Adraft. is a non-portable archive member path"},
    {"CON", "Blob key CON is refused: its file blobs/CON is a non-portable archive member path"},
    {"aux.txt", "Blob key aux.txt is refused: its file blobs/aux.txt is a non-portable archive member path"},
    {"Lpt9.log", "Blob key Lpt9.log is refused: its file blobs/Lpt9.log is a non-portable archive member path"},
    {"misc:" + std::string(245, 'a'),
     "Blob key misc:" + std::string(245, 'a') +
         " is refused: its file name of 252 bytes is longer than the 251 bytes a blob file name may have"},
    {"misc:" + std::string(298, 'a'),
     "Blob key misc:" + std::string(298, 'a') +
         " is refused: its file name of 305 bytes is longer than the 251 bytes a blob file name may have"},
};

// Every writer refuses such a key before it writes anything; a file name of 251 bytes, and names that
// only look like the refused ones, are stored.
TEST_F(BlobStore, AKeyWhoseFileTheArchiveOrTheFileSystemRefusesIsRefusedBeforeAnythingIsWritten) {
  std::vector<std::pair<std::string_view, BlobWriter>> writers(kBlobWriters.begin(), kBlobWriters.end());
  // The copy of a picked book takes no connection and writes no row, so it is not in the shared
  // table; it still has to refuse the same names, and before its staging file exists.
  writers.emplace_back("book file copy",
                       [](sql::Connection&, const std::filesystem::path& d, std::string_view key, const Bytes& bytes) {
                         const UniqueFd source = memory_file_of(bytes);
                         install_book_file_copy(stage_book_file_copy(d, key, source.get(), "picked.epub"), {});
                       });
  for (const auto& [writer, write] : writers) {
    for (const auto& [key, refusal] : kUnstorableKeys) {
      EXPECT_EQ(error_of([&] { write(conn(), data_dir(), key, bytes_of("bytes")); }), CommandError("internal", refusal))
          << writer << ": " << key;
      EXPECT_FALSE(blob_row(key)) << writer << ": " << key;
      // A refused writer may or may not have created the folder itself; either is accepted as long
      // as no name is in it.
      EXPECT_TRUE(!std::filesystem::exists(data_dir() / "blobs") || names_in(data_dir() / "blobs").empty())
          << writer << ": " << key;
    }
    // These are the near misses. 7 bytes for "misc%3A" and 244 letters make 251, which with the 4
    // bytes of .tmp comes to 255, the usual Linux limit for a file name. CONSOLE merely begins
    // like a device name, and the dots here are not the last character.
    for (const std::string& key : {"misc:" + std::string(244, 'a'), std::string("misc:note.txt"), std::string("CONSOLE"),
                                  std::string("misc:a.b c")}) {
      write(conn(), data_dir(), key, bytes_of("kept"));
      EXPECT_EQ(file_content(blob_path(percent_encode_blob_key(key))), "kept") << writer << ": " << key;
    }
    // The next writer's refusals need an empty folder again, and the names kept by this one would
    // fail that check.
    std::filesystem::remove_all(data_dir() / "blobs");
    exec("DELETE FROM blob_objects");
  }
}

// A store that writes its file without the connection claims the name first: while the claim lasts,
// every writer of a key one letter case apart is refused before it writes, and so is a second claim of
// such a key; so is every writer and claim of the very key, whose staging file is the claimer's. Once
// the claim ends (the copy failed, or its row was written) the name is free again.
TEST_F(BlobStore, AClaimedKeyRefusesItsCaseTwinsUntilTheClaimEnds) {
  // The two refusals differ: a case twin is told which claimed key stands in its way, while the
  // claimed key itself is simply reported as being stored.
  const CommandError twin(
      "internal", "Blob key font:serif differs only in letter case from blob key font:Serif, which is being stored");
  const CommandError same("internal", "Blob key font:Serif is being stored");
  for (const auto& [key, refused] : {std::pair{"font:serif", twin}, std::pair{"font:Serif", same}}) {
    {
      // The inner block sets the lifetime of the claim. It has to end before the store below,
      // which then shows that the name is free again.
      const BlobKeyClaim claim = claim_blob_key(conn(), "font:Serif");
      for (const auto& [writer, write] : kBlobWriters) {
        EXPECT_EQ(error_of([&] { write(conn(), data_dir(), key, bytes_of("second")); }), refused) << writer << ": " << key;
      }
      // The call has to throw, so there is no claim to keep; the cast to void says that dropping
      // the result is meant.
      EXPECT_EQ(error_of([&] { (void)claim_blob_key(conn(), key); }), refused) << key;
      EXPECT_FALSE(blob_row(key)) << key;
      // For the claimed key itself this also shows that taking a claim creates neither a row nor a
      // file.
      EXPECT_FALSE(std::filesystem::exists(blob_path(percent_encode_blob_key(key)))) << key;
    }
    store(key, bytes_of("second"));
    EXPECT_EQ(file_content(blob_path(percent_encode_blob_key(key))), "second") << key;
    exec("DELETE FROM blob_objects");
    std::filesystem::remove_all(data_dir() / "blobs");
  }
}

// The letter-case search finds the first live twin in key order, whichever letters differ, past rows
// that share a prefix in other cases, deleted twins and rows without a file.
TEST_F(BlobStore, TheLetterCaseSearchFindsTheFirstLiveTwinInKeyOrder) {
  // Rows as an earlier build could leave them, twins among them: the search reads rows, not files.
  for (const std::string_view key : {"font:sErif", "font:SERIF", "font:SeRif", "font:Serif2", "font:SERIAL", "fONT:x"}) {
    // The rows go in by SQL because a store would refuse the second twin.
    exec("INSERT INTO blob_objects (key, kind, storage_uri, created_at) VALUES ('" + std::string(key) +
         "', 'unknown', 'blobs/" + percent_encode_blob_key(key) + "', '2024-01-01T00:00:00.000Z')");
  }
  delete_blob_object(conn(), data_dir(), "font:SeRif");
  // Upper case sorts before lower case in byte order, so the spellings rank SERIF, SeRif, sErif.
  // SERIF is live and comes first.
  EXPECT_EQ(query_blob_key_case_twin(conn(), "font:serif"), "font:SERIF");
  EXPECT_EQ(query_blob_key_case_twin(conn(), "FONT:SERIF"), "font:SERIF");
  // A key is not its own twin, so SERIF is passed over; SeRif is deleted, which leaves sErif.
  EXPECT_EQ(query_blob_key_case_twin(conn(), "font:SERIF"), "font:sErif");
  EXPECT_EQ(query_blob_key_case_twin(conn(), "Font:X"), "fONT:x");
  // With these two without a file and SeRif deleted, no live spelling is left. font:Serif2 merely
  // starts the same way and must not be taken for a twin.
  exec("UPDATE blob_objects SET storage_uri = NULL WHERE key IN ('font:SERIF', 'font:sErif')");
  EXPECT_EQ(query_blob_key_case_twin(conn(), "font:serif"), std::nullopt);
  // font:seria is one letter short of font:SERIAL, so a match on the prefix alone would show here.
  EXPECT_EQ(query_blob_key_case_twin(conn(), "font:seria"), std::nullopt);
  EXPECT_EQ(query_blob_key_case_twin(conn(), "font:serial"), "font:SERIAL");
  // An empty key and, below, a key without letters have no other spelling, so there is nothing to
  // find.
  EXPECT_EQ(query_blob_key_case_twin(conn(), ""), std::nullopt);
  EXPECT_EQ(query_blob_key_case_twin(conn(), "12:34"), std::nullopt);
}

// Against the scan it replaces, on crowded key sets: short keys of letters in both cases, bytes that
// sort between and around the two cases and a byte above ASCII, some of them deleted or without a file.
// Every key of the same shapes asked for gets the scan's answer, the first live twin in key order.
TEST_F(BlobStore, TheLetterCaseSearchAnswersAsAScanOfEveryRowWould) {
  // In ASCII the bracket follows Z directly, the backquote comes directly before a, and the brace
  // follows z directly. A range bound that is off by one byte would therefore take in a wrong key
  // or miss a right one.
  static constexpr std::string_view kBytes = "aAbBzZ-[`{0\xC3";
  // The fixed seed gives the same keys on each run, so the round and key printed by a failure can
  // be reproduced.
  std::mt19937 gen(11);
  const auto random_key = [&] {
    // One to four bytes from a set of twelve: short enough that twins and shared prefixes turn up
    // often.
    std::string key(1 + gen() % 4, ' ');
    for (char& c : key) c = kBytes[gen() % kBytes.size()];
    return key;
  };
  for (int round = 0; round < 20; ++round) {
    exec("DELETE FROM blob_objects");
    // Random short keys repeat, so OR IGNORE keeps the first row of a key and its state instead of
    // failing on the second.
    auto insert = db::prepare_statement(
        conn(), "INSERT OR IGNORE INTO blob_objects (key, kind, storage_uri, deleted_at, created_at) "
                "VALUES (?1, 'unknown', ?2, ?3, '2024-01-01T00:00:00.000Z')");
    for (int i = 0; i < 150; ++i) {
      const std::string key = random_key();
      // About half of the rows end up live; the others must be skipped by the search without
      // ending it early.
      const unsigned state = gen() % 4;  // 0: deleted, 1: without a file, else live
      db::execute(insert, {key, state == 1 ? std::optional<std::string>() : std::optional<std::string>("blobs/x"),
                           state == 0 ? std::optional<std::string>("2024-01-02T00:00:00.000Z") : std::nullopt});
    }
    // SQLite's NOCASE folds just the 26 ASCII letters, which is the rule the search has to follow,
    // and the second condition leaves out the key itself. The scan is slow but plain, so it serves
    // as the reference.
    auto scan = db::prepare_statement(
        conn(),
        "SELECT key FROM blob_objects WHERE key = ?1 COLLATE NOCASE AND key <> ?1 "
        "AND deleted_at IS NULL AND storage_uri IS NOT NULL ORDER BY key LIMIT 1");
    for (int i = 0; i < 300; ++i) {
      const std::string key = random_key();
      EXPECT_EQ(query_blob_key_case_twin(conn(), key),
                db::query_row_optional(scan, {key}, [](const db::Row& r) { return std::string(r.statement().column_text(0)); }))
          << "round " << round << ", key " << key;
    }
  }
}

// Where the blob folder folds case, the second name would open the first one's file: the refusal keeps
// the first key's bytes, and deleting the refused key leaves the first one's file in place.
TEST_F(BlobStore, OnAFileSystemThatFoldsCaseATwinKeyReplacesNothing) {
  // Declared before the folding folder set up inside it, so it is destroyed after it.
  testing_support::TempDir work;
  testing_support::CaseFoldingFolder fold(work.path());
  // Not every machine can provide a folder that folds case; the test is skipped there with the
  // reason, not failed.
  if (!fold.ready()) GTEST_SKIP() << fold.reason();
  // The folding folder has to be in place before the first store, or the files would go into an
  // ordinary folder and the test would prove nothing.
  ASSERT_TRUE(fold.mount_at(data_dir() / "blobs")) << fold.kind();
  store("font:Serif", bytes_of("first bytes"));
  for (const auto& [writer, write] : kBlobWriters) {
    EXPECT_EQ(error_of([&] { write(conn(), data_dir(), "font:serif", bytes_of("second")); }).message,
              "Blob key font:serif differs only in letter case from stored blob key font:Serif")
        << writer << " on " << fold.kind();
  }
  // The refused key has no row, so this delete has nothing to mark. In this folder its file name
  // would reach the file of font:Serif, which the checks below find untouched.
  delete_blob_object(conn(), data_dir(), "font:serif");
  EXPECT_EQ(read_blob_bytes(conn(), data_dir(), "font:Serif"), bytes_of("first bytes")) << fold.kind();
  // Resolving is asked as well as reading because a lost file reads as empty bytes, while here it
  // gives no result at all.
  const std::optional<ResolvedBlob> first = resolve_blob_file(conn(), data_dir(), "font:Serif");
  ASSERT_TRUE(first) << "the first key lost its file on " << fold.kind();
  EXPECT_EQ(first->sha256, hex_lower(sha256(bytes_of("first bytes"))));
  EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"font%3ASerif"}) << fold.kind();
}

// Where the blob folder folds case, a deleted key's file name reaches the file of its twin stored after
// the delete: neither the delete's own removal, which waits for its commit to reach the disk, nor the
// sweep of a later start (its delete's file left behind, the twin holding the same bytes) takes it.
TEST_F(BlobStore, OnAFileSystemThatFoldsCaseADeletedKeysRemovalLeavesItsLiveTwinsFile) {
  testing_support::TempDir work;
  testing_support::CaseFoldingFolder fold(work.path());
  if (!fold.ready()) GTEST_SKIP() << fold.reason();
  ASSERT_TRUE(fold.mount_at(data_dir() / "blobs")) << fold.kind();
  // Each case has its own pair of names, since the twin of the first case is still live when the
  // second one runs.
  const struct {
    const char* rule;
    const char* deleted;
    const char* twin;
    bool swept;
  } cases[] = {
      {"the removal once the delete is on disk", "font:Serif", "font:serif", false},
      {"the sweep of a later start", "font:Mono", "font:mono", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + fold.kind());
    store(c.deleted, bytes_of("same bytes"));
    if (c.swept) {
      // The run ends before the removal: its file system is gone by the time the delete reaches the disk.
      testing_support::ForwardingFileSystem gone;
      delete_blob_object(conn(), data_dir(), c.deleted, gone);
    } else {
      delete_blob_object(conn(), data_dir(), c.deleted);
    }
    // The deleted row no longer blocks its twin, so this store is accepted. In this folder both
    // keys now lead to one file, and the same bytes mean that its content cannot tell whose it is.
    store(c.twin, bytes_of("same bytes"));
    // In the first case the waiting removal comes due here and has to notice the live twin. In the
    // second its file system is gone, so the file is left to the sweep below.
    ASSERT_TRUE(database_log_on_disk(conn()));
    if (c.swept) {
      // A delete's mark later than the twin's file, as a clock set back would leave it: only the twin
      // tells the file apart.
      exec("UPDATE blob_objects SET deleted_at = '2999-01-01T00:00:00.000Z' WHERE key = '" + std::string(c.deleted) +
           "'");
      // Zero files removed: the file the deleted key's name leads to belongs to the live twin.
      EXPECT_EQ(remove_unregistered_blob_files(conn(), data_dir()), 0u);
    }
    EXPECT_EQ(read_blob_bytes(conn(), data_dir(), c.twin), bytes_of("same bytes"));
    EXPECT_TRUE(resolve_blob_file(conn(), data_dir(), c.twin)) << "the twin lost its file";
  }
}

// Where the folder keeps letter case apart, the twin's file is another file, and the deleted key's own
// goes as ever.
TEST_F(BlobStore, WhereCaseIsKeptApartADeletedKeysFileGoesBesideItsLiveTwin) {
  store("font:Bold", bytes_of("same bytes"));
  delete_blob_object(conn(), data_dir(), "font:Bold");
  store("font:bold", bytes_of("same bytes"));
  // This is when the waiting removal runs, with the live twin already stored beside it.
  ASSERT_TRUE(database_log_on_disk(conn()));
  EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"font%3Abold"});
}

TEST_F(BlobStore, PushStateOfARepeatedStore) {
  struct Case {
    std::string_view rule;
    std::optional<std::string_view> prior_state;  // nullopt: no sync row before the second store
    bool same_bytes;
    std::string_view expected;
    bool pushed_at_kept;
  };
  const Case cases[] = {
      {"same bytes keep a confirmed upload", "synced", true, "synced", true},
      {"same bytes after pending are unverified", "pending", true, "unverified", false},
      {"same bytes after failed are unverified", "failed", true, "unverified", false},
      {"same bytes after rejected are unverified", "rejected", true, "unverified", false},
      {"same bytes without a sync row are unverified", std::nullopt, true, "unverified", false},
      {"different bytes are pending even when synced", "synced", false, "pending", false},
      {"different bytes after failed are pending", "failed", false, "pending", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a key of its own, bookfile:0, bookfile:1 and so on, so no push row carries
    // over from one case to the next.
    const std::string key = "bookfile:" + std::to_string(n++);
    store(key, bytes_of("hello"));
    // The first store has made a push row itself. It is dropped so that the case can start without
    // one or with planted values.
    auto st = db::prepare_statement(conn(), "DELETE FROM blob_sync_state WHERE blob_key = ?1");
    db::execute(st, {key});
    if (c.prior_state) {
      auto ins = db::prepare_statement(
          conn(),
          "INSERT INTO blob_sync_state (blob_key, push_state, pushed_at, remote_uri, last_error, updated_at) "
          "VALUES (?1, ?2, '2020-01-01T00:00:00.000Z', 'remote://x', 'oops', '2020-01-01T00:00:00.000Z')");
      // The planted times, address and error are values the store would not write itself, so the
      // checks below can tell a kept column from a rewritten one.
      db::execute(ins, {key, *c.prior_state});
    }
    store(key, c.same_bytes ? bytes_of("hello") : bytes_of("world"));
    const auto push = push_row(key);
    ASSERT_TRUE(push) << c.rule;
    EXPECT_EQ(push->push_state, c.expected) << c.rule;
    // The upload time stays when a confirmed upload is stored again with the same bytes, and is
    // cleared in the other cases. Synced plus "hello" again keeps 2020-01-01; synced plus "world"
    // becomes pending with no time.
    EXPECT_EQ(push->pushed_at, c.pushed_at_kept ? std::optional<std::string>("2020-01-01T00:00:00.000Z") : std::nullopt)
        << c.rule;
    EXPECT_EQ(push->last_error, std::nullopt) << c.rule;
    // The remote address outlives the change of state, even for new bytes; it is empty just where
    // there was no push row to keep it from.
    EXPECT_EQ(push->remote_uri, c.prior_state ? std::optional<std::string>("remote://x") : std::nullopt) << c.rule;
    EXPECT_NE(push->updated_at, "2020-01-01T00:00:00.000Z") << c.rule;
  }
}

TEST_F(BlobStore, APreviousRowWithoutADigestCountsAsChangedContent) {
  store("cover:n", bytes_of("hello"));
  // With no digest on record the equal bytes cannot be recognised as equal, so the synced state is
  // not kept and the blob has to be pushed again.
  exec("UPDATE blob_objects SET sha256 = NULL WHERE key = 'cover:n'");
  exec("UPDATE blob_sync_state SET push_state = 'synced', pushed_at = '2020-01-01T00:00:00.000Z' WHERE blob_key = 'cover:n'");
  store("cover:n", bytes_of("hello"));
  EXPECT_EQ(push_row("cover:n")->push_state, "pending");
  EXPECT_EQ(push_row("cover:n")->pushed_at, std::nullopt);
}

TEST_F(BlobStore, StoringUnderADeletedKeyRevivesTheRow) {
  store("cover:r", bytes_of("hello"), "image/png");
  // A creation time in the past makes it visible whether reviving the key keeps the old time or
  // sets a new one.
  exec("UPDATE blob_objects SET created_at = '2020-01-01T00:00:00.000Z' WHERE key = 'cover:r'");
  exec("UPDATE blob_sync_state SET push_state = 'synced' WHERE blob_key = 'cover:r'");
  delete_blob_object(conn(), data_dir(), "cover:r");
  EXPECT_FALSE(push_row("cover:r"));

  // The same bytes as before the delete, and no type given. Had the deleted row counted as
  // previous content, the state below would not be pending; the type is still taken over from that
  // row.
  store("cover:r", bytes_of("hello"));
  const auto row = blob_row("cover:r");
  EXPECT_EQ(row->deleted_at, std::nullopt);
  EXPECT_EQ(row->storage_uri, "blobs/cover%3Ar");
  EXPECT_EQ(row->created_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(row->mime_type, "image/png");
  EXPECT_EQ(push_row("cover:r")->push_state, "pending");  // a deleted row is no previous content
}

TEST_F(BlobStore, MimeTypeIsKeptWhenNoneIsGiven) {
  store("cover:m", bytes_of("a"), "image/png");
  store("cover:m", bytes_of("b"));
  EXPECT_EQ(blob_row("cover:m")->mime_type, "image/png");
  // An empty type is a given type, so it replaces the recorded one where std::nullopt keeps it.
  store("cover:m", bytes_of("c"), "");
  EXPECT_EQ(blob_row("cover:m")->mime_type, "");
}

TEST_F(BlobStore, KindsThatDoNotSyncNeverTouchThePushTable) {
  store("font:serif", bytes_of("a"));
  EXPECT_EQ(blob_row("font:serif")->sync_required, 0);
  EXPECT_EQ(blob_row("font:serif")->kind, "font_face");
  EXPECT_FALSE(push_row("font:serif"));

  // The store makes no push row for a font, so one is planted by hand to see whether the next
  // store leaves it as it is.
  exec("INSERT INTO blob_sync_state (blob_key, push_state, last_error, updated_at) "
       "VALUES ('font:serif', 'failed', 'e', '2020-01-01T00:00:00.000Z')");
  store("font:serif", bytes_of("b"));
  const auto push = push_row("font:serif");
  EXPECT_EQ(push->push_state, "failed");
  EXPECT_EQ(push->last_error, "e");
  EXPECT_EQ(push->updated_at, "2020-01-01T00:00:00.000Z");
}

TEST_F(BlobStore, RegisterRecordsAFileThatIsAlreadyInPlace) {
  std::filesystem::create_directories(data_dir() / "blobs");
  write_file_atomic(blob_path("snapshot%3A1"), std::string_view("hello"));
  // Registration gets no data folder, so it cannot look for the file: the caller has to put it in
  // place first and vouch for its size, digest and already encoded name.
  EXPECT_EQ(register_blob_object(conn(), "snapshot:1", "application/json", 5, kHelloSha, "snapshot%3A1"),
            (BlobDigest{std::string(kHelloSha), 5}));
  const auto row = blob_row("snapshot:1");
  EXPECT_EQ(row->kind, "checkpoint");
  EXPECT_EQ(row->storage_uri, "blobs/snapshot%3A1");
  EXPECT_FALSE(push_row("snapshot:1"));
  // Resolving finds the file through the location the registration recorded, which ties the given
  // name to the real file.
  EXPECT_EQ(resolve_blob_file(conn(), data_dir(), "snapshot:1")->byte_size, 5u);
}

TEST_F(BlobStore, RangeReadsAtTheEdges) {
  store("cover:ten", kTen);
  struct Case {
    std::uint64_t offset, length;
    std::string_view expected;
  };
  // A range is cut to what is left. {8, 100} gives the last two bytes, and an offset at or past
  // the end gives nothing and is no error. With {2, UINT64_MAX} the sum of offset and length wraps
  // round to 1, so getting eight bytes back shows that the end is not worked out that way.
  const Case cases[] = {
      {0, 10, "0123456789"}, {4, 3, "456"}, {8, 100, "89"}, {9, 1, "9"},  {10, 1, ""}, {10, 0, ""},
      {50, 5, ""},           {0, 0, ""},    {3, 0, ""},     {2, UINT64_MAX, "23456789"}, {UINT64_MAX, UINT64_MAX, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_blob_range(conn(), data_dir(), "cover:ten", c.offset, c.length), bytes_of(c.expected))
        << c.offset << "+" << c.length;
  EXPECT_EQ(read_blob_bytes(conn(), data_dir(), "cover:ten"), kTen);
  // A key that has no row reads as empty, so a caller cannot tell it from an empty blob by the
  // bytes alone.
  EXPECT_EQ(read_blob_range(conn(), data_dir(), "cover:never", 0, 5), Bytes{});
  EXPECT_EQ(read_blob_bytes(conn(), data_dir(), "cover:never"), Bytes{});
}

TEST_F(BlobStore, ALiveRowWhoseFileHasGone) {
  store("cover:gone", kTen);
  const auto before = blob_row("cover:gone");
  // A missing file is answered like a missing blob, with empty results and no error, unlike a link
  // or a folder found under the name.
  std::filesystem::remove(blob_path("cover%3Agone"));
  EXPECT_FALSE(resolve_blob_file(conn(), data_dir(), "cover:gone"));
  EXPECT_EQ(read_blob_bytes(conn(), data_dir(), "cover:gone"), Bytes{});
  EXPECT_EQ(read_blob_range(conn(), data_dir(), "cover:gone", 0, 4), Bytes{});
  // Looking for a file that has gone changes nothing: the row keeps its location and stays live.
  const auto after = blob_row("cover:gone");
  EXPECT_EQ(after->storage_uri, before->storage_uri);
  EXPECT_EQ(after->deleted_at, std::nullopt);
}

TEST_F(BlobStore, StoredLocationsOutsideTheBlobFolderAreRefused) {
  store("cover:p", kTen);
  const CommandError refused("internal", "Invalid managed blob path for cover:p");
  // The length is given by hand because the text holds a NUL: 15 bytes of a good location, the NUL
  // and an x. Cut at the NUL, as a C string would be, it would look like the valid location.
  const std::string with_nul("blobs/cover%3Ap\0x", 17);
  for (std::string_view location : {std::string_view("/x"), std::string_view("\\x"), std::string_view("C:x"),
                                    std::string_view("blobs/../x"), std::string_view("blobs\\..\\x"),
                                    std::string_view(".."), std::string_view(""), std::string_view("."),
                                    std::string_view("./."), std::string_view("blobs"), std::string_view("./blobs/"),
                                    std::string_view(with_nul)}) {
    // Bound as a parameter, so that backslashes and the NUL reach the column as they are.
    auto st = db::prepare_statement(conn(), "UPDATE blob_objects SET storage_uri = ?1 WHERE key = 'cover:p'");
    db::execute(st, {location});
    EXPECT_EQ(error_of([&] { resolve_blob_file(conn(), data_dir(), "cover:p"); }), refused) << location;
    EXPECT_EQ(error_of([&] { read_blob_bytes(conn(), data_dir(), "cover:p"); }), refused) << location;
    EXPECT_EQ(error_of([&] { read_blob_range(conn(), data_dir(), "cover:p", 0, 1); }), refused) << location;
    // The delete has to refuse too: it would otherwise remove whatever file the location leads to.
    EXPECT_EQ(error_of([&] { delete_blob_object(conn(), data_dir(), "cover:p"); }), refused) << location;
    EXPECT_EQ(blob_row("cover:p")->deleted_at, std::nullopt) << location;  // refused before any change
  }
  // A leading "./" and a backslash as separator are other spellings of a place inside the blob
  // folder, and they are still read.
  exec("UPDATE blob_objects SET storage_uri = './blobs/cover%3Ap' WHERE key = 'cover:p'");
  EXPECT_EQ(read_blob_bytes(conn(), data_dir(), "cover:p"), kTen);
  exec("UPDATE blob_objects SET storage_uri = 'blobs\\cover%3Ap' WHERE key = 'cover:p'");
  EXPECT_EQ(read_blob_bytes(conn(), data_dir(), "cover:p"), kTen);
}

TEST_F(BlobStore, AMissingDigestIsComputedOnceAndStored) {
  store("cover:d", bytes_of("hello"), "image/png");
  // An empty text counts as a missing digest just as NULL does.
  for (std::string_view missing : {"NULL", "''"}) {
    exec("UPDATE blob_objects SET sha256 = " + std::string(missing) + " WHERE key = 'cover:d'");
    const auto resolved = resolve_blob_file(conn(), data_dir(), "cover:d");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->sha256, kHelloSha);
    EXPECT_EQ(resolved->mime_type, "image/png");
    EXPECT_EQ(resolved->byte_size, 5u);
    EXPECT_EQ(resolved->path, blob_path("cover%3Ad"));
    // The computed digest has been written back to the row, so the next resolve need not hash the
    // file.
    EXPECT_EQ(blob_row("cover:d")->sha256, kHelloSha);
  }
  // Later resolves answer the stored value without reading the file.
  exec("UPDATE blob_objects SET sha256 = 'stored' WHERE key = 'cover:d'");
  EXPECT_EQ(resolve_blob_file(conn(), data_dir(), "cover:d")->sha256, "stored");
}

TEST_F(BlobStore, TheFileSizeIsTheFileSystemsNotTheColumns) {
  store("cover:s", kTen);
  // A wrong size in the column shows where the answer comes from: the ten bytes of the file win
  // over 999.
  exec("UPDATE blob_objects SET byte_size = 999 WHERE key = 'cover:s'");
  EXPECT_EQ(resolve_blob_file(conn(), data_dir(), "cover:s")->byte_size, 10u);
}

TEST_F(BlobStore, Delete) {
  // A key without a row succeeds and changes nothing.
  delete_blob_object(conn(), data_dir(), "cover:none");
  EXPECT_FALSE(blob_row("cover:none"));

  store("cover:x", kTen);
  delete_blob_object(conn(), data_dir(), "cover:x");
  // The file waits for the mark's commit to reach the disk, by a checkpoint of the log.
  EXPECT_TRUE(std::filesystem::exists(blob_path("cover%3Ax")));
  // The call puts the log on disk, and with it the delete's commit; the removal that waited for
  // this follows at once. Had the file gone earlier, a power cut could bring back a live row
  // without its file.
  EXPECT_TRUE(database_log_on_disk(conn()));
  EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3Ax")));
  auto row = blob_row("cover:x");
  ASSERT_TRUE(row);
  EXPECT_NE(row->deleted_at, std::nullopt);
  // The row stays as a record of the delete: it keeps the key and the time, but no longer names a
  // file, and its push row is gone.
  EXPECT_EQ(row->storage_uri, std::nullopt);
  EXPECT_FALSE(push_row("cover:x"));
  EXPECT_FALSE(resolve_blob_file(conn(), data_dir(), "cover:x"));

  // Deleting again sets a new time.
  exec("UPDATE blob_objects SET deleted_at = '2020-01-01T00:00:00.000Z' WHERE key = 'cover:x'");
  delete_blob_object(conn(), data_dir(), "cover:x");
  EXPECT_NE(blob_row("cover:x")->deleted_at, "2020-01-01T00:00:00.000Z");

  // A blob whose file is already gone is soft-deleted all the same.
  store("cover:y", kTen);
  std::filesystem::remove(blob_path("cover%3Ay"));
  delete_blob_object(conn(), data_dir(), "cover:y");
  EXPECT_NE(blob_row("cover:y")->deleted_at, std::nullopt);
}

TEST(BlobDelete, ForcesNoFlushAndItsFileGoesWithTheCheckpointSQLiteMakesAnyway) {
  // Declared first so that it is in place before the database is opened and outlives the
  // connection that goes through it.
  testing_support::SyncCountingVfs counting;
  testing_support::TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path() / "data");
  sql::Connection& conn = opened.connection;
  const std::filesystem::path data = opened.data_dir.path();
  // A checkpoint after 50 pages of log keeps the test short. The table is made here so that its
  // own commit does not fall into the part that is counted.
  conn.exec("PRAGMA wal_autocheckpoint = 50; CREATE TABLE filler (v BLOB)");
  store_blob_bytes(conn, data, "cover:k", std::nullopt, kTen);
  // Taken after the store, whose own flushes are no concern of the delete.
  const testing_support::DiskCounts before = testing_support::SyncCountingVfs::counts();
  delete_blob_object(conn, data, "cover:k");
  EXPECT_EQ((testing_support::SyncCountingVfs::counts() - before).syncs, 0u);
  EXPECT_TRUE(std::filesystem::exists(data / "blobs" / "cover%3Ak"));
  // Other commits grow the log until SQLite's own checkpoint takes it; the file goes with that one.
  for (int i = 0; i < 60 && std::filesystem::exists(data / "blobs" / "cover%3Ak"); ++i)
    conn.exec("INSERT INTO filler VALUES (randomblob(4000))");
  // Each insert commits at least one page to the log, so the 60 rounds are enough to pass the
  // limit of 50; the loop stops as soon as the file is gone.
  EXPECT_FALSE(std::filesystem::exists(data / "blobs" / "cover%3Ak"));
  EXPECT_NE(blob_row_deleted_at(conn, "cover:k"), std::nullopt);
}

// A waiting removal must look again at the moment it comes due, because the name may be in use by
// then. Each case deletes the key and then gives the file a reason to stay.
TEST_F(BlobStore, AFileNamedAgainBeforeItsReleaseStays) {
  struct Case {
    const char* rule;
    std::function<void()> delete_then;
    std::string held;
  };
  const Case cases[] = {
      {"the key stored again",
       [this] {
         delete_blob_object(conn(), data_dir(), "cover:k");
         store("cover:k", bytes_of("stored again"));
       },
       "stored again"},
      {"the deleting transaction rolled back",
       [this] {
         conn().exec("BEGIN");
         delete_blob_object(conn(), data_dir(), "cover:k");
         // The rollback takes the delete's mark back and leaves the row live. A removal that still
         // ran would cost a live blob its file.
         conn().exec("ROLLBACK");
       },
       "0123456789"},
      {"a store holding the key's claim",
       [this] {
         delete_blob_object(conn(), data_dir(), "cover:k");
         // The claim covers the first time the log goes to disk and ends with the lambda. The
         // caller puts the log on disk once more, and the file stays even then: a removal passed
         // over is not tried again in this run.
         const BlobKeyClaim claim = claim_blob_key(conn(), "cover:k");
         EXPECT_TRUE(database_log_on_disk(conn()));
       },
       "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    store("cover:k", kTen);
    // Clears whatever an earlier step left waiting, so that only this case's delete is pending
    // afterwards.
    EXPECT_TRUE(database_log_on_disk(conn()));
    c.delete_then();
    EXPECT_TRUE(database_log_on_disk(conn()));
    EXPECT_EQ(file_content(blob_path("cover%3Ak")), c.held);
  }
}

TEST_F(BlobStore, ADeleteThatCannotRemoveTheFileDeletesTheKeyAndLeavesTheFileForTheNextStart) {
  store("cover:z", kTen);
  FailingFileSystem fs;
  // The denied removal must not undo the delete: the row is marked and the push row is gone
  // although the file is still there.
  fs.fail(FileCall::Unlink, EACCES);
  delete_blob_object(conn(), data_dir(), "cover:z", fs);
  EXPECT_NE(blob_row("cover:z")->deleted_at, std::nullopt);
  EXPECT_FALSE(push_row("cover:z"));
  EXPECT_TRUE(std::filesystem::exists(blob_path("cover%3Az")));
  // The sweep goes through the ordinary file system, not the failing one, and finds one file that
  // no live row names.
  EXPECT_EQ(remove_unregistered_blob_files(conn(), data_dir()), 1u);
  EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3Az")));
}

TEST_F(BlobStore, AFailedWriteLeavesThePreviousFileAndRows) {
  store("cover:w", bytes_of("hello"));
  // A directory where the staging file goes makes the write fail.
  std::filesystem::create_directories(blob_path("cover%3Aw.tmp") / "inside");
  const CommandError err = error_of([&] { store("cover:w", bytes_of("world")); });
  EXPECT_EQ(err, CommandError("internal", "Is a directory (os error 21)"));
  // New bytes go to the staging name first, so a failure there does not touch the file in place.
  EXPECT_EQ(file_content(blob_path("cover%3Aw")), "hello");
  EXPECT_EQ(blob_row("cover:w")->sha256, kHelloSha);
}

// Bytes that are not all alike, so that a piece written twice or out of order shows.
Bytes counting_bytes(std::size_t n) {
  Bytes bytes(n);
  // i * 7 alone repeats after 256 bytes; the added i / 251 shifts the pattern. Byte 0 is 0 and
  // byte 256 is 1, so blocks of a power of two in size are not copies of their neighbours.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST_F(BlobStore, ALargeStoreHashesWhileItWrites) {
  // Above the size from which the digest is taken on a helper thread, and more than one writeback step.
  const Bytes big = counting_bytes((std::size_t{9} << 20) + 3);
  const BlobDigest digest = store("bookfile:big", big);
  // The digest taken alongside the write has to equal one taken over the whole buffer in a single
  // call.
  EXPECT_EQ(digest, (BlobDigest{hex_lower(sha256(big)), static_cast<std::int64_t>(big.size())}));
  EXPECT_EQ(file_content(blob_path("bookfile%3Abig")), std::string(big.begin(), big.end()));
  EXPECT_EQ(blob_row("bookfile:big")->sha256, digest.sha256);
  // A failing write of a large blob waits for its helper and reports the write's error.
  std::filesystem::create_directories(blob_path("bookfile%3Abig.tmp") / "inside");
  EXPECT_EQ(error_of([&] { store("bookfile:big", counting_bytes(std::size_t{5} << 20)); }),
            CommandError("internal", "Is a directory (os error 21)"));
  EXPECT_EQ(blob_row("bookfile:big")->sha256, digest.sha256);
}

TEST_F(BlobStore, HashedPiecesAreWrittenInOrderAndRegisteredWithTheGivenDigest) {
  const Bytes whole = counting_bytes(std::size_t{3} << 20);
  struct Case {
    std::string_view layout;
    std::vector<std::size_t> cuts;  // where the pieces end
  };
  // The cuts are end offsets. In the third layout they make pieces of 1048576, 1 and 2097151
  // bytes, so a lone byte sits between two large writes.
  const std::vector<Case> cases = {
      {"no pieces: an empty blob", {}},
      {"one piece", {whole.size()}},
      {"a one-byte piece between large ones", {1 << 20, (1 << 20) + 1, whole.size()}},
      {"many small pieces", {1, 2, 3, 100, 65536, 65537, whole.size()}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t from = 0;
    for (const std::size_t to : c.cuts) {
      pieces.emplace_back(whole.data() + from, to - from);
      from = to;
    }
    // The content ends at the last cut; without cuts it is empty, and so is the expected file.
    const Bytes content(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(from));
    const std::string sha = hex_lower(sha256(content));
    // The layouts share one key, so each store replaces the file of the one before and has to
    // leave nothing of it behind.
    const BlobDigest digest = store_hashed_blob_pieces(conn(), data_dir(), "cover:p", "image/png", pieces, sha);
    EXPECT_EQ(digest, (BlobDigest{sha, static_cast<std::int64_t>(content.size())})) << c.layout;
    EXPECT_EQ(file_content(blob_path("cover%3Ap")), std::string(content.begin(), content.end())) << c.layout;
    EXPECT_EQ(blob_row("cover:p")->sha256, sha) << c.layout;
    EXPECT_EQ(blob_row("cover:p")->byte_size, static_cast<std::int64_t>(content.size())) << c.layout;
  }
  const std::span<const std::uint8_t> one[] = {whole};
  // The digest is a dummy: the key is refused before anything is registered.
  EXPECT_EQ(error_of([&] { store_hashed_blob_pieces(conn(), data_dir(), "x.tmp", std::nullopt, one, "00"); }),
            CommandError("internal", "Invalid managed blob path for x.tmp"));
}

TEST_F(BlobStore, AHashedFileIsCopiedWholeAndRegisteredWithTheGivenDigest) {
  // Nothing, a few bytes, and 17 MiB with an odd tail, so that a copy made in several steps is
  // covered along with its last, short one.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{17} << 20) + 3}) {
    const Bytes content = counting_bytes(size);
    const UniqueFd source = memory_file_of(content);
    const std::string sha = hex_lower(sha256(content));
    const BlobDigest digest =
        store_hashed_blob_file(conn(), data_dir(), "bookfile:f", std::nullopt, source.get(), content.size(), sha);
    EXPECT_EQ(digest, (BlobDigest{sha, static_cast<std::int64_t>(size)})) << size;
    EXPECT_EQ(file_content(blob_path("bookfile%3Af")), std::string(content.begin(), content.end())) << size;
    EXPECT_EQ(blob_row("bookfile:f")->sha256, sha) << size;
    // The memory file's offset stands at its end from the start. A copy that read from the current
    // offset would get nothing, and one that moved it would show here.
    EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), static_cast<off_t>(size)) << "the source's offset stays";
  }
  // A source that ends early stores nothing and leaves no staging file.
  const UniqueFd short_source = memory_file_of(kTen);
  // The source holds 10 bytes and is announced as 11. Meeting the end one byte early is answered
  // as an input error, so a short blob is not stored under a digest that was made for the full
  // one.
  EXPECT_EQ(error_of([&] {
              store_hashed_blob_file(conn(), data_dir(), "cover:s", std::nullopt, short_source.get(), 11, "00");
            }),
            CommandError("internal", "Input/output error (os error 5)"));
  EXPECT_FALSE(blob_row("cover:s"));
  EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3As.tmp")));
  EXPECT_EQ(error_of([&] {
              store_hashed_blob_file(conn(), data_dir(), "x.tmp", std::nullopt, short_source.get(), 10, "00");
            }),
            CommandError("internal", "Invalid managed blob path for x.tmp"));
}

TEST_F(BlobStore, TheNextStoreReusesALeftoverStagingFile) {
  std::filesystem::create_directories(data_dir() / "blobs");
  // The leftover has 30 bytes and the new blob 5; without a fresh start the old tail would follow
  // the new bytes.
  write_file_atomic(blob_path("cover%3Av.tmp"), std::string_view("leftover bytes that are longer"));
  store("cover:v", bytes_of("hello"));
  EXPECT_EQ(file_content(blob_path("cover%3Av")), "hello");
  EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3Av.tmp")));
}

TEST_F(BlobStore, AFailedRegistrationLeavesTheNewFileWithTheOldRows) {
  store("cover:f", bytes_of("hello"));
  // The trigger lets the file part run and stops the row update, so the test sees the state
  // between the two.
  exec("CREATE TRIGGER refuse_blob_update BEFORE UPDATE ON blob_objects BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { store("cover:f", bytes_of("world")); }), CommandError("db/error", "refused"));
  // The file is put in place before the rows are written. A refused row therefore leaves the new
  // bytes beside the old digest until the key is stored again.
  EXPECT_EQ(file_content(blob_path("cover%3Af")), "world");
  EXPECT_EQ(blob_row("cover:f")->sha256, kHelloSha);
}

TEST_F(BlobStore, AFailingSecondStatementLeavesTheFirstOnesChange) {
  store("cover:g", bytes_of("hello"));
  // The blob row is updated before the push row, so stopping the second shows whether the first is
  // taken back with it.
  exec("CREATE TRIGGER refuse_push BEFORE UPDATE ON blob_sync_state BEGIN SELECT RAISE(ABORT, 'no push'); END");
  EXPECT_EQ(error_of([&] { store("cover:g", bytes_of("world")); }), CommandError("db/error", "no push"));
  // The two statements are not one transaction: the row already has the new digest although the
  // call failed.
  EXPECT_NE(blob_row("cover:g")->sha256, kHelloSha);
  // This is still the state from the first store; the refused update changed nothing in it.
  EXPECT_EQ(push_row("cover:g")->push_state, "pending");
}

TEST_F(BlobStore, CopyBookFile) {
  const auto source = data_dir() / "picked.epub";
  write_file_atomic(source, std::string_view("epub bytes"));
  const CopiedBookFile copied = copy_book_file_to_blobs(data_dir(), "bookfile:b1", {}, source);
  EXPECT_EQ(copied.bytes_copied, 10u);
  EXPECT_EQ(copied.file_name, "bookfile%3Ab1");
  EXPECT_EQ(file_content(blob_path("bookfile%3Ab1")), "epub bytes");
  EXPECT_FALSE(std::filesystem::exists(blob_path("bookfile%3Ab1.tmp")));
  EXPECT_FALSE(blob_row("bookfile:b1"));  // the caller registers

  const auto missing = data_dir() / "missing.epub";
  // The source's path and the system's reason are both in the message. The key already has a file,
  // so the checks below also show that a failed copy leaves the earlier one alone.
  EXPECT_EQ(error_of([&] { copy_book_file_to_blobs(data_dir(), "bookfile:b1", {}, missing); }),
            CommandError("internal", "Failed to copy selected book " + missing.string() +
                                         ": No such file or directory (os error 2)"));
  EXPECT_FALSE(std::filesystem::exists(blob_path("bookfile%3Ab1.tmp")));
  EXPECT_EQ(file_content(blob_path("bookfile%3Ab1")), "epub bytes");

  // A rename onto a non-empty directory fails; the staging file is removed.
  std::filesystem::create_directories(blob_path("bookfile%3Ab2") / "inside");
  const CommandError err = error_of([&] { copy_book_file_to_blobs(data_dir(), "bookfile:b2", {}, source); });
  EXPECT_EQ(err.code, "internal");
  // Just the beginning is compared: what matters here is that the path is named, not which error
  // the rename gives.
  EXPECT_TRUE(err.message.starts_with("Failed to copy selected book " + source.string() + ": ")) << err.message;
  EXPECT_FALSE(std::filesystem::exists(blob_path("bookfile%3Ab2.tmp")));

  EXPECT_EQ(error_of([&] { copy_book_file_to_blobs(data_dir(), "x.tmp", {}, source); }),
            CommandError("internal", "Invalid managed blob path for x.tmp"));
}


// What opening a name without following links answers on Linux when the name itself is a link.
const CommandError kLinkRefused("internal", "Too many levels of symbolic links (os error 40)");
// A folder opened without following links finds a link where it wants a folder.
const CommandError kFolderLinkRefused("internal", "Not a directory (os error 20)");

TEST_F(BlobStore, AStoreNeverWritesThroughALinkAtTheStagingOrFinalName) {
  const auto victim = data_dir() / "victim";
  write_file_atomic(victim, std::string_view("keep me"));
  std::filesystem::create_directories(data_dir() / "blobs");
  // One link stands at the staging name and one at the final name, both leading to a file outside
  // the blob folder. Writing through the first, or opening the second for writing, would overwrite
  // that file.
  std::filesystem::create_symlink(victim, blob_path("cover%3Aa.tmp"));
  std::filesystem::create_symlink(victim, blob_path("cover%3Ab"));

  store("cover:a", bytes_of("new a"));
  store("cover:b", bytes_of("new b"));
  EXPECT_EQ(file_content(victim), "keep me");
  for (const char* name : {"cover%3Aa", "cover%3Ab"}) {
    // symlink_status looks at the name itself. A plain status would follow a link that was left
    // and report the regular file behind it.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(blob_path(name)))) << name;
  }
  EXPECT_EQ(file_content(blob_path("cover%3Aa")), "new a");
  EXPECT_EQ(file_content(blob_path("cover%3Ab")), "new b");
  // Both links are gone and no staging file is left: the rename replaces the link, not what it
  // leads to.
  EXPECT_EQ(names_in(data_dir() / "blobs"), (std::vector<std::string>{"cover%3Aa", "cover%3Ab"}));

  // The copy of a picked book goes the same way.
  std::filesystem::create_symlink(victim, blob_path("bookfile%3Ac.tmp"));
  // The source here is itself a blob file, which is why the copy below reads "new a".
  copy_book_file_to_blobs(data_dir(), "bookfile:c", {}, blob_path("cover%3Aa"));
  EXPECT_EQ(file_content(victim), "keep me");
  EXPECT_EQ(file_content(blob_path("bookfile%3Ac")), "new a");
}

TEST_F(BlobStore, ABlobFileThatIsALinkOrNotARegularFileIsRefused) {
  const auto victim = data_dir() / "victim";
  write_file_atomic(victim, std::string_view("private"));
  struct Case {
    std::string_view what;
    std::function<void(const std::filesystem::path&)> plant;
    CommandError refused;
  };
  // The FIFO has to be refused without waiting: a blocking open for reading would hang until some
  // writer came. The folder opens without trouble, so its refusal is a matter of what was found,
  // not of the name.
  const Case cases[] = {
      {"a link to a file", [&](const auto& p) { std::filesystem::create_symlink(victim, p); }, kLinkRefused},
      {"a dangling link", [&](const auto& p) { std::filesystem::create_symlink(data_dir() / "none", p); },
       kLinkRefused},
      {"a folder", [&](const auto& p) { std::filesystem::create_directory(p); },
       CommandError("internal", "Is a directory (os error 21)")},
      {"a FIFO", [&](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       CommandError("internal", "Invalid argument (os error 22)")},
  };
  for (const auto& c : cases) {
    // Each round needs a live row that points at the name; the real file is then swapped for the
    // planted entry.
    store("cover:l", kTen);
    std::filesystem::remove(blob_path("cover%3Al"));
    c.plant(blob_path("cover%3Al"));
    EXPECT_EQ(error_of([&] { resolve_blob_file(conn(), data_dir(), "cover:l"); }), c.refused) << c.what;
    EXPECT_EQ(error_of([&] { read_blob_bytes(conn(), data_dir(), "cover:l"); }), c.refused) << c.what;
    EXPECT_EQ(error_of([&] { read_blob_range(conn(), data_dir(), "cover:l", 0, 4); }), c.refused) << c.what;
    // A refused read does not take the blob for lost: the row stays live.
    EXPECT_EQ(blob_row("cover:l")->deleted_at, std::nullopt) << c.what;
    // A planted folder left here would make the next round's store fail at its rename.
    std::filesystem::remove(blob_path("cover%3Al"));
  }
  EXPECT_EQ(file_content(victim), "private");

  // Deleting a blob whose file is a link removes the link and leaves its target.
  store("cover:d", kTen);
  std::filesystem::remove(blob_path("cover%3Ad"));
  std::filesystem::create_symlink(victim, blob_path("cover%3Ad"));
  delete_blob_object(conn(), data_dir(), "cover:d");
  // The removal waits for the log here as well, so the link is still there until this call.
  EXPECT_TRUE(database_log_on_disk(conn()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(blob_path("cover%3Ad"))));
  EXPECT_EQ(file_content(victim), "private");
}

TEST_F(BlobStore, ABlobFolderThatIsALinkIsRefused) {
  store("cover:f", kTen);
  const auto elsewhere = data_dir() / "elsewhere";
  // The folder moves away with its file, and the link leads to it. Code that followed the link
  // would find everything in place and succeed, which is what the checks below rule out.
  std::filesystem::rename(data_dir() / "blobs", elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, data_dir() / "blobs");

  EXPECT_EQ(error_of([&] { store("cover:g", bytes_of("x")); }), kFolderLinkRefused);
  EXPECT_EQ(error_of([&] { copy_book_file_to_blobs(data_dir(), "bookfile:g", {}, elsewhere / "cover%3Af"); }),
            kFolderLinkRefused);
  EXPECT_EQ(error_of([&] { resolve_blob_file(conn(), data_dir(), "cover:f"); }), kFolderLinkRefused);
  EXPECT_EQ(error_of([&] { read_blob_bytes(conn(), data_dir(), "cover:f"); }), kFolderLinkRefused);
  EXPECT_EQ(error_of([&] { delete_blob_object(conn(), data_dir(), "cover:f"); }), kFolderLinkRefused);
  // Neither the refused writes nor the refused delete changed anything in the folder behind the
  // link.
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"cover%3Af"});
  EXPECT_FALSE(blob_row("cover:g"));
  EXPECT_EQ(blob_row("cover:f")->deleted_at, std::nullopt);
}

TEST_F(BlobStore, AFailedWriteFlushOrRenameLeavesNoStagingFileAndRegistersNothing) {
  struct Case {
    std::string_view step;
    FileCall call;
  };
  const Case cases[] = {{"write", FileCall::Write}, {"fsync", FileCall::Fsync}, {"rename", FileCall::Rename}};
  const CommandError full("fs/no-space", "No space left on device (os error 28)");
  store("cover:old", bytes_of("hello"));
  for (const auto& c : cases) {
    // One key has no blob yet and the other has one, so the cleanup is checked with nothing in
    // place and with an old file that has to survive.
    for (std::string_view key : {"cover:new", "cover:old"}) {
      FailingFileSystem fs;
      // A full disk has its own error code, so that callers can tell it from other failures.
      fs.fail(c.call, ENOSPC);
      EXPECT_EQ(error_of([&] { store_blob_bytes(conn(), data_dir(), key, std::nullopt, bytes_of("world"), fs); }), full)
          << c.step << " " << key;
      // Proves that the step really made the call that was to fail; an error from elsewhere would
      // not do.
      EXPECT_TRUE(fs.failed()) << c.step;
      EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"cover%3Aold"}) << c.step << " " << key;
      // The same from a memory file, as a large write session commits.
      FailingFileSystem file_fs;
      file_fs.fail(c.call, ENOSPC);
      const UniqueFd source = memory_file_of(bytes_of("world"));
      EXPECT_EQ(error_of([&] {
                  // The dummy digest never reaches a row, since the write, flush or rename fails
                  // before the registration.
                  store_hashed_blob_file(conn(), data_dir(), key, std::nullopt, source.get(), 5, "00", file_fs);
                }),
                full)
          << c.step << " " << key;
      EXPECT_TRUE(file_fs.failed()) << c.step;
      EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"cover%3Aold"}) << c.step << " " << key;
    }
    EXPECT_FALSE(blob_row("cover:new")) << c.step;
    EXPECT_EQ(blob_row("cover:old")->sha256, kHelloSha) << c.step;
    EXPECT_EQ(file_content(blob_path("cover%3Aold")), "hello") << c.step;

    // The copy of a picked book cleans up the same way, and a full disk answers as every other write.
    FailingFileSystem fs;
    fs.fail(c.call, ENOSPC);
    const auto source = blob_path("cover%3Aold");
    // The source lies in the blob folder, so the list below shows at once that the source stayed
    // and that the staging file went.
    EXPECT_EQ(error_of([&] { copy_book_file_to_blobs(data_dir(), "bookfile:n", {}, source, fs); }),
              CommandError("fs/no-space", "Failed to copy selected book " + source.string() +
                                           ": No space left on device (os error 28)"))
        << c.step;
    EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"cover%3Aold"}) << c.step;
  }
}

// Every file call of each store step failed in turn: the step either fails and leaves the old file and
// rows, or (a failed folder creation on a folder that is already there) succeeds whole; no staging file
// is ever left, and the same step without the failure then ends in the new state.
TEST_F(BlobStore, FailingEachFileCallInTurnLeavesTheOldStateOrTheNew) {
  const Bytes world = bytes_of("world");
  const std::string world_sha = hex_lower(sha256(world));
  const auto source_path = data_dir() / "picked.epub";
  write_file_atomic(source_path, std::string_view("world"));
  struct Step {
    std::string_view name;
    std::string_view key;   // the key the step writes or removes
    bool removes;           // the new state has no file for the key
    std::function<void(FileSystem&)> run;
  };
  const Step steps[] = {
      {"store over an old blob", "cover:old", false,
       [&](FileSystem& fs) { store_blob_bytes(conn(), data_dir(), "cover:old", std::nullopt, world, fs); }},
      {"store from a file", "cover:old", false,
       [&](FileSystem& fs) {
         const UniqueFd source = memory_file_of(world);
         store_hashed_blob_file(conn(), data_dir(), "cover:old", std::nullopt, source.get(), 5, world_sha, fs);
       }},
      {"copy a picked book", "bookfile:n", false,
       [&](FileSystem& fs) { copy_book_file_to_blobs(data_dir(), "bookfile:n", {}, source_path, fs); }},
      {"delete", "cover:old", true, [&](FileSystem& fs) { delete_blob_object(conn(), data_dir(), "cover:old", fs); }},
  };
  for (const Step& step : steps) {
    // Puts everything back to one old blob. Call number n must mean the same call in each round,
    // and that holds just when each round starts from the same files and rows.
    const auto reset = [&] {
      std::filesystem::remove_all(data_dir() / "blobs");
      // This folder lies beside the blob folder and would otherwise carry what a failed round left
      // there into the next one.
      std::filesystem::remove_all(data_dir() / kBlobPutsDirName);
      exec("DELETE FROM blob_sync_state");
      exec("DELETE FROM blob_objects");
      store("cover:old", bytes_of("hello"));
    };
    reset();
    // A first run with no failure set finds out how many calls the step makes; the loop below then
    // fails them one by one, from 1 up to that number.
    FailingFileSystem counting;
    step.run(counting);
    const int calls = counting.total_calls();
    EXPECT_GT(calls, 0) << step.name;
    const std::string file = percent_encode_blob_key(step.key);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(step.name) + ", call " + std::to_string(n));
      reset();
      FailingFileSystem fs;
      fs.fail_nth(EIO, n);
      bool done = false;
      try {
        step.run(fs);
        done = true;
      } catch (const CommandError& e) {
        // Only the end is compared because the copy of a picked book puts its own words and the
        // source path before the system's reason.
        EXPECT_TRUE(e.message.ends_with("Input/output error (os error 5)")) << e.message;
      }
      // If the step made fewer calls this time, no failure would have happened and the round would
      // prove nothing.
      EXPECT_TRUE(fs.failed());
      std::vector<std::string> names = names_in(data_dir() / "blobs");
      const bool file_there = std::find(names.begin(), names.end(), file) != names.end();
      for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".tmp")) << name;
      // A failure after the rename (the blob folder's flush) is answered once the rows describe the new
      // file, so a failed step too is the old state or the new one, whole.
      const bool new_whole = step.key == "cover:old" && !step.removes && file_there &&
                             file_content(blob_path(file)) == "world" && blob_row("cover:old")->sha256 == world_sha;
      if (!done && !new_whole) {
        // The old state: the old blob as it was, nothing of the new one.
        EXPECT_EQ(file_content(blob_path("cover%3Aold")), "hello");
        EXPECT_EQ(blob_row("cover:old")->sha256, kHelloSha);
        EXPECT_EQ(blob_row("cover:old")->deleted_at, std::nullopt);
        // In the old state the file is there for the steps that work on cover:old, and not there
        // for the copy, whose key is new.
        EXPECT_EQ(file_there, step.key == "cover:old");
      }
      // The step is run again with the same file system object, so the failure has to be switched
      // off first.
      fs.heal();
      // A step that succeeded in spite of the failure is not repeated; its result has to be the
      // new state as it stands.
      if (!done) step.run(fs);
      // The new state, once the next start's sweep has removed a deleted key's file that could not go.
      if (step.removes) remove_unregistered_blob_files(conn(), data_dir());
      // The list from before the second run is out of date by now.
      names = names_in(data_dir() / "blobs");
      EXPECT_EQ(std::find(names.begin(), names.end(), file) != names.end(), !step.removes);
      if (!step.removes) { EXPECT_EQ(file_content(blob_path(file)), "world"); }
      if (step.key == "cover:old" && !step.removes) { EXPECT_EQ(blob_row("cover:old")->sha256, world_sha); }
      if (step.removes) { EXPECT_NE(blob_row("cover:old")->deleted_at, std::nullopt); }
    }
  }
}

TEST_F(BlobStore, ReadsGoThroughTheSeamAndTheirFailuresChangeNothing) {
  store("cover:r", kTen);
  // Without a stored digest resolving has to read the file; with one it would answer from the row
  // and not reach the failing read.
  exec("UPDATE blob_objects SET sha256 = NULL WHERE key = 'cover:r'");
  const struct {
    std::string_view name;
    std::function<void(FileSystem&)> read;
  } reads[] = {
      {"resolve", [&](FileSystem& fs) { (void)resolve_blob_file(conn(), data_dir(), "cover:r", fs); }},
      {"whole", [&](FileSystem& fs) { (void)read_blob_bytes(conn(), data_dir(), "cover:r", fs); }},
      {"range", [&](FileSystem& fs) { (void)read_blob_range(conn(), data_dir(), "cover:r", 2, 3, fs); }},
  };
  for (const auto& r : reads) {
    FailingFileSystem fs;
    fs.fail(FileCall::Read, EIO);
    EXPECT_EQ(error_of([&] { r.read(fs); }), CommandError("internal", "Input/output error (os error 5)")) << r.name;
    EXPECT_EQ(blob_row("cover:r")->sha256, std::nullopt) << r.name << ": no digest is stored from a failed read";
    // Read outside the failing file system, to show that the file itself was left as it was.
    EXPECT_EQ(file_content(blob_path("cover%3Ar")), "0123456789") << r.name;
  }
}

TEST_F(BlobStore, RemovalsAfterTheCommitGoThroughTheSeamAndLogWhatFails) {
  store("cover:a", kTen);
  store("cover:b", kTen);
  FailingFileSystem fs;
  BlobFileRemovals removals(fs);
  removals.detach(conn(), data_dir(), "cover:a");
  removals.detach(conn(), data_dir(), "cover:b");
  // The failure is meant for one unlink; the second one goes through, as the counts and names
  // below show.
  fs.fail(FileCall::Unlink, EACCES);
  // This call hands the files over but removes nothing yet, since the two deletes are not on disk.
  removals.remove_files();
  // Nothing goes before the commits are on disk.
  EXPECT_EQ(fs.calls(FileCall::Unlink), 0);
  // Both removals are tried here, and the failure of the first does not hold up the second.
  EXPECT_TRUE(database_log_on_disk(conn()));
  EXPECT_EQ(fs.calls(FileCall::Unlink), 2);
  // The first file could not go and stays for a later sweep; the second went all the same.
  EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"cover%3Aa"});
  // The list is empty although one removal failed: this object does not keep the file for another
  // try.
  EXPECT_TRUE(removals.files().empty());
}

TEST_F(BlobStore, TheInlineMoveGoesThroughTheSeamAndAFailureKeepsTheTable) {
  exec("CREATE TABLE blobs (key TEXT PRIMARY KEY, data BLOB)");
  // Two rows are the least that let the move fail halfway, with one blob already in its file.
  exec("INSERT INTO blobs (key, data) VALUES ('cover:i1', x'0102'), ('cover:i2', x'0304')");
  int calls = 0;
  {
    FailingFileSystem counting;
    counting.fail(FileCall::Rename, EIO, 2);  // the second row's rename
    EXPECT_EQ(error_of([&] { migrate_inline_blobs_through(conn(), data_dir(), counting); }),
              CommandError("internal", "Input/output error (os error 5)"));
    // Counted while the object still lives, to show that the move makes its file calls through the
    // one it was given.
    calls = counting.total_calls();
  }
  EXPECT_GT(calls, 0);
  // The old table is the source for a new attempt, so it has to outlast any failure before the
  // last row is moved.
  EXPECT_TRUE(db::legacy_blob_table_exists(conn()));
  EXPECT_EQ(names_in(data_dir() / "blobs"), std::vector<std::string>{"cover%3Ai1"});
  FailingFileSystem fs;
  migrate_inline_blobs_through(conn(), data_dir(), fs);
  EXPECT_FALSE(db::legacy_blob_table_exists(conn()));
  EXPECT_EQ(names_in(data_dir() / "blobs"), (std::vector<std::string>{"cover%3Ai1", "cover%3Ai2"}));
  EXPECT_EQ(file_content(blob_path("cover%3Ai2")), "\x03\x04");
  // Both rows are moved on the second attempt, also the one whose file was already there, so
  // repeating the move is harmless to a file written before.
  EXPECT_EQ(fs.calls(FileCall::Rename), 2);
}

TEST_F(BlobStore, HashFile) {
  const auto path = data_dir() / "h";
  write_file_atomic(path, std::string_view("hello"));
  const FileSha256 h = hash_file_sha256(path);
  EXPECT_EQ(h.sha256, kHelloSha);
  // The count comes from the read itself, so a caller gets the size that belongs to the digest.
  EXPECT_EQ(h.bytes_read, 5u);
  // The message names the path and the system's reason, and a file that cannot be opened is an
  // error here, not an empty digest.
  EXPECT_EQ(error_of([&] { hash_file_sha256(data_dir() / "nope"); }),
            CommandError("internal", "Failed to open " + (data_dir() / "nope").string() +
                                         ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace qm::blobs
