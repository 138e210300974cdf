// The query frame every store function reads the database through: preparation, the parameter check,
// binding in order, the single step of a single-row query or the steps of a multi-row query, "no row",
// typed column reads, and the error texts of each failure kind.
//
// Every failure is thrown as the CommandError that map_db_error makes of the kind's text ("db/locked"
// or "fs/no-space" only for engine failures with those result codes, "db/error" for all else). The
// frame writes nothing and opens no transaction. It runs on the thread that holds the connection (the
// `Db` lock for the main connection); a Row is valid only until its statement steps again or resets.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::db {

// ---- error kinds ------------------------------------------------------------------------------------
// Each returns the CommandError of one kind, with the kind's exact text as the message.

// "Query returned no rows"
CommandError no_row_returned_error();
// "Wrong number of parameters passed to query. Got <supplied>, needed <expected>"
CommandError parameter_count_mismatch_error(int supplied, int expected);
// "Invalid column index: <position>"
CommandError column_index_out_of_range_error(int position);
// "Invalid column name: <name>"
CommandError unknown_column_name_error(std::string_view name);
// "Invalid column type <class> at index: <position>, name: <column name>"
CommandError column_type_mismatch_error(int sqlite_type, int position, std::string_view column_name);
// "Conversion error from type <class> at index: <position>, <cause>"
CommandError column_conversion_failure_error(int sqlite_type, int position, std::string_view cause);
// "Integer <value> out of range at index <position>"
CommandError integer_out_of_range_error(std::int64_t value, int position);
// "Query is not read-only": a row whose value the query's reader refuses to take as read.
CommandError query_rejected_error();
// The cause's text itself.
CommandError parameter_conversion_failure_error(std::string_view cause);
// "<SQLite message> in <sql> at offset <position>"
CommandError statement_text_error(std::string_view message, std::string_view sql, int offset);

// "Null", "Integer", "Real", "Text" or "Blob" for an SQLITE_* storage class.
std::string_view storage_class_name(int sqlite_type);

// ---- preparation ------------------------------------------------------------------------------------

// Prepares a statement for one call; a fault that SQLite locates in the SQL text fails with the
// statement text error, any other with the engine's error.
sql::Statement prepare_statement(sql::Connection& conn, std::string_view sql);
// The same through the connection's statement cache (hot paths only).
sql::CachedStatement prepare_cached_statement(sql::Connection& conn, std::string_view sql);

// ---- parameters -------------------------------------------------------------------------------------

// One parameter value, viewing the caller's data, which has to live until the query call returns: the
// frame's calls bind texts and bytes in place and clear the bindings before they return.
class Param {
 public:
  Param(std::nullptr_t) : kind_(Kind::Null) {}
  Param(std::nullopt_t) : kind_(Kind::Null) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Integer;
      integer_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = static_cast<std::uint64_t>(v);
    }
  }
  Param(bool v) : kind_(Kind::Integer), integer_(v ? 1 : 0) {}
  Param(double v) : kind_(Kind::Real), real_(v) {}
  Param(std::string_view v) : kind_(Kind::Text), text_(v) {}
  Param(const char* v) : kind_(Kind::Text), text_(v) {}
  Param(const std::string& v) : kind_(Kind::Text), text_(v) {}
  Param(std::span<const std::uint8_t> v) : kind_(Kind::Bytes), bytes_(v) {}
  Param(const std::vector<std::uint8_t>& v) : kind_(Kind::Bytes), bytes_(v) {}
  Param(const sql::Value& v) : kind_(Kind::Value), value_(&v) {}
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}

  // Binds at `index`, texts and bytes in place when `in_place` (else SQLite copies them); an unsigned
  // value above the signed 64-bit range is a parameter conversion failure.
  void bind(sql::Statement& st, int index, bool in_place = false) const;

 private:
  enum class Kind { Null, Integer, Unsigned, Real, Text, Bytes, Value };
  Kind kind_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double real_ = 0;
  std::string_view text_;
  std::span<const std::uint8_t> bytes_;
  const sql::Value* value_ = nullptr;
};

using Params = std::initializer_list<Param>;

// ---- rows -------------------------------------------------------------------------------------------

// A column chosen by 0-based position or by name (the first column whose name equals it ignoring ASCII
// case).
struct Col {
  Col(int position) : position(position) {}
  Col(std::string_view name) : position(-1), name(name) {}
  Col(const char* name) : position(-1), name(name) {}
  int position;
  std::string_view name;
};

