// The chunked sessions and the whole-blob calls over a real database: the edge cases of writes, reads,
// commits and aborts, the raw-body inputs, and poisoned locks.
#include "blobs/blob_sessions.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/blob_test_support.h"
#include "blobs/blob_queries.h"
#include "blobs/blob_raw_body.h"
#include "blobs/blob_records.h"
#include "blobs/blob_store.h"
#include "blobs/whole_blob_writes.h"
#include "core/base64.h"
#include "support/failing_file_system.h"
#include "core/hex.h"
#include "core/sha256.h"

namespace qm::blobs {
namespace {

using testing::bytes_of;
using testing::Bytes;
using testing::kHelloSha;
using testing_support::error_of;

// Fixture that puts a Db and a DataDir over the base class's connection and directory, with one
// table of write sessions and one of read sessions. GoogleTest builds a new fixture object for
// each test, so a session left open or a table poisoned in one test does not reach the next.
class BlobSessions : public testing::BlobDatabase {
 protected:
  void SetUp() override {
    BlobDatabase::SetUp();
    // The connection is moved into the Db here, so tests of this fixture must go through db() and
    // leave conn() alone. The base SetUp has to come before this.
    db_.emplace(std::move(conn()));
    data_.emplace(data_dir());
  }
  // Dereferences the optional without a check, which is valid only once SetUp has filled it. The
  // same holds for data().
  db::Db& db() { return *db_; }
  const db::DataDir& data() { return *data_; }
  // Reads the committed blob through the database and not through `reads`, so a check on what was
  // written does not depend on the read sessions under test.
  Bytes stored(std::string_view key) { return get_blob_blocking(db(), data(), key); }
  // The bodies of get_blob, get_blob_info and get_blob_range: one store call under `Db`.
  static Bytes get_blob_blocking(db::Db& db, const db::DataDir& data, std::string_view key) {
    return db.with([&](sql::Connection& conn) { return read_blob_bytes(conn, data.path(), key); });
  }
  static std::optional<BlobInfo> get_blob_info_blocking(db::Db& db, const db::DataDir& data, std::string_view key) {
    return db.with([&](sql::Connection& conn) { return resolve_blob_info(conn, data.path(), key); });
  }
  static Bytes get_blob_range_blocking(db::Db& db, const db::DataDir& data, std::string_view key,
                                       std::uint64_t offset, std::uint64_t length) {
    return db.with([&](sql::Connection& conn) { return read_blob_range(conn, data.path(), key, offset, length); });
  }

  // Two separate tables, both looked up by key. One key can therefore have a write session and a
  // read session open at once, and poisoning one table leaves the other usable.
  BlobWriteSessions writes;
  BlobReadSessions reads;

