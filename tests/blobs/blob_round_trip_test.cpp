// A 256 MiB blob goes in through 1 MiB raw chunks of a write session and comes back byte-identical through
// a read session, on a real database in a temporary directory that the test removes.
#include <gtest/gtest.h>

#include <random>

#include "blob_test_support.h"
#include "blobs/blob_raw_body.h"
#include "blobs/blob_sessions.h"
#include "blobs/blob_store.h"
#include "core/sha256.h"

namespace qm::blobs {
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256;

// Chunk i of the test content, made again on demand so the source is never held whole.
testing::Bytes chunk_of(std::size_t i) {
  testing::Bytes bytes(kChunk);
  std::mt19937_64 gen(i * 7919 + 1);
  for (std::size_t j = 0; j < kChunk; j += 8) {
    const std::uint64_t v = gen();
    for (int b = 0; b < 8; ++b) bytes[j + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return bytes;
}

class BlobRoundTrip : public testing::BlobDatabase {};

TEST_F(BlobRoundTrip, TwoHundredFiftySixMebibytesThroughOneMebibyteRawChunks) {
  storage::Db db(std::move(conn()));
  const storage::DataDir data(data_dir());
  BlobWriteSessions writes;
  BlobReadSessions reads;
  const std::string key = "bookfile:large";

  Sha256 expected;
  blob_write_open_blocking(writes, key);
  for (std::size_t i = 0; i < kChunks; ++i) {
    testing::Bytes chunk = chunk_of(i);
    expected.update(chunk);
    const std::vector<std::uint8_t> body = blob_body_bytes("blob_write_chunk_raw", std::move(chunk));
    blob_write_chunk_raw_blocking(writes, key, body);
  }
  const BlobDigest digest = blob_write_commit_blocking(writes, db, data, key, "application/epub+zip");
  EXPECT_EQ(digest.byte_size, static_cast<std::int64_t>(kChunk * kChunks));
  EXPECT_EQ(digest.sha256, expected.finish_hex());
  EXPECT_EQ(std::filesystem::file_size(data_dir() / "blobs" / "bookfile%3Alarge"), kChunk * kChunks);

  ASSERT_EQ(blob_read_open_blocking(reads, db, data, key), kChunk * kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    const auto got = blob_read_chunk_blocking(reads, key, i * kChunk, kChunk);
    ASSERT_TRUE(got == chunk_of(i)) << "chunk " << i;
  }
  EXPECT_TRUE(blob_read_chunk_blocking(reads, key, kChunk * kChunks, kChunk).empty());
  blob_read_close_blocking(reads, key);
}

}  // namespace
}  // namespace qm::blobs