// The current row of a stepped statement, read through the conversions of the frame. No conversion
// coerces between storage classes except INTEGER into real.
class Row {
 public:
  explicit Row(const sql::Statement& st) : st_(&st) {}

  int column_count() const;
  // The position of a named column, or the unknown-column-name failure.
  int column_index(std::string_view name) const;

  std::int64_t integer(Col c) const;                    // INTEGER
  std::uint64_t count(Col c) const;                     // INTEGER, not negative
  std::optional<std::int64_t> optional_integer(Col c) const;
  bool boolean(Col c) const;                            // INTEGER, true when not 0
  std::optional<bool> optional_boolean(Col c) const;
  double real(Col c) const;                             // REAL, or INTEGER converted
  std::string text(Col c) const;                        // TEXT, valid UTF-8
  std::optional<std::string> optional_text(Col c) const;
  std::vector<std::uint8_t> bytes(Col c) const;         // BLOB
  // Optional text parsed by json_value_from_sql_text; absent for NULL.
  std::optional<nlohmann::json> json(Col c) const;
  // The value in its stored class, unconverted.
  sql::Value value(Col c) const;
  // The SQLITE_* storage class of the value.
  int type(Col c) const;

  const sql::Statement& statement() const { return *st_; }

 private:
  // The in-place text readers of db/row_text.h resolve positions as the members do.
  friend std::string_view text_view(const Row& row, int column);
  friend std::optional<std::string_view> optional_text_view(const Row& row, int column);
  int resolve(Col c) const;
  const sql::Statement* st_;
};

// Parses a text read from a column as exactly one JSON document; space, tab, line feed and carriage
// return may follow it. Any failure is a Text conversion failure at position 0 carrying the parser's
// message. The one place where the frame reads JSON text.
nlohmann::json json_value_from_sql_text(std::string_view text);

// ---- the frame --------------------------------------------------------------------------------------

namespace detail {
// Binds the parameters in order (values beyond the statement's count are not bound) and checks their
// number; nothing is stepped on a mismatch. SQLite copies texts and bytes, so the statement may be
// stepped after the parameters are gone.
void bind_params(sql::Statement& st, Params params);
// The same with texts and bytes bound in place, for a call that steps the statement while `params` is
// alive and clears the bindings (ResetOnExit) before it returns: most parameters are short texts, whose
// copy cost an allocation each.
void bind_params_in_place(sql::Statement& st, Params params);
// Resets the statement and clears its bindings whatever the outcome of the query.
struct ResetOnExit {
  sql::Statement& st;
  ~ResetOnExit();
};
}  // namespace detail

// Single-row query: binds, steps once, converts the one row. A missing row fails with
// no_row_returned_error(); a second row is never read.
template <class F>
auto query_row(sql::Statement& st, Params params, F&& convert) -> std::invoke_result_t<F&, const Row&> {
  detail::ResetOnExit guard{st};
  detail::bind_params_in_place(st, params);
  if (!st.step()) throw no_row_returned_error();
  return convert(Row(st));
}

// The same, with a missing row (and only that) as an absent value.
template <class F>
auto query_row_optional(sql::Statement& st, Params params, F&& convert)
    -> std::optional<std::invoke_result_t<F&, const Row&>> {
  detail::ResetOnExit guard{st};
  detail::bind_params_in_place(st, params);
  if (!st.step()) return std::nullopt;
  return convert(Row(st));
}

// Multi-row query: every row converted, in row order. The first failing step or conversion ends the
// query with its error and no values. `expected_rows`, when the caller knows it, sizes the answer once.
template <class F>
auto query_rows(sql::Statement& st, Params params, F&& convert, std::size_t expected_rows = 0)
    -> std::vector<std::invoke_result_t<F&, const Row&>> {
  detail::ResetOnExit guard{st};
  detail::bind_params_in_place(st, params);
  std::vector<std::invoke_result_t<F&, const Row&>> out;
  out.reserve(expected_rows);
  while (st.step()) out.push_back(convert(Row(st)));
  return out;
}

// Runs a statement that returns no rows to its end (INSERT, UPDATE, DELETE …) with the same parameter
// check; returns the number of changed rows.
int execute(sql::Statement& st, Params params);
// The same for a statement taken from the connection's statement cache (prepare_cached_statement): for
// the writes that run once per event or per row.
int execute_cached(sql::Connection& conn, std::string_view sql, Params params);

}  // namespace qm::db