 private:
  // Optional because both are built from what the base fixture hands over, which is done in SetUp
  // and not in the constructor.
  std::optional<db::Db> db_;
  std::optional<db::DataDir> data_;
};

// Base64 text for blob_write_chunk_blocking; the raw variant takes the bytes themselves.
std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// Each chunk is a complete Base64 text with its own padding: "hel" travels as aGVs and "lo" as
// bG8=. The decoded bytes are joined in the order of the calls, giving the 5 bytes of "hello".
TEST_F(BlobSessions, TwoBase64ChunksCommitInOrder) {
  blob_write_open_blocking(writes, "cover:w");
  blob_write_chunk_blocking(writes, "cover:w", b64("hel"));
  blob_write_chunk_blocking(writes, "cover:w", b64("lo"));
  const BlobDigest digest = blob_write_commit_blocking(writes, db(), data(), "cover:w", "image/png");
  EXPECT_EQ(digest, (BlobDigest{std::string(kHelloSha), 5}));
  // Compared as text, so the field names, their order and the absence of spaces are all pinned,
  // not just the values.
  EXPECT_EQ(encode_blob_digest_json(digest), R"({"sha256":")" + std::string(kHelloSha) + R"(","byteSize":5})");
  EXPECT_EQ(stored("cover:w"), bytes_of("hello"));
  EXPECT_EQ(get_blob_info_blocking(db(), data(), "cover:w"), (BlobInfo{5, "image/png", std::string(kHelloSha)}));
}

// One session takes raw and Base64 chunks in any mix: "hel" raw, "l" as Base64, then the JSON
// array [111], which is the byte for "o". The middle chunk is bA==, padded in mid-stream, so this
// works only because chunks are decoded one by one.
TEST_F(BlobSessions, RawChunksAndMixedChunks) {
  blob_write_open_blocking(writes, "k");
  blob_write_chunk_raw_blocking(writes, "k", bytes_of("hel"));
  blob_write_chunk_blocking(writes, "k", b64("l"));
  blob_write_chunk_raw_blocking(writes, "k", blob_body_bytes("blob_write_chunk_raw", nlohmann::json::array({111})));
  EXPECT_EQ(blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt).sha256, kHelloSha);
  EXPECT_EQ(stored("k"), bytes_of("hello"));
}

TEST_F(BlobSessions, ChunkFailures) {
  // The Base64 check comes first, even without a session.
  EXPECT_EQ(error_of([&] { blob_write_chunk_blocking(writes, "none", "abc"); }),
            CommandError("internal", "blob_write_chunk: invalid base64: Invalid padding"));
  // With valid Base64 the call gets as far as the session lookup, and it is the missing session
  // that is reported.
  EXPECT_EQ(error_of([&] { blob_write_chunk_blocking(writes, "none", b64("x")); }),
            CommandError("internal", "blob_write_chunk: no open session for none"));
  // A raw chunk has nothing to decode, so the lookup is its first possible failure. The message
  // carries the name of the raw command, which tells the two apart.
  EXPECT_EQ(error_of([&] { blob_write_chunk_raw_blocking(writes, "none", bytes_of("x")); }),
            CommandError("internal", "blob_write_chunk_raw: no open session for none"));

  // Two bytes are already in the session before the bad chunks arrive, so the final "hello" shows
  // both that they survive and that the session stays usable after an error.
  blob_write_open_blocking(writes, "k");
  blob_write_chunk_blocking(writes, "k", b64("he"));
  struct Case {
    std::string_view chunk;
    std::string_view fault;
  };
  // Symbols are reported by decimal character code and offsets count from 0: 32 is the space at
  // offset 2. An invalid last symbol has bits set that no byte uses. In "aGl=" three symbols carry
  // 18 bits for two bytes, so the low two bits must be zero, but "l" is 37, binary 100101. In
  // "aB==" the low four bits of the second symbol must be zero, but "B" is 1.
  const Case cases[] = {
      {"abc", "Invalid padding"},
      {"aGk", "Invalid padding"},
      {"aG k", "Invalid symbol 32, offset 2."},
      {"aGk-", "Invalid symbol 45, offset 3."},
      {"a===", "Invalid padding"},
      {"a=bc", "Invalid padding"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aB==", "Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { blob_write_chunk_blocking(writes, "k", c.chunk); }),
              CommandError("internal", "blob_write_chunk: invalid base64: " + std::string(c.fault)))
        << c.chunk;
  blob_write_chunk_blocking(writes, "k", "");  // empty text, no bytes
  blob_write_chunk_blocking(writes, "k", b64("llo"));
  blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt);
  EXPECT_EQ(stored("k"), bytes_of("hello"));  // failed chunks appended nothing
}

// Repeatable test bytes, cheap to make again for the comparison. The term i * 7 alone repeats
// every 256 bytes; i / 509 breaks that period, so content shifted by 256 bytes does not go
// unnoticed over a large chunk. With seed 0, indexes 0 and 256 both give 0, but index 512 gives
// 3584 + 1, which is 1 in the low eight bits.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + i / 509);
  return bytes;
}

// Even rounds send 1 MiB plus i bytes, odd rounds 1000 plus i. Rounds 2, 5, 8 and 11 go as Base64,
// so both sizes occur in both encodings. The slightly different lengths keep chunk ends off round
// boundaries, and the total is 6,297,522 bytes.
TEST_F(BlobSessions, LargeAndSmallChunksCommitWithTheDigestOfTheirBytes) {
  blob_write_open_blocking(writes, "bookfile:big");
  Bytes expected;
  for (unsigned i = 0; i < 12; ++i) {
    // Alternately chunks kept whole and small ones gathered, raw and Base64.
    const Bytes chunk = pattern(i % 2 == 0 ? (std::size_t{1} << 20) + i : 1000 + i, i);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    if (i % 3 == 2)
      blob_write_chunk_blocking(writes, "bookfile:big", base64_encode(chunk));
    else
      blob_write_chunk_raw_blocking(writes, "bookfile:big", chunk);
  }
  const BlobDigest digest = blob_write_commit_blocking(writes, db(), data(), "bookfile:big", std::nullopt);
  // The expected digest comes from hashing the joined bytes in one go, so it does not rely on how
  // the session gathered or hashed its chunks.
  EXPECT_EQ(digest, (BlobDigest{hex_lower(sha256(expected)), static_cast<std::int64_t>(expected.size())}));
  EXPECT_EQ(stored("bookfile:big"), expected);
}

