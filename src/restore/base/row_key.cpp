/*
 * Packs primary-key values into one byte string and unpacks them again. The count goes in first,
 * then one value per key column, and both encoders write through the same helpers, so the decoder
 * needs to know one layout. It reads from the front, cuts off what it has used and accepts the
 * string only when nothing is left.
 */
#include "restore/base/row_key.h"

#include <sqlite3.h>

#include <bit>

#include "core/command_error.h"
#include "restore/base/value_encoding.h"

namespace qm::restore {
namespace {

CommandError null_primary_identity() { return CommandError::db("backup row has a null primary identity"); }
CommandError invalid_row_identity() { return CommandError::backup_invalid_archive("Invalid backup row identity"); }

void append_u64(RowKey& key, std::uint64_t v) {
  // The offset is taken before the resize and the pointer after it, because growing the vector may
  // move its bytes.
  const std::size_t at = key.size();
  key.resize(at + 8);
  store_u64_le(key.data() + at, v);
}

void append_tagged_fixed(RowKey& key, ValueTag tag, std::uint64_t body) {
  key.push_back(static_cast<std::uint8_t>(tag));
  append_u64(key, body);
}

// A text or blob may contain any byte, so no separator could mark its end; the length in front
// does. The text "ab" takes 1 + 8 + 2 = 11 bytes.
void append_tagged_bytes(RowKey& key, ValueTag tag, std::span<const std::uint8_t> bytes) {
  key.push_back(static_cast<std::uint8_t>(tag));
  append_u64(key, bytes.size());
  key.insert(key.end(), bytes.begin(), bytes.end());
}

}  // namespace

void append_row_key_count(RowKey& key, std::uint64_t count) { append_u64(key, count); }

void encode_row_key_value(RowKey& key, const sql::Statement& row, int col) {
  sqlite3_stmt* st = row.handle();
  // The type of the stored value decides, not the declared one: SQLite can hold an integer and a
  // text in the same column of different rows.
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      append_tagged_fixed(key, ValueTag::Integer, static_cast<std::uint64_t>(sqlite3_column_int64(st, col)));
      return;
    case SQLITE_FLOAT:
      append_tagged_fixed(key, ValueTag::Real, std::bit_cast<std::uint64_t>(sqlite3_column_double(st, col)));
      return;
    case SQLITE_TEXT:
      append_tagged_bytes(key, ValueTag::Text, stored_column_bytes(row, col, ValueTag::Text));
      return;
    case SQLITE_BLOB:
      append_tagged_bytes(key, ValueTag::Blob, stored_column_bytes(row, col, ValueTag::Blob));
      return;
    default:
      // SQLite lets ordinary tables hold null in a primary key that is neither an INTEGER PRIMARY
      // KEY nor declared NOT NULL, so this case can occur.
      throw null_primary_identity();
  }
}

void encode_row_key_value(RowKey& key, const sql::Value& value) {
  struct Visitor {
    RowKey& key;
    void operator()(std::monostate) const { throw null_primary_identity(); }
    void operator()(std::int64_t v) const { append_tagged_fixed(key, ValueTag::Integer, static_cast<std::uint64_t>(v)); }
    // The bits are copied as they are, so 0.0 and -0.0 give different keys although they compare
    // equal.
    void operator()(double v) const { append_tagged_fixed(key, ValueTag::Real, std::bit_cast<std::uint64_t>(v)); }
    void operator()(const std::string& v) const {
      append_tagged_bytes(key, ValueTag::Text, std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
    }
    void operator()(const std::vector<std::uint8_t>& v) const {
      append_tagged_bytes(key, ValueTag::Blob, v);
    }
  };
  std::visit(Visitor{key}, value);
}

std::vector<sql::Value> decode_backup_row_key(std::span<const std::uint8_t> key, std::uint64_t expected_count) {
  if (key.size() < 8) throw invalid_row_identity();
  const std::uint64_t count = load_u64_le(key.data());
  if (count != expected_count) throw invalid_row_identity();
  key = key.subspan(8);
  std::vector<sql::Value> values;
  // Every value takes at least 9 bytes, so a count the string cannot hold fails before any reservation.
  if (count > key.size() / 9) throw invalid_row_identity();
  values.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count test above reckons with the smallest values, so each round tests again: with a
    // count of 2 and 18 bytes, a first text of length 9 uses them all and leaves 0 for the second.
    if (key.size() < 9) throw invalid_row_identity();
    const std::uint8_t tag = key[0];
    const std::uint64_t body = load_u64_le(key.data() + 1);
    key = key.subspan(9);
    switch (static_cast<ValueTag>(tag)) {
      case ValueTag::Integer:
        values.emplace_back(static_cast<std::int64_t>(body));
        break;
      case ValueTag::Real:
        values.emplace_back(std::bit_cast<double>(body));
        break;
      case ValueTag::Text:
      case ValueTag::Blob: {
        if (body > key.size()) throw invalid_row_identity();
        const auto bytes = key.first(static_cast<std::size_t>(body));
        if (static_cast<ValueTag>(tag) == ValueTag::Text) {
          values.emplace_back(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else {
          values.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
        key = key.subspan(bytes.size());
        break;
      }
      default:
        throw invalid_row_identity();
    }
  }
  if (!key.empty()) throw invalid_row_identity();
  return values;
}

}  // namespace qm::restore
