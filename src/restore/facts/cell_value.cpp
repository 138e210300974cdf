#include "restore/facts/cell_value.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base64.h"
#include "core/decimal_text.h"
#include "core/hex.h"
#include "json/decode.h"
#include "json/encode.h"

namespace qm::restore {

// ---- cells and SQLite values ------------------------------------------------------------------------

namespace {

// A real's content: the 16 lower-case hex digits of its bits.
void append_real_bits(std::string& out, double value) {
  fmt::format_to(std::back_inserter(out), "{:016x}", std::bit_cast<std::uint64_t>(value));
}

}  // namespace

Cell cell_from_value(const sql::Value& value) {
  switch (value.index()) {
    case 1: return {CellType::Integer, std::to_string(std::get<1>(value))};
    case 2: {
      Cell cell{CellType::Real, {}};
      append_real_bits(cell.value, std::get<2>(value));
      return cell;
    }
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

void append_cell_json(std::string& out, const sql::Statement& row, int column) {
  switch (row.column_type(column)) {
    case SQLITE_INTEGER: {
      out += R"({"type":"integer","value":")";
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, row.column_int64(column));
      out.append(buf, r.ptr);
      break;
    }
    case SQLITE_FLOAT:
      out += R"({"type":"real","value":")";
      append_real_bits(out, row.column_double(column));
      break;
    case SQLITE_TEXT:
      out += R"({"type":"text","value":")";
      out += base64_encode(as_bytes(row.column_text(column)));
      break;
    case SQLITE_BLOB:
      out += R"({"type":"blob","value":")";
      out += base64_encode(row.column_blob(column));
      break;
    default: out += R"({"type":"null"})"; return;
  }
  out += "\"}";
}

CommandError invalid_restore_fact_error() {
  return CommandError::backup_invalid_archive("Invalid full-backup restore fact");
}

namespace {

// Optional single "+", then one or more hexadecimal digits of either case, in the unsigned 64-bit range.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t acc = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    if (acc > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    acc = (acc << 4) | static_cast<unsigned>(d);
  }
  return acc;
}

}  // namespace

sql::Value cell_to_sql_value(const Cell& cell) {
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
      if (d != d) throw invalid_restore_fact_error();  // NaN
      return d;
    }
    case CellType::Text: {
      // Decoded straight into the text: rows of long texts are the bulk of a restore.
      const auto size = base64_decoded_size(cell.value);
      if (!size) throw invalid_restore_fact_error();
      std::string text(*size, '\0');
      if (!base64_decode_into(cell.value, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()})) {
        throw invalid_restore_fact_error();
      }
      return text;
    }
    case CellType::Blob: {
      auto bytes = base64_decode(cell.value);
      if (!bytes) throw invalid_restore_fact_error();
      return std::move(*bytes);
    }
  }
  throw invalid_restore_fact_error();
}

std::vector<sql::Value> values_from_cells(std::span<const Cell> cells) {
  std::vector<sql::Value> out;
  out.reserve(cells.size());
  for (const Cell& c : cells) out.push_back(cell_to_sql_value(c));
  return out;
}

// ---- JSON -------------------------------------------------------------------------------------------
// Decoding goes through the record frame: the wire forms below describe a cell (an adjacently tagged
// union whose four non-null contents are the strings as given) and a row patch (undeclared members
// refused), so the failure texts are the reader's own.