// Counts the file calls of one undisturbed commit, then repeats that commit once per call with
// that one call failing. After each pass the stored blob must be whole, its row must match its
// bytes, the session must be gone and no temporary file may remain.
TEST_F(BlobSessions, ACommitFailedAtAnyFileCallLeavesTheOldBlobWholeAndLosesTheSession) {
  const struct {
    const char* what;
    Bytes content;
  } cases[] = {{"small, in pieces", bytes_of("world")}, {"large, in a memory file", pattern(std::size_t{3} << 20, 5)}};
  for (const auto& c : cases) {
    // Opens a new session on every run, which is needed because a commit uses up its session
    // whether it succeeds or fails.
    const auto commit = [&](FileSystem& fs) {
      blob_write_open_blocking(writes, "cover:s");
      blob_write_chunk_raw_blocking(writes, "cover:s", c.content);
      return blob_write_commit_blocking(writes, db(), data(), "cover:s", std::nullopt, fs);
    };
    // A first commit over a live row makes the folder of the puts' records, which later ones find there.
    put_blob_blocking(db(), data(), "cover:s", std::nullopt, bytes_of("hello"));
    commit(posix_file_system());
    put_blob_blocking(db(), data(), "cover:s", std::nullopt, bytes_of("hello"));
    // Nothing is set to fail here, so this file system just counts. The count has to be taken from
    // the same starting state as the passes below, with "hello" live under the key, or call n
    // would not be the same call.
    FailingFileSystem counting;
    commit(counting);
    const int calls = counting.total_calls();
    // Guards the loop below: with a count of 0 it would run no pass and the test would succeed
    // without checking anything.
    EXPECT_GE(calls, 5) << c.what;
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(n));
      // Puts the old content back before each pass, since an earlier pass may have ended with the
      // new blob in place.
      put_blob_blocking(db(), data(), "cover:s", std::nullopt, bytes_of("hello"));
      FailingFileSystem fs;
      fs.fail_nth(EIO, n);
      try {
        commit(fs);
        EXPECT_EQ(stored("cover:s"), c.content);  // only a failed creation of a folder that is there
      } catch (const CommandError& e) {
        EXPECT_EQ(e, CommandError("internal", "Input/output error (os error 5)"));
        // The old blob whole, or (a failed flush of the blob folder after the rename) the new one whole.
        const Bytes now = stored("cover:s");
        // The digest in the row must describe the bytes that are read back, whichever of the two
        // contents won. A new file under an old row, or the reverse, fails here.
        EXPECT_EQ(get_blob_info_blocking(db(), data(), "cover:s")->sha256, hex_lower(sha256(now)));
        EXPECT_TRUE(now == bytes_of("hello") || now == c.content);
      }
      // Confirms that the chosen call was really reached. Without it, a pass whose commit made
      // fewer than n calls would look like a success.
      EXPECT_TRUE(fs.failed());
      // Takes the session directly, with the command name that goes into the message. The error
      // proves that the failed commit had already removed it.
      EXPECT_EQ(error_of([&] { take_write_session(writes, "blob_write_commit", "cover:s"); }),
                CommandError("internal", "blob_write_commit: no open session for cover:s"));
      // Temporary files must be cleaned up on the failure path too, at whichever call the commit
      // broke off.
      for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "blobs"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// Four threads share one session table and one database, each with a key of its own. Every thread
// writes 40 chunks of 70,000 to 70,039 bytes, 2,800,780 bytes in all, and a chunk that landed in
// another key's session would change both digests.
TEST_F(BlobSessions, SessionsOfManyKeysFromManyThreads) {
  constexpr unsigned kThreads = 4;
  constexpr unsigned kChunks = 40;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread assigns to its own element and the vector is
  // not reallocated under them.
  std::vector<BlobDigest> digests(kThreads);
  for (unsigned t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs. The other captures are references, valid because all threads are joined before
    // anything goes out of scope.
    threads.emplace_back([&, t] {
      const std::string key = "cover:" + std::to_string(t);
      blob_write_open_blocking(writes, key);
      for (unsigned c = 0; c < kChunks; ++c) blob_write_chunk_raw_blocking(writes, key, pattern(70'000 + c, t + c));
      digests[t] = blob_write_commit_blocking(writes, db(), data(), key, std::nullopt);
    });
  }
  for (auto& thread : threads) thread.join();
  // Expected bytes are made again from the same lengths and seeds. Thread 0's chunk 1 and thread
  // 1's chunk 0 share seed 1, but their lengths, 70,001 and 70,000, differ.
  for (unsigned t = 0; t < kThreads; ++t) {
    Bytes expected;
    for (unsigned c = 0; c < kChunks; ++c) {
      const Bytes chunk = pattern(70'000 + c, t + c);
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(digests[t].sha256, hex_lower(sha256(expected))) << t;
    EXPECT_EQ(stored("cover:" + std::to_string(t)), expected) << t;
  }
}

// A key whose file the backup archive would refuse is refused by put_blob and by a write session's open,
// before a byte is taken: no session, no row, no file.
TEST_F(BlobSessions, AKeyTheArchiveRefusesIsRefusedByAWholeWriteAndByASessionsOpen) {
  // The key's colon becomes %3A in the file name while the final dot stays as it is. A whole write
  // and a session's open must give the same error, so one value serves both checks.
  const CommandError refused("internal",
                             "Blob key misc:note. is refused: its file blobs/misc%3Anote. is a non-portable archive member path");
  EXPECT_EQ(error_of([&] { put_blob_blocking(db(), data(), "misc:note.", std::nullopt, bytes_of("x")); }), refused);
  EXPECT_EQ(error_of([&] { blob_write_open_blocking(writes, "misc:note."); }), refused);
  // The chunk is valid Base64, so the error can come only from the lookup: the refused open left
  // no session behind.
  EXPECT_EQ(error_of([&] { blob_write_chunk_blocking(writes, "misc:note.", b64("x")); }).message,
            "blob_write_chunk: no open session for misc:note.");
  // The limit applies to the file name, not to the key. The five characters of "misc:" become the
  // seven of "misc%3A", and with 300 letters that makes 307 bytes, although the key has 305.
  const std::string long_key = "misc:" + std::string(300, 'a');
  EXPECT_EQ(error_of([&] { blob_write_open_blocking(writes, long_key); }).message,
            "Blob key " + long_key + " is refused: its file name of 307 bytes is longer than the 251 bytes a blob file name may have");
  // Counts rows with no filter on deleted_at, so a row that had been written and then marked as
  // deleted would show up as well.
  EXPECT_EQ(db().with([](sql::Connection& conn) {
    auto count = db::prepare_statement(conn, "SELECT COUNT(*) FROM blob_objects");
    return db::query_row(count, {}, [](const db::Row& r) { return r.count(0); });
  }), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "blobs" / "misc%3Anote."));
}

// A second open of the same key replaces the session together with its gathered bytes, and is no
// error. Were the bytes kept, the result would be "lostkept".
TEST_F(BlobSessions, OpenAgainStartsFromEmpty) {
  blob_write_open_blocking(writes, "k");
  blob_write_chunk_blocking(writes, "k", b64("lost"));
  blob_write_open_blocking(writes, "k");
  blob_write_chunk_blocking(writes, "k", b64("kept"));
  blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt);
  EXPECT_EQ(stored("k"), bytes_of("kept"));
}

// An empty blob is a real blob: its info has a value with size 0, where a key without a blob gives
// no info at all.
TEST_F(BlobSessions, CommitWithoutChunksStoresAnEmptyBlob) {
  blob_write_open_blocking(writes, "k");
  EXPECT_EQ(blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt).byte_size, 0);
  EXPECT_EQ(get_blob_info_blocking(db(), data(), "k")->byte_size, 0u);
}

// The key x.tmp passes the open and is refused at the commit. The second commit then reports a
// missing session instead of the bad path, which shows that the session is taken out of the table
// before the store is tried. A caller has to open and send everything again after a failed commit.
TEST_F(BlobSessions, CommitRemovesTheSessionWhateverTheOutcome) {
  blob_write_open_blocking(writes, "x.tmp");
  blob_write_chunk_blocking(writes, "x.tmp", b64("hello"));
  EXPECT_EQ(error_of([&] { blob_write_commit_blocking(writes, db(), data(), "x.tmp", std::nullopt); }),
            CommandError("internal", "Invalid managed blob path for x.tmp"));
  EXPECT_EQ(error_of([&] { blob_write_commit_blocking(writes, db(), data(), "x.tmp", std::nullopt); }),
            CommandError("internal", "blob_write_commit: no open session for x.tmp"));

  blob_write_open_blocking(writes, "k");
  blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt);
  EXPECT_EQ(error_of([&] { blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt); }),
            CommandError("internal", "blob_write_commit: no open session for k"));
}

