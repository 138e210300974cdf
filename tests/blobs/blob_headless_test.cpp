// The blob commands through `quiremark --headless`: raw bodies, raw replies and JSON replies on the
// JSON-lines protocol, and a 256 MiB blob sent in 1 MiB raw chunks that comes back byte-identical. The
// data directory is a temporary folder the test removes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "core/base64.h"
#include "core/sha256.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::blobs {
namespace {

using shell::testing::HeadlessPeer;
using shell::testing::ok_bytes;
using shell::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Must stay a multiple of 8, because chunk_of fills eight bytes per step and would otherwise write
// past the end of its buffer.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256;

// The content depends only on the index, so the read loop can rebuild each chunk for comparison
// instead of keeping 256 MiB in memory. Seeds differ per index (0 gives 1, 1 gives 7920), so
// chunks stored in the wrong order do not go unnoticed.
Bytes chunk_of(std::size_t i) {
  Bytes bytes(kChunk);
  std::mt19937_64 gen(i * 7919 + 1);
  for (std::size_t j = 0; j < kChunk; j += 8) {
    const std::uint64_t v = gen();
    // Lowest byte first by shifting, so the bytes are the same whatever the byte order of the
    // machine.
    for (int b = 0; b < 8; ++b) bytes[j + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return bytes;
}

TEST(BlobHeadless, WholeBlobCommands) {
  TempDir dir;
  HeadlessPeer app(dir.path());
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  const std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

  // The two header names differ in case on purpose: the mimeType in the next reply shows that
  // X-Blob-Mime was read too.
  EXPECT_EQ(app.call_raw("put_blob", {{"x-blob-key", "cover:ab-12"}, {"X-Blob-Mime", "image/png"}}, hello),
            (nlohmann::json{{"ok", {{"sha256", sha}, {"byteSize", 5}}}}));
  EXPECT_EQ(app.request({{"cmd", "get_blob_info"}, {"args", {{"key", "cover:ab-12"}}}}),
            (nlohmann::json{{"ok", {{"byteSize", 5}, {"mimeType", "image/png"}, {"sha256", sha}}}}));
  EXPECT_EQ(ok_bytes(app.request({{"cmd", "get_blob"}, {"args", {{"key", "cover:ab-12"}}}})), hello);
  // The offset counts from zero: offset 1 and length 3 take bytes 1 to 3 of "hello".
  EXPECT_EQ(ok_bytes(app.request({{"cmd", "get_blob_range"}, {"args", {{"key", "cover:ab-12"}, {"offset", 1}, {"length", 3}}}})),
            (Bytes{'e', 'l', 'l'}));
  EXPECT_EQ(app.call_raw("put_blob", nlohmann::json::object(), hello),
            (nlohmann::json{{"error", {{"code", "internal"}, {"message", "put_blob: missing x-blob-key header"}}}}));
  // A JSON body in place of raw bytes.
  EXPECT_EQ(app.request({{"cmd", "put_blob"}, {"headers", {{"x-blob-key", "k"}}}, {"args", {1, 2, 3}}})["ok"]["byteSize"], 3);
  // 256 is the smallest integer that no longer fits a byte; it is refused, not wrapped to 0.
  EXPECT_EQ(app.request({{"cmd", "put_blob"}, {"headers", {{"x-blob-key", "k"}}}, {"args", {256}}}),
            (nlohmann::json{{"error",
                             {{"code", "internal"},
                              {"message", "put_blob: unsupported JSON body: invalid value: integer `256`, expected u8"}}}}));
  EXPECT_EQ(app.request({{"cmd", "delete_blob"}, {"args", {{"key", "cover:ab-12"}}}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(app.request({{"cmd", "get_blob_info"}, {"args", {{"key", "cover:ab-12"}}}}), (nlohmann::json{{"ok", nullptr}}));
  // For a deleted key get_blob replies with zero bytes, where get_blob_info replies null.
  EXPECT_EQ(ok_bytes(app.request({{"cmd", "get_blob"}, {"args", {{"key", "cover:ab-12"}}}})), Bytes{});
  // A missing argument gives a plain string as the error, unlike the object with code and message
  // that a failing command gives.
  EXPECT_EQ(app.request({{"cmd", "get_blob"}, {"args", nlohmann::json::object()}}),
            (nlohmann::json{{"error", "invalid args `key` for command `get_blob`: command get_blob missing required key key"}}));
  EXPECT_EQ(app.request({{"cmd", "blob_read_chunk"}, {"args", {{"key", "none"}, {"offset", 0}, {"length", 1}}}}),
            (nlohmann::json{{"error", {{"code", "internal"}, {"message", "blob_read_chunk: no open session for none"}}}}));
}

TEST(BlobHeadless, TwoHundredFiftySixMebibytesInOneMebibyteRawChunks) {
  TempDir dir;
  HeadlessPeer app(dir.path());
  const std::string key = "bookfile:large";

  ASSERT_EQ(app.request({{"cmd", "blob_write_open"}, {"args", {{"key", key}}}}), (nlohmann::json{{"ok", nullptr}}));
  Sha256 expected;
  for (std::size_t i = 0; i < kChunks; ++i) {
    const Bytes chunk = chunk_of(i);
    expected.update(chunk);
    // Chunks carry no offset, so the order of the calls alone decides where the bytes land.
    ASSERT_EQ(app.call_raw("blob_write_chunk_raw", {{"x-blob-key", key}}, chunk), (nlohmann::json{{"ok", nullptr}}))
        << "chunk " << i;
  }
  // The MIME type is given here, not at the open. The expected byteSize is 1048576 * 256 =
  // 268435456.
  EXPECT_EQ(app.request({{"cmd", "blob_write_commit"}, {"args", {{"key", key}, {"mimeType", "application/epub+zip"}}}}),
            (nlohmann::json{{"ok", {{"sha256", expected.finish_hex()}, {"byteSize", kChunk * kChunks}}}}));

  ASSERT_EQ(app.request({{"cmd", "blob_read_open"}, {"args", {{"key", key}}}}), (nlohmann::json{{"ok", kChunk * kChunks}}));
  for (std::size_t i = 0; i < kChunks; ++i) {
    // The last chunk, i = 255, starts at 267386880 and ends exactly at the blob's size.
    const Bytes got =
        ok_bytes(app.request({{"cmd", "blob_read_chunk"}, {"args", {{"key", key}, {"offset", i * kChunk}, {"length", kChunk}}}}));
    ASSERT_TRUE(got == chunk_of(i)) << "chunk " << i;
  }
  EXPECT_EQ(app.request({{"cmd", "blob_read_close"}, {"args", {{"key", key}}}}), (nlohmann::json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace qm::blobs

