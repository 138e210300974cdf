// The write session's buffer: whatever the sizes and kinds of its chunks, its pieces put together are the
// bytes appended, in order, and its digest is theirs; a large chunk handed over whole is kept without a
// copy, and bytes already held never move as the buffer grows. A content past the memory-file minimum
// is held whole, in order, in a memory file.
#include "blobs/blob_write_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"

namespace qm::blobs {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes chunk(std::size_t n, std::uint8_t seed) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 256);
  return bytes;
}

// One chunk appended to a buffer: its size, and whether it is handed over (moved in) or copied from a
// view.
struct Step {
  std::size_t size;
  bool handed_over;
};

// Appends a chunk of each step's size, each with its own seed, and answers the bytes appended.
Bytes append_steps(BlobWriteBuffer& buffer, const std::vector<Step>& steps) {
  Bytes expected;
  std::uint8_t seed = 1;
  for (const Step& step : steps) {
    Bytes bytes = chunk(step.size, seed++);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    if (step.handed_over)
      buffer.append(std::move(bytes));
    else
      buffer.append(std::span<const std::uint8_t>(bytes));
  }
  return expected;
}

Bytes joined(const BlobWriteBuffer& buffer) {
  Bytes out;
  for (const auto piece : buffer.pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// The whole content of the buffer's memory file.
Bytes file_content(const BlobWriteBuffer& buffer) {
  struct stat info {};
  if (::fstat(buffer.memory_file(), &info) != 0) return {};
  Bytes out(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  if (pread_full(buffer.memory_file(), 0, out, got)) return {};
  out.resize(got);
  return out;
}

constexpr std::size_t kWhole = BlobWriteBuffer::kWholePieceMinimum;
constexpr std::size_t kGather = BlobWriteBuffer::kGatherPieceSize;
constexpr std::size_t kFileMinimum = BlobWriteBuffer::kMemoryFileMinimum;

TEST(BlobWriteBuffer, HoldsTheBytesInOrderWithTheirDigest) {
  struct Case {
    std::string_view layout;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"empty chunks", {{0, false}, {0, true}}},
      {"small copied chunks filling more than one gathered piece",
       {{kGather - 1, false}, {2, false}, {kGather, false}}},
      {"large chunks handed over", {{kWhole, true}, {4 * kWhole, true}}},
      {"a small chunk handed over is copied", {{kWhole - 1, true}, {1, true}}},
      {"small chunks after a large one", {{kWhole * 2, true}, {3, false}, {5, true}, {kGather + 7, false}}},
      {"a large chunk copied from a view", {{3 * kGather + 1, false}}},
  };
  for (const Case& c : cases) {
    BlobWriteBuffer buffer;
    const Bytes expected = append_steps(buffer, c.steps);
    EXPECT_EQ(buffer.size(), expected.size()) << c.layout;
    EXPECT_EQ(joined(buffer), expected) << c.layout;
    for (const auto piece : buffer.pieces()) EXPECT_FALSE(piece.empty()) << c.layout;
    EXPECT_EQ(buffer.finish_sha256_hex(), hex_lower(sha256(expected))) << c.layout;
  }
}

TEST(BlobWriteBuffer, KeepsLargeChunksWithoutACopyAndNeverMovesHeldBytes) {
  BlobWriteBuffer buffer;
  Bytes first = chunk(kWhole, 1);
  const std::uint8_t* first_bytes = first.data();
  buffer.append(std::move(first));
  buffer.append(std::span<const std::uint8_t>(chunk(10, 2)));
  const std::uint8_t* gathered = buffer.pieces().back().data();
  for (std::uint8_t i = 0; i < 100; ++i) buffer.append(std::span<const std::uint8_t>(chunk(1000, i)));
  Bytes third = chunk(2 * kWhole, 3);
  const std::uint8_t* third_bytes = third.data();
  buffer.append(std::move(third));

  const auto pieces = buffer.pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].data(), first_bytes);
  EXPECT_EQ(pieces[1].data(), gathered);  // filled in place, never reallocated
  EXPECT_EQ(pieces[1].size(), 10u + 100u * 1000u);
  EXPECT_EQ(pieces[2].data(), third_bytes);
}

TEST(BlobWriteBuffer, AContentPastTheMemoryFileMinimumIsHeldInOrderInAMemoryFile) {
  struct Case {
    std::string_view layout;
    std::vector<Step> steps;
    bool in_file;
  };
  const std::vector<Case> cases = {
      {"exactly the minimum stays in pieces", {{kFileMinimum, true}}, false},
      {"one byte past it in one chunk handed over", {{kFileMinimum + 1, true}}, true},
      {"one byte past it in one chunk copied", {{kFileMinimum + 1, false}}, true},
      {"pieces kept whole and gathered, then the chunk that crosses",
       {{kWhole, true}, {10, false}, {kFileMinimum - kWhole - 10, false}, {1, false}}, true},
      {"chunks of every kind after the crossing",
       {{kFileMinimum, true}, {kWhole, true}, {3, false}, {5, true}, {2 * kGather, true}}, true},
  };
  for (const Case& c : cases) {
    BlobWriteBuffer buffer;
    const Bytes expected = append_steps(buffer, c.steps);
    EXPECT_EQ(buffer.size(), expected.size()) << c.layout;
    EXPECT_EQ(buffer.memory_file() >= 0, c.in_file) << c.layout;
    if (c.in_file) {
      EXPECT_TRUE(buffer.pieces().empty()) << c.layout;
      EXPECT_EQ(file_content(buffer), expected) << c.layout;
    } else {
      EXPECT_EQ(joined(buffer), expected) << c.layout;
    }
    EXPECT_EQ(buffer.finish_sha256_hex(), hex_lower(sha256(expected))) << c.layout;
  }
}

}  // namespace
}  // namespace qm::blobs