// Abort and read close accept a key without a session, so a caller may use them for cleanup
// without knowing how far it got. An aborted session is gone, and a later chunk is an error, not a
// new start.
TEST_F(BlobSessions, AbortAndCloseWithoutASession) {
  blob_write_abort_blocking(writes, "none");
  blob_read_close_blocking(reads, "none");
  blob_read_close_blocking(reads, "none");
  blob_write_open_blocking(writes, "k");
  blob_write_chunk_blocking(writes, "k", b64("x"));
  blob_write_abort_blocking(writes, "k");
  EXPECT_EQ(error_of([&] { blob_write_chunk_blocking(writes, "k", b64("x")); }),
            CommandError("internal", "blob_write_chunk: no open session for k"));
}

// The open returns the size, and 0 means that no session was made, be it for a missing or an empty
// blob. A caller that gets 0 must not ask for chunks; the return value does not tell the two cases
// apart.
TEST_F(BlobSessions, ReadOpenOfNothingCreatesNoSession) {
  EXPECT_EQ(blob_read_open_blocking(reads, db(), data(), "cover:none"), 0u);
  EXPECT_EQ(error_of([&] { blob_read_chunk_blocking(reads, "cover:none", 0, 1); }),
            CommandError("internal", "blob_read_chunk: no open session for cover:none"));
  put_blob_blocking(db(), data(), "cover:e", std::nullopt, {});
  EXPECT_EQ(blob_read_open_blocking(reads, db(), data(), "cover:e"), 0u);  // an empty blob likewise
  EXPECT_EQ(error_of([&] { blob_read_chunk_blocking(reads, "cover:e", 0, 1); }).code, "internal");
}