namespace {

constexpr std::string_view kCellTypeNames[] = {"null", "integer", "real", "text", "blob"};

struct NullCellContent {};
constexpr auto describe_record(json::RecordTag<NullCellContent>) { return json::unit_variant<NullCellContent>(); }

// Alternatives in CellType order. The contents are only checked for being strings here; what they mean
// is cell_to_sql_value's business.
using CellForm = std::variant<NullCellContent, std::string, std::string, std::string, std::string>;
constexpr auto describe_union(json::UnionTag<CellForm>) {
  return json::adjacently_tagged<CellForm>("Cell", "type", "value", {"null", "integer", "real", "text", "blob"},
                                           {"Null", "Integer", "Real", "Text", "Blob"});
}

struct RowPatchForm {
  std::string table;
  std::vector<std::string> columns;
  std::vector<CellForm> values;
  bool delete_row = false;
};
constexpr auto describe_record(json::RecordTag<RowPatchForm>) {
  using namespace qm::json;
  return record<RowPatchForm>("RowPatch", Unknown::refuse, member("table", &RowPatchForm::table),
                              member("columns", &RowPatchForm::columns), member("values", &RowPatchForm::values),
                              member("delete", &RowPatchForm::delete_row));
}

Cell cell_from_form(CellForm&& form) {
  // The alternatives share one type, so the content is taken by position.
  switch (form.index()) {
    case 1: return {CellType::Integer, std::move(std::get<1>(form))};
    case 2: return {CellType::Real, std::move(std::get<2>(form))};
    case 3: return {CellType::Text, std::move(std::get<3>(form))};
    case 4: return {CellType::Blob, std::move(std::get<4>(form))};
    default: return {CellType::Null, {}};
  }
}

RowPatch row_patch_from_form(RowPatchForm&& form) {
  RowPatch patch;
  patch.table = std::move(form.table);
  patch.columns = std::move(form.columns);
  patch.values.reserve(form.values.size());
  for (CellForm& v : form.values) patch.values.push_back(cell_from_form(std::move(v)));
  patch.delete_row = form.delete_row;
  return patch;
}

// Runs a decoder, giving its failure as the engine's JSON error.
template <class F>
auto decoded(F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
}

CellForm form_of(const Cell& cell) {
  switch (cell.type) {
    case CellType::Integer: return CellForm{std::in_place_index<1>, cell.value};
    case CellType::Real: return CellForm{std::in_place_index<2>, cell.value};
    case CellType::Text: return CellForm{std::in_place_index<3>, cell.value};
    case CellType::Blob: return CellForm{std::in_place_index<4>, cell.value};
    case CellType::Null: break;
  }
  return CellForm{std::in_place_index<0>};
}

RowPatchForm form_of(const RowPatch& patch) {
  RowPatchForm form{patch.table, patch.columns, {}, patch.delete_row};
  form.values.reserve(patch.values.size());
  for (const Cell& c : patch.values) form.values.push_back(form_of(c));
  return form;
}

}  // namespace

Cell cell_from_json(const nlohmann::json& json) {
  return decoded([&] { return cell_from_form(json::decode_value<CellForm>(json)); });
}

RowPatch row_patch_from_json(const nlohmann::json& json) {
  return decoded([&] { return row_patch_from_form(json::decode_value<RowPatchForm>(json)); });
}

std::string row_patch_to_json_text(const RowPatch& patch) { return json::encode_json_text(form_of(patch)); }

namespace {

// The lines of the restore facts have one exact shape: the members in declaration order, no white space,
// and names and contents of printable ASCII that need no escape. Decoding them is most of what a restore
// costs the projector, so that shape is read here directly. Whatever departs from it (another order,
// an escape, other bytes, white space, a member more or less) goes to the general decoder, which reads
// the canonical shape to the same patch and gives the rest its own answer.
class CanonicalPatchText {
 public:
  explicit CanonicalPatchText(std::string_view text) : text_(text) {}

  std::optional<RowPatch> read() {
    RowPatch patch;
    if (!literal(R"({"table":)") || !string(patch.table) || !literal(R"(,"columns":[)")) return std::nullopt;
    if (!literal("]")) {
      do {
        if (!string(patch.columns.emplace_back())) return std::nullopt;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal(R"(,"values":[)")) return std::nullopt;
    if (!literal("]")) {
      do {
        if (!cell(patch.values.emplace_back())) return std::nullopt;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (literal(R"(,"delete":true})")) {
      patch.delete_row = true;
    } else if (!literal(R"(,"delete":false})")) {
      return std::nullopt;
    }
    // The line's own feed is the only text allowed after the object.
    if (at_ < text_.size() && text_[at_] == '\n') ++at_;
    if (at_ != text_.size()) return std::nullopt;
    return patch;
  }

 private:
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  bool string(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    const std::size_t begin = ++at_;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '"') {
        out.assign(text_.substr(begin, at_ - begin));
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  bool cell(Cell& out) {
    if (literal(R"({"type":"null"})")) {
      out = {CellType::Null, {}};
      return true;
    }
    if (!literal(R"({"type":")")) return false;
    // The names in CellType order; the null cell, which has no value, was read above.
    for (std::size_t type = 1; type < std::size(kCellTypeNames); ++type) {
      if (!literal(kCellTypeNames[type])) continue;
      out.type = static_cast<CellType>(type);
      return literal(R"(","value":)") && string(out.value) && literal("}");
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

RowPatch row_patch_from_json_text(std::string_view text) {
  if (std::optional<RowPatch> patch = CanonicalPatchText(text).read()) return std::move(*patch);
  return decoded([&] { return row_patch_from_form(json::decode_json<RowPatchForm>(text)); });
}

}  // namespace qm::restore