/*
 * Carries database values through JSON and back without loss. On the way out, SQLite values become
 * cells, each a type with a text form, and cells and row patches become ordered JSON. On the way
 * in, the JSON readers check only structure and member types; the text inside a cell is parsed
 * later, when value_from_cell turns it into a SQLite value. The two stages fail differently: a
 * malformed structure raises a JSON error, while text that does not fit its cell type raises the
 * restore-fact error.
 */
#include "storage/cell_value.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <limits>

#include "core/base64.h"

namespace qm::storage {

// ---- cells and SQLite values ------------------------------------------------------------------------

Cell cell_from_value(const sql::Value& value) {
  // The case numbers are the positions of the alternatives in sql::Value, so reordering that
  // variant would change what each case reads. Any other index gives a null cell.
  switch (value.index()) {
    case 1: return {CellType::Integer, std::to_string(std::get<1>(value))};
    // Stores the 64 bits of the double as 16 hexadecimal digits, not a decimal, so that the exact
    // value returns, negative zero included: 1.0 becomes 3ff0000000000000.
    case 2: return {CellType::Real, fmt::format("{:016x}", std::bit_cast<std::uint64_t>(std::get<2>(value)))};
    // Base64 keeps bytes that JSON text could not hold as they are, such as invalid UTF-8.
    case 3: return {CellType::Text, base64_encode(as_bytes(std::get<3>(value)))};
    case 4: return {CellType::Blob, base64_encode(std::get<4>(value))};
    default: return {CellType::Null, {}};
  }
}

std::vector<Cell> cells_of_row(const sql::Statement& row) {
  const int n = row.column_count();
  std::vector<Cell> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(cell_from_value(row.column_value(i)));
  return out;
}

CommandError invalid_restore_fact_error() {
  return new_app_error("backup/invalid-archive", "Invalid full-backup restore fact");
}

namespace {

// Optional single sign, then one or more decimal digits, in the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so the smallest value fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Both tests run before the multiplication and subtraction, whose overflow would be undefined.
    // With acc at -922337203685477580, a digit 8 just reaches the minimum and is accepted, while a
    // 9 is refused.
    if (acc < kMin / 10 || acc * 10 < kMin + d) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // The minimum has no positive counterpart: "9223372036854775808" is refused, while the same
  // digits after "-" are accepted above.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

// Optional single "+", then one or more hexadecimal digits of either case, in the unsigned 64-bit range.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  // A "-" is not removed, so it fails the digit test below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t acc = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // The top four bits must be clear before the shift, or they would be lost. Sixteen "f" digits
    // pass and a seventeenth is refused; leading zeros do not count towards the limit.
    if (acc > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    acc = (acc << 4) | d;
  }
  return acc;
}

}  // namespace

// The inverse of cell_from_value, but more lenient about spelling: "+7" and "007" both read as the
// integer 7. For a null cell the text is ignored.
sql::Value value_from_cell(const Cell& cell) {
  switch (cell.type) {
    case CellType::Null: return std::monostate{};
    case CellType::Integer: {
      auto v = parse_decimal_i64(cell.value);
      if (!v) throw invalid_restore_fact_error();
      return *v;
    }
    case CellType::Real: {
      auto bits = parse_hex_u64(cell.value);
      if (!bits) throw invalid_restore_fact_error();
      const double d = std::bit_cast<double>(*bits);
      // NaN is the one value unequal to itself. SQLite turns a bound NaN into NULL, so it could
      // not be restored as a real.
      if (d != d) throw invalid_restore_fact_error();  // NaN
      return d;
    }
    case CellType::Text: {
      auto bytes = base64_decode(cell.value);
      if (!bytes) throw invalid_restore_fact_error();
      return std::string(bytes->begin(), bytes->end());
    }
    case CellType::Blob: {
      auto bytes = base64_decode(cell.value);
      if (!bytes) throw invalid_restore_fact_error();
      return std::move(*bytes);
    }
  }
  // Reached only when type holds a number outside the enumeration.
  throw invalid_restore_fact_error();
}

std::vector<sql::Value> values_from_cells(std::span<const Cell> cells) {
  std::vector<sql::Value> out;
  out.reserve(cells.size());
  // The first bad cell throws, so the caller gets either the whole row in order or nothing.
  for (const Cell& c : cells) out.push_back(value_from_cell(c));
  return out;
}

// ---- JSON -------------------------------------------------------------------------------------------
// Structural errors use the wording of the engine's JSON reader for records: unknown variants and
// fields, missing fields, and values of the wrong type.