// A read past the end is cut short and not an error: 100 bytes from offset 8 give "89", and an
// offset at or beyond 10 gives nothing. The huge lengths test for overflow, since 2 plus the
// 64-bit maximum wraps round to 1. The case 4+3 comes twice because reading a chunk does not use
// it up.
TEST_F(BlobSessions, ReadChunksOfATenByteBlob) {
  put_blob_blocking(db(), data(), "cover:ten", std::nullopt, bytes_of("0123456789"));
  EXPECT_EQ(blob_read_open_blocking(reads, db(), data(), "cover:ten"), 10u);
  struct Case {
    std::uint64_t offset, length;
    std::string_view expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {{4, 3, "456"}, {8, 100, "89"},       {10, 5, ""},         {50, 5, ""}, {3, 0, ""},
                        {2, max, "23456789"}, {max, max, ""}, {0, 10, "0123456789"}, {4, 3, "456"}};
  for (const auto& c : cases)
    EXPECT_EQ(blob_read_chunk_blocking(reads, "cover:ten", c.offset, c.length), bytes_of(c.expected))
        << c.offset << "+" << c.length;
}

// An open copies the blob's content as it is at that moment. Later puts and even a delete do not
// touch that copy, so chunks read one after another belong to the same version.
TEST_F(BlobSessions, AReadSessionIsASnapshotUntilOpenedAgain) {
  put_blob_blocking(db(), data(), "cover:s", std::nullopt, bytes_of("first"));
  blob_read_open_blocking(reads, db(), data(), "cover:s");
  put_blob_blocking(db(), data(), "cover:s", std::nullopt, bytes_of("second"));
  EXPECT_EQ(blob_read_chunk_blocking(reads, "cover:s", 0, 100), bytes_of("first"));
  // Opening again swaps the copy for the current content, and the size returned goes from the 5
  // bytes of "first" to the 6 of "second".
  EXPECT_EQ(blob_read_open_blocking(reads, db(), data(), "cover:s"), 6u);
  EXPECT_EQ(blob_read_chunk_blocking(reads, "cover:s", 0, 100), bytes_of("second"));

  delete_blob_blocking(db(), data(), "cover:s");
  EXPECT_EQ(blob_read_chunk_blocking(reads, "cover:s", 0, 100), bytes_of("second"));
  // An open that finds nothing keeps the earlier copy.
  EXPECT_EQ(blob_read_open_blocking(reads, db(), data(), "cover:s"), 0u);
  EXPECT_EQ(blob_read_chunk_blocking(reads, "cover:s", 0, 100), bytes_of("second"));
  blob_read_close_blocking(reads, "cover:s");
  EXPECT_EQ(error_of([&] { blob_read_chunk_blocking(reads, "cover:s", 0, 1); }).message,
            "blob_read_chunk: no open session for cover:s");
}

// Neither writing chunks nor committing them disturbs an open read session of the same key: it
// still serves "old" after the database holds "new".
TEST_F(BlobSessions, ReadAndWriteSessionsOfOneKeyAreIndependent) {
  put_blob_blocking(db(), data(), "k", std::nullopt, bytes_of("old"));
  blob_read_open_blocking(reads, db(), data(), "k");
  blob_write_open_blocking(writes, "k");
  blob_write_chunk_blocking(writes, "k", b64("new"));
  EXPECT_EQ(blob_read_chunk_blocking(reads, "k", 0, 10), bytes_of("old"));
  blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt);
  EXPECT_EQ(blob_read_chunk_blocking(reads, "k", 0, 10), bytes_of("old"));
  EXPECT_EQ(stored("k"), bytes_of("new"));
}

