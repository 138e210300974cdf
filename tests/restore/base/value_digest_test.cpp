/*
 * Pins the bytes that one SQL value adds to a digest: a marker for its storage class, then a fixed
 * eight-byte number, or a byte count followed by the bytes. Large values are hashed in slices with
 * a checkpoint before each, which is where a cancellation takes effect. The expected bytes are
 * written out by hand and hashed in one piece, so the encoder is not compared with itself.
 */
#include "restore/base/value_digest.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backup/backup_tasks.h"
#include "core/hex.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

sql::Connection value_test_db() { return sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

std::string digest_of_bytes(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

TEST(ValueDigest, EncodingOfEachStorageClass) {
  auto conn = value_test_db();
  struct Case {
    const char* rule;
    const char* select_expr;
    // The literals are split into marker, number or count, and content. The marker keeps text 1
    // apart from integer 1. The count keeps neighbouring values apart: "ab" then "c" differs from
    // "a" then "bc".
    const char* hex;
    // One checkpoint runs for each slice that is begun, so an empty value has none.
    int checkpoints;
  } cases[] = {
      {"null is one byte", "NULL", "00", 0},
      {"integer 1", "1", "01" "0100000000000000", 0},
      {"integer -1 in two's complement", "-1", "01" "ffffffffffffffff", 0},
      {"real 1.0 as its bit pattern", "1.0", "02" "000000000000f03f", 0},
      {"text abc as sized bytes", "'abc'", "03" "0300000000000000" "616263", 1},
      {"text 1 differs from integer 1", "'1'", "03" "0100000000000000" "31", 1},
      {"empty text runs no checkpoint", "''", "03" "0000000000000000", 0},
      {"empty blob", "x''", "04" "0000000000000000", 0},
      {"text that is not UTF-8 keeps its bytes", "CAST(x'c3' AS TEXT)", "03" "0100000000000000" "c3", 1},
  };
  for (const auto& c : cases) {
    sql::Statement st = conn.prepare(std::string("SELECT ") + c.select_expr);
    ASSERT_TRUE(st.step());
    Sha256 hasher;
    int calls = 0;
    digest_sql_value(hasher, st, 0, [&] { ++calls; });
    EXPECT_EQ(hasher.finish_hex(), digest_of_bytes(*hex_decode(c.hex))) << c.rule;
    EXPECT_EQ(calls, c.checkpoints) << c.rule;
  }
}

TEST(ValueDigest, LargeValuesGoInSlicesWithACheckpointBeforeEach) {
  constexpr std::size_t kMiB = 1'048'576;
  struct Case {
    const char* rule;
    std::size_t size;
    int checkpoints;
  } cases[] = {
      {"exactly 1 MiB", kMiB, 1},
      {"1 MiB and one byte", kMiB + 1, 2},
      {"2.5 MiB: 1 MiB, 1 MiB, 0.5 MiB", kMiB * 5 / 2, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> blob(c.size);
    // A pattern rather than one repeated byte, so that a slice starting one byte off would change
    // the hash.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Sha256 hasher;
    int calls = 0;
    digest_sized_bytes(hasher, blob, [&] { ++calls; });
    EXPECT_EQ(calls, c.checkpoints) << c.rule;
    // Slicing never changes the bytes: the count and the blob as one piece.
    std::vector<std::uint8_t> whole(8);
    // Writes the size as eight bytes, lowest first. For 2.5 MiB, 2621440 or 0x280000, that is 00
    // 00 28 and five zero bytes.
    for (int i = 0; i < 8; ++i) whole[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.size >> (8 * i));
    whole.insert(whole.end(), blob.begin(), blob.end());
    EXPECT_EQ(hasher.finish_hex(), digest_of_bytes(whole)) << c.rule;
  }
}

TEST(ValueDigest, FailingCheckpointStopsBeforeTheNextSlice) {
  // A real task cancelled (as by the cancel command) after the first slice was hashed.
  backup::BackupTasks tasks;
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, "main", "6b1f1b8e-7a43-4c1f-9f57-0d3a1f8a2b11"});
  constexpr std::size_t kMiB = 1'048'576;
  std::vector<std::uint8_t> blob(kMiB * 5 / 2, 0xab);
  // Lives outside the failing call, so what was hashed before the error can still be read.
  Sha256 hasher;
  int calls = 0;
  const CommandError err = error_of([&] {
    digest_sized_bytes(hasher, blob, [&] {
      // Call 2 comes after the first slice. It cancels and then checks, so this same call throws
      // and the second slice is not hashed.
      if (++calls == 2) backup::cancel_backup_task(tasks, "main", std::nullopt);
      backup::backup_cancelled_error(guard);
    });
  });
  EXPECT_EQ(err, CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_EQ(calls, 2);
  // What the hasher holds: the count and the first slice, nothing after.
  std::vector<std::uint8_t> partial = {0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The count goes in before any slice, so it gives the full 2.5 MiB although just 1 MiB of
  // content follows.
  partial.insert(partial.end(), blob.begin(), blob.begin() + kMiB);
  EXPECT_EQ(hasher.finish_hex(), digest_of_bytes(partial));
}

TEST(ValueDigest, MarkersAndCounts) {
  Sha256 hasher;
  digest_u8(hasher, 0x0c);
  // Eight different bytes show the order: the lowest, 08, comes first. Neither helper adds a
  // marker or count of its own.
  digest_u64_le(hasher, 0x0102030405060708ULL);
  EXPECT_EQ(hasher.finish_hex(), digest_of_bytes(*hex_decode("0c" "0807060504030201")));
}

}  // namespace
}  // namespace qm::restore