namespace {

// Must stay in the order of CellType: cell_to_json indexes it by the enum value, and
// cell_from_json casts the index back.
constexpr std::string_view kCellTypeNames[] = {"null", "integer", "real", "text", "blob"};

std::string unexpected(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", j.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", j.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void invalid_type(const nlohmann::json& j, std::string_view expected) {
  throw map_json_error(fmt::format("invalid type: {}, expected {}", unexpected(j), expected));
}

// The reference points into j, so it must not outlive it.
const std::string& expect_string(const nlohmann::json& j) {
  if (!j.is_string()) invalid_type(j, "a string");
  return j.get_ref<const std::string&>();
}

}  // namespace

nlohmann::ordered_json cell_to_json(const Cell& cell) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = kCellTypeNames[static_cast<int>(cell.type)];
  // A null cell is written without a "value" member, which cell_from_json accepts.
  if (cell.type != CellType::Null) out["value"] = cell.value;
  return out;
}

Cell cell_from_json(const nlohmann::json& json) {
  if (!json.is_object()) invalid_type(json, "adjacently tagged enum Cell");
  const nlohmann::json* type = nullptr;
  const nlohmann::json* value = nullptr;
  // Members are collected first and judged after the loop, so "value" may come before "type". An
  // unknown member is reported ahead of a missing one.
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() == "type") type = &it.value();
    else if (it.key() == "value") value = &it.value();
    else throw map_json_error(fmt::format("unknown field `{}`, expected `type` or `value`", it.key()));
  }
  if (!type) throw map_json_error("missing field `type`");
  if (!type->is_string()) invalid_type(*type, "variant identifier");
  const std::string& name = type->get_ref<const std::string&>();
  int index = -1;
  for (int i = 0; i < 5; ++i)
    if (name == kCellTypeNames[i]) index = i;
  if (index < 0)
    throw map_json_error(
        fmt::format("unknown variant `{}`, expected one of `null`, `integer`, `real`, `text`, `blob`", name));
  Cell cell{static_cast<CellType>(index), {}};
  if (cell.type == CellType::Null) {
    // For a null cell "value" may be absent or null; anything else is refused.
    if (value && !value->is_null()) invalid_type(*value, "unit");
    return cell;
  }
  if (!value) throw map_json_error("missing field `value`");
  // Only checked to be a string. {"type":"integer","value":"12x"} is read here and fails later in
  // value_from_cell.
  cell.value = expect_string(*value);
  return cell;
}

nlohmann::ordered_json row_patch_to_json(const RowPatch& patch) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["table"] = patch.table;
  out["columns"] = patch.columns;
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const Cell& c : patch.values) values.push_back(cell_to_json(c));
  out["values"] = std::move(values);
  out["delete"] = patch.delete_row;
  return out;
}

RowPatch row_patch_from_json(const nlohmann::json& json) {
  // A record also reads from an array of its members in declaration order.
  const nlohmann::json* table = nullptr;
  const nlohmann::json* columns = nullptr;
  const nlohmann::json* values = nullptr;
  const nlohmann::json* del = nullptr;
  // Both forms only set the four pointers, so the type checks further down are shared by them. The
  // pointers refer into json, which outlives them.
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& k = it.key();
      if (k == "table") table = &it.value();
      else if (k == "columns") columns = &it.value();
      else if (k == "values") values = &it.value();
      else if (k == "delete") del = &it.value();
      else
        throw map_json_error(
            fmt::format("unknown field `{}`, expected one of `table`, `columns`, `values`, `delete`", k));
    }
    // A null pointer means the key was absent. A key present with the value null passes here and
    // fails the type check below. With several keys absent, the first in this order is reported.
    if (!table) throw map_json_error("missing field `table`");
    if (!columns) throw map_json_error("missing field `columns`");
    if (!values) throw map_json_error("missing field `values`");
    if (!del) throw map_json_error("missing field `delete`");
  } else if (json.is_array()) {
    // The array form needs exactly four elements, taken by position: table, columns, values,
    // delete.
    if (json.size() != 4)
      throw map_json_error(
          json.size() < 4 ? fmt::format("invalid length {}, expected struct RowPatch with 4 elements", json.size())
                          : fmt::format("invalid length {}, expected fewer elements in array", json.size()));
    table = &json[0];
    columns = &json[1];
    values = &json[2];
    del = &json[3];
  } else {
    invalid_type(json, "struct RowPatch");
  }

  RowPatch patch;
  patch.table = expect_string(*table);
  if (!columns->is_array()) invalid_type(*columns, "a sequence");
  for (const auto& c : *columns) patch.columns.push_back(expect_string(c));
  if (!values->is_array()) invalid_type(*values, "a sequence");
  for (const auto& v : *values) patch.values.push_back(cell_from_json(v));
  if (!del->is_boolean()) invalid_type(*del, "a boolean");
  patch.delete_row = del->get<bool>();
  return patch;
}

std::string row_patch_to_json_text(const RowPatch& patch) { return row_patch_to_json(patch).dump(); }

RowPatch row_patch_from_json_text(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Turns the parser's exception into the same kind of error as the structural ones. The
    // conversion below stays outside the try, so its own errors pass through unchanged.
    throw map_json_error(e.what());
  }
  return row_patch_from_json(parsed);
}

}  // namespace qm::storage