TEST_F(BlobSessions, WholeBlobBodies) {
  EXPECT_EQ(put_blob_blocking(db(), data(), "cover:1", "image/png", bytes_of("hello")).sha256, kHelloSha);
  // Storing the same content again under the same key succeeds and gives the same digest.
  EXPECT_EQ(put_blob_blocking(db(), data(), "cover:1", "image/png", bytes_of("hello")).sha256, kHelloSha);
  EXPECT_EQ(get_blob_range_blocking(db(), data(), "cover:1", 1, 3), bytes_of("ell"));
  EXPECT_EQ(encode_blob_info_json(get_blob_info_blocking(db(), data(), "cover:1")),
            R"({"byteSize":5,"mimeType":"image/png","sha256":")" + std::string(kHelloSha) + R"("})");
  put_blob_blocking(db(), data(), "cover:2", std::nullopt, bytes_of("x"));
  // A missing MIME type is written as null and the field is not left out.
  EXPECT_EQ(encode_blob_info_json(get_blob_info_blocking(db(), data(), "cover:2")),
            R"({"byteSize":1,"mimeType":null,"sha256":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"})");
  delete_blob_blocking(db(), data(), "cover:1");
  // Deleting a key that has no blob any more is no error.
  delete_blob_blocking(db(), data(), "cover:1");
  EXPECT_EQ(get_blob_info_blocking(db(), data(), "cover:1"), std::nullopt);
  EXPECT_EQ(encode_blob_info_json(std::nullopt), "null");
  // A missing blob reads as empty bytes, in whole or by range. To tell it from an empty blob, ask
  // for the info, which is nullopt here.
  EXPECT_EQ(get_blob_blocking(db(), data(), "cover:1"), Bytes{});
  EXPECT_EQ(get_blob_range_blocking(db(), data(), "cover:1", 0, 5), Bytes{});
  EXPECT_EQ(get_blob_blocking(db(), data(), "never"), Bytes{});
}

