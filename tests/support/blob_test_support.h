// A real database in a temporary data directory for the blob tests, with small readers of the two blob
// tables and helpers to make bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::blobs::testing {

using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes_of;

// The SHA-256 of "hello".
inline constexpr std::string_view kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// One blob_objects row as blob_row reads it. The fields stand in the order of its SELECT, because
// the row is built by position; optional fields keep a NULL apart from an empty text or a zero.
struct BlobRow {
  std::string kind;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
  std::optional<std::string> storage_uri;
  std::int64_t sync_required = 0;
  std::string created_at;
  std::optional<std::string> deleted_at;
};

// One blob_sync_state row, also filled by position, in the column order of push_row's SELECT.
struct PushRow {
  std::string push_state;
  std::optional<std::string> pushed_at;
  std::optional<std::string> remote_uri;
  std::optional<std::string> last_error;
  std::string updated_at;
};

// How many put records wait in `data_dir`'s records folder.
inline std::size_t put_record_count(const std::filesystem::path& data_dir) {
  // With an error code the iterator of a folder that cannot be opened, such as one not yet
  // created, equals the end, so the count is 0 instead of an exception.
  std::error_code ec;
  std::size_t n = 0;
  // The bool adds 1 for a regular file and 0 for anything else, such as a subfolder.
  for (const auto& e : std::filesystem::directory_iterator(data_dir / kBlobPutsDirName, ec)) n += e.is_regular_file();
  return n;
}

class BlobDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connection and path are taken out of this local result; whatever else it holds ends with
    // SetUp.
    auto opened = db::open_database(dir_.path() / "data");
    conn_ = std::move(opened.connection);
    data_dir_ = opened.data_dir.path();
  }

  sql::Connection& conn() { return conn_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path blob_path(std::string_view file_name) const { return data_dir_ / "blobs" / file_name; }
  // Stores `text` under `key` as a PNG image.
  void put(std::string_view key, std::string_view text) {
    store_blob_bytes(conn_, data_dir_, key, "image/png", bytes_of(text));
  }

  // Empty when the key has no row. A row with deleted_at set is still returned, as the query does
  // not filter on it.
  std::optional<BlobRow> blob_row(std::string_view key) {
    auto st = db::prepare_statement(conn_,
                                         "SELECT kind, mime_type, byte_size, sha256, storage_uri, sync_required, "
                                         "created_at, deleted_at FROM blob_objects WHERE key = ?1");
    return db::query_row_optional(st, {key}, [](const db::Row& r) {
      return BlobRow{r.text(0),         r.optional_text(1), r.optional_integer(2), r.optional_text(3),
                     r.optional_text(4), r.integer(5),      r.text(6),             r.optional_text(7)};
    });
  }

  // Empty when nothing is recorded for the key, even if blob_row finds the blob itself.
  std::optional<PushRow> push_row(std::string_view key) {
    auto st = db::prepare_statement(
        conn_, "SELECT push_state, pushed_at, remote_uri, last_error, updated_at FROM blob_sync_state WHERE blob_key = ?1");
    return db::query_row_optional(st, {key}, [](const db::Row& r) {
      return PushRow{r.text(0), r.optional_text(1), r.optional_text(2), r.optional_text(3), r.text(4)};
    });
  }

  void exec(std::string_view sql) { conn_.exec(sql); }

 private:
  // Declared before the connection so that it is destroyed after it: the database closes while its
  // directory object still lives.
  testing_support::TempDir dir_;
  sql::Connection conn_;
  std::filesystem::path data_dir_;
};

}  // namespace qm::blobs::testing
