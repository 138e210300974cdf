// Row keys: the byte string that names one row of one table by its primary-key values, as the restore
// plan stores it in row_matches.row_key and as the review, the choices and the apply read it back. The
// count of key columns as a u64, then each key value in ascending primary-key position, tagged and
// encoded as in restore/base/value_encoding.h; there is no tag for null, and no header or terminator. Equal
// keys on two databases give byte-equal row keys; integer 1 and real 1.0 give different ones.
//
// Pure byte code over a statement's current row (the encoder) or a byte string (the decoder); runs on the
// thread that holds the statement's connection.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/sqlite.h"

namespace qm::restore {

using RowKey = std::vector<std::uint8_t>;

// Appends the count of key columns, the first 8 bytes of every key.
void append_row_key_count(RowKey& key, std::uint64_t count);
// Appends column `col` of the statement's current row as one key value. A null throws "db/error"
// "backup row has a null primary identity" and appends nothing; the caller drops the key it began.
void encode_row_key_value(RowKey& key, const sql::Statement& row, int col);
// The same for an owned value.
void encode_row_key_value(RowKey& key, const sql::Value& value);

// The key values of `key`, in key order, which must hold exactly `expected_count` of them. A short
// string, another count, a tag that is not 1 to 4, a length past the end and bytes left over all throw
// "backup/invalid-archive" "Invalid backup row identity". Text bytes are not checked for UTF-8.
std::vector<sql::Value> decode_backup_row_key(std::span<const std::uint8_t> key, std::uint64_t expected_count);

}  // namespace qm::restore