// An exception thrown while the table is held poisons it for good: open, chunk, commit and abort
// all answer the same db/error from then on. The session opened first shows that existing sessions
// become unreachable as well.
TEST_F(BlobSessions, APoisonedTableAnswersDbError) {
  blob_write_open_blocking(writes, "k");
  EXPECT_THROW(writes.sessions.with([](BlobWriteTable&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const CommandError poisoned("db/error", "storage lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(error_of([&] { blob_write_open_blocking(writes, "k"); }), poisoned);
  EXPECT_EQ(error_of([&] { blob_write_chunk_blocking(writes, "k", b64("x")); }), poisoned);
  EXPECT_EQ(error_of([&] { blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt); }), poisoned);
  EXPECT_EQ(error_of([&] { blob_write_abort_blocking(writes, "k"); }), poisoned);
  // The read table and the database are unaffected.
  put_blob_blocking(db(), data(), "k", std::nullopt, bytes_of("x"));
  EXPECT_EQ(blob_read_open_blocking(reads, db(), data(), "k"), 1u);
}

// The commit takes its session from the table before it needs the database lock. The first attempt
// therefore fails on the poisoned lock, and the second finds no session left. The write table
// itself still answers normally.
TEST_F(BlobSessions, APoisonedDatabaseLockAfterTheSessionIsTaken) {
  blob_write_open_blocking(writes, "k");
  EXPECT_THROW(db().with([](sql::Connection&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(error_of([&] { blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt); }).code, "db/error");
  EXPECT_EQ(error_of([&] { blob_write_commit_blocking(writes, db(), data(), "k", std::nullopt); }).message,
            "blob_write_commit: no open session for k");
  EXPECT_EQ(error_of([&] { blob_read_open_blocking(reads, db(), data(), "k"); }).code, "db/error");
}

// Header names match in any letter case, and an empty value counts as present. Tabs, spaces and
// printable ASCII up to the tilde are accepted. A value with a newline, the DEL character or a
// byte beyond ASCII is treated as if the header were missing, with the same message.
TEST(BlobRawBody, KeyAndMimeHeaders) {
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(blob_key_from_headers("put_blob", H{{"X-Blob-Key", "cover:1"}}), "cover:1");
  EXPECT_EQ(blob_key_from_headers("put_blob", H{{"x-blob-key", ""}}), "");
  EXPECT_EQ(blob_key_from_headers("put_blob", H{{"x-blob-key", "a\tb ~"}}), "a\tb ~");
  const CommandError missing("internal", "put_blob: missing x-blob-key header");
  EXPECT_EQ(error_of([&] { blob_key_from_headers("put_blob", H{}); }), missing);
  EXPECT_EQ(error_of([&] { blob_key_from_headers("put_blob", H{{"x-blob-key", "caf\xC3\xA9"}}); }), missing);
  EXPECT_EQ(error_of([&] { blob_key_from_headers("put_blob", H{{"x-blob-key", "a\nb"}}); }), missing);
  EXPECT_EQ(error_of([&] { blob_key_from_headers("put_blob", H{{"x-blob-key", "\x7F"}}); }), missing);
  EXPECT_EQ(error_of([&] { blob_key_from_headers("blob_write_chunk_raw", H{{"x-blob-mime", "a"}}); }),
            CommandError("internal", "blob_write_chunk_raw: missing x-blob-key header"));

  // The MIME header follows the same rules as the key, but a missing or unreadable one gives
  // nullopt where the key lookup throws.
  EXPECT_EQ(visible_ascii_header(H{{"X-BLOB-MIME", "image/png"}}, kBlobMimeHeader), "image/png");
  EXPECT_EQ(visible_ascii_header(H{{"x-blob-mime", ""}}, kBlobMimeHeader), "");
  EXPECT_EQ(visible_ascii_header(H{{"x-blob-mime", "\xC3\xA9"}}, kBlobMimeHeader), std::nullopt);
  EXPECT_EQ(visible_ascii_header(H{}, kBlobMimeHeader), std::nullopt);
}

// A body arrives either as bytes, passed through unchanged, or as a JSON array with one number per
// byte. Both forms yield the same result, and an empty array is a valid empty body.
TEST(BlobRawBody, Bodies) {
  EXPECT_EQ(blob_body_bytes("put_blob", Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(blob_body_bytes("put_blob", nlohmann::json::array({1, 2, 3})), (Bytes{1, 2, 3}));
  EXPECT_EQ(blob_body_bytes("blob_write_chunk_raw", nlohmann::json::array({104, 101})), (Bytes{104, 101}));
  EXPECT_EQ(blob_body_bytes("put_blob", nlohmann::json::array()), Bytes{});
  struct Case {
    nlohmann::json body;
    std::string_view text;
  };
  // 256 and -1 lie just outside the range of a byte at either end, and are refused rather than cut
  // down to eight bits. The messages differ between a wrong element and a body that is no array at
  // all.
  const Case cases[] = {
      {nlohmann::json::array({256}), "invalid value: integer `256`, expected u8"},
      {nlohmann::json::array({-1}), "invalid value: integer `-1`, expected u8"},
      {nlohmann::json::array({1.5}), "invalid type: floating point `1.5`, expected u8"},
      {nlohmann::json::object(), "invalid type: map, expected a sequence"},
      {"text", "invalid type: string \"text\", expected a sequence"},
      {nullptr, "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { blob_body_bytes("blob_write_chunk_raw", c.body); }),
              CommandError("internal", "blob_write_chunk_raw: unsupported JSON body: " + std::string(c.text)))
        << c.body.dump();
  }
  EXPECT_EQ(error_of([&] { blob_body_bytes("put_blob", nlohmann::json::object()); }).message,
            "put_blob: unsupported JSON body: invalid type: map, expected a sequence");
}

// Leaves the connection in the base fixture, unlike BlobSessions, because the functions tested
// here take conn() directly.
class BlobQueries : public testing::BlobDatabase {};

TEST_F(BlobQueries, DigestLookups) {
  store_blob_bytes(conn(), data_dir(), "bookfile:b", std::nullopt, bytes_of("hello"));
  EXPECT_EQ(query_blob_sha256(conn(), "bookfile:b"), kHelloSha);
  EXPECT_EQ(query_blob_sha256_for_digest(conn(), "bookfile:b"), kHelloSha);
  EXPECT_EQ(query_blob_sha256_for_range(conn(), "bookfile:b"), kHelloSha);
  const StoredBlobDigest d = query_stored_blob_digest(conn(), "bookfile:b");
  EXPECT_EQ(d.sha256, kHelloSha);
  EXPECT_EQ(d.byte_size, 5);

  // The lookups differ on a missing row: query_blob_sha256 answers nullopt, while
  // query_stored_blob_digest throws.
  EXPECT_EQ(query_blob_sha256(conn(), "bookfile:none"), std::nullopt);
  EXPECT_EQ(error_of([&] { query_stored_blob_digest(conn(), "bookfile:none"); }),
            CommandError("db/error", "Query returned no rows"));

  exec("UPDATE blob_objects SET sha256 = NULL WHERE key = 'bookfile:b'");
  // A row without a digest looks the same as no row to query_blob_sha256. The stricter query names
  // the column that is null.
  EXPECT_EQ(query_blob_sha256(conn(), "bookfile:b"), std::nullopt);
  EXPECT_EQ(error_of([&] { query_stored_blob_digest(conn(), "bookfile:b"); }),
            CommandError("db/error", "Invalid column type Null at index: 0, name: sha256"));
  // The digest is filled in again so that column 0 can be read and the error comes from column 1.
  exec("UPDATE blob_objects SET sha256 = 'x', byte_size = NULL WHERE key = 'bookfile:b'");
  EXPECT_EQ(error_of([&] { query_stored_blob_digest(conn(), "bookfile:b"); }),
            CommandError("db/error", "Invalid column type Null at index: 1, name: byte_size"));

  delete_blob_object(conn(), data_dir(), "bookfile:b");
  // The digest was "x" just before the delete, so nullopt here comes from the deletion and not
  // from a null column.
  EXPECT_EQ(query_blob_sha256(conn(), "bookfile:b"), std::nullopt);
}

// Rows go in as b, a, c, so the order a, b has to come from the walk and not from insertion. Row c
// has a deletion time and must be left out. The null columns of a arrive as nullopt, not as 0 or
// empty text.
TEST_F(BlobQueries, TheLiveRowWalkHandsOverEveryLiveRowInKeyOrderAsStored) {
  exec("INSERT INTO blob_objects (key,kind,byte_size,sha256,storage_uri,created_at,deleted_at) VALUES "
       "('b','k',5,'d5','blobs/b','t',NULL),('a','k',NULL,NULL,NULL,'t',NULL),('c','k',1,'d1','blobs/c','t','t')");
  std::vector<LiveBlobRow> seen;
  // The visitor gets a row it may modify, so it can move the strings out instead of copying them.
  for_each_live_blob_row(conn(), [&](LiveBlobRow& row) { seen.push_back(std::move(row)); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, "a");
  EXPECT_EQ(seen[0].storage_uri, std::nullopt);
  EXPECT_EQ(seen[0].byte_size, std::nullopt);
  EXPECT_EQ(seen[0].sha256, std::nullopt);
  EXPECT_EQ(seen[1].key, "b");
  EXPECT_EQ(seen[1].storage_uri, "blobs/b");
  EXPECT_EQ(seen[1].byte_size, 5);
  EXPECT_EQ(seen[1].sha256, "d5");

  // What the visitor throws ends the walk at that row.
  int visits = 0;
  const CommandError stop = CommandError::backup_cancelled("Backup task cancelled");
  EXPECT_EQ(error_of([&] {
              for_each_live_blob_row(conn(), [&](LiveBlobRow&) {
                ++visits;
                throw stop;
              });
            }),
            stop);
  // Two rows are live, so a count of 1 shows that the second was not visited after the throw.
  EXPECT_EQ(visits, 1);
}

}  // namespace
}  // namespace qm::blobs
