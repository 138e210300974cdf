/*
 * Prepares SQL, binds parameters and reads result columns strictly, reporting what goes wrong as a
 * CommandError. A write goes through preparation, which adds the place of a syntax fault where
 * SQLite knows it, then through binding in order with a check of the count, then through the run,
 * with a guard that resets the statement however the call ends. Reads first resolve a name or
 * position to a checked column index. The typed readers then compare the storage class before they
 * fetch the value, so SQLite's silent conversions do not come into play; text is also checked as
 * UTF-8 before it is handed on.
 */
#include "db/query.h"
#include "db/row_text.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "core/ascii.h"
#include "core/utf8.h"
#include "json/decode_error.h"
#include "json/value.h"

namespace qm::db {

namespace {
// Every kind but a failure of the engine itself carries no result code, so it maps to "db/error".
CommandError frame_error(std::string text) { return map_db_error({std::nullopt, std::move(text)}); }

}  // namespace

// ---- error kinds ------------------------------------------------------------------------------------

CommandError no_row_returned_error() { return frame_error("Query returned no rows"); }

// The supplied number is where binding stopped, not the length of the list: five values for two
// placeholders read "Got 3, needed 2", while one value for three reads "Got 1, needed 3".
CommandError parameter_count_mismatch_error(int supplied, int expected) {
  return frame_error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", supplied, expected));
}

// Reports the position as the caller gave it, counted from 0, so asking a three-column row for
// position 3 gives "Invalid column index: 3".
CommandError column_index_out_of_range_error(int position) {
  return frame_error(fmt::format("Invalid column index: {}", position));
}

CommandError unknown_column_name_error(std::string_view name) {
  return frame_error(fmt::format("Invalid column name: {}", name));
}

// The type is the class found in the row, not the one the reader wanted: a NULL met by Row::text
// in column 2, "title", reads "Invalid column type Null at index: 2, name: title".
CommandError column_type_mismatch_error(int sqlite_type, int position, std::string_view column_name) {
  return frame_error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(sqlite_type),
                                 position, column_name));
}

CommandError column_conversion_failure_error(int sqlite_type, int position, std::string_view cause) {
  return frame_error(
      fmt::format("Conversion error from type {} at index: {}, {}", storage_class_name(sqlite_type), position, cause));
}

// Raised by Row::count for a negative value; -1 in the first column reads "Integer -1 out of range
// at index 0".
CommandError integer_out_of_range_error(std::int64_t value, int position) {
  return frame_error(fmt::format("Integer {} out of range at index {}", value, position));
}

CommandError query_rejected_error() { return frame_error("Query is not read-only"); }

// The message is the cause alone, so it does not tell which placeholder the value was meant for.
CommandError parameter_conversion_failure_error(std::string_view cause) { return frame_error(std::string(cause)); }

// The offset counts bytes from the start of the SQL, and the whole statement is quoted: "SELEC 1"
// fails with offset 0, at its first word.
CommandError statement_text_error(std::string_view message, std::string_view sql, int offset) {
  return frame_error(fmt::format("{} in {} at offset {}", message, sql, offset));
}

// The default covers SQLITE_NULL and also any code that is not a storage class. The views point at
// string literals, so they never dangle.
std::string_view storage_class_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// ---- preparation ------------------------------------------------------------------------------------

namespace {
// Re-throws a failed preparation as the statement text error when SQLite located the fault.
[[noreturn]] void rethrow_prepare_failure(sql::Connection& conn, std::string_view sql, const CommandError& e) {
  // SQLite keeps the offset and the message for the latest error on the connection, so both have
  // to be read before anything else uses it. The offset is -1 when the error is not tied to a
  // place in the text.
  const int offset = sqlite3_error_offset(conn.handle());
  if (offset >= 0) throw statement_text_error(sqlite3_errmsg(conn.handle()), sql, offset);
  // A failure without a place in the SQL, such as a busy database, goes on as the CommandError it
  // was. Wrapping it in a frame error would drop its result code and turn it into "db/error".
  throw e;
}
}  // namespace

// Only CommandError is translated; other exceptions pass through. The handler needs no return
// because rethrow_prepare_failure is [[noreturn]].
sql::Statement prepare_statement(sql::Connection& conn, std::string_view sql) {
  try {
    return sql::Statement(conn, sql);
  } catch (const CommandError& e) {
    rethrow_prepare_failure(conn, sql, e);
  }
}

// Reports failures exactly as prepare_statement does, so a caller can change between the two
// without seeing other errors.
sql::CachedStatement prepare_cached_statement(sql::Connection& conn, std::string_view sql) {
  try {
    return conn.prepare_cached(sql);
  } catch (const CommandError& e) {
    rethrow_prepare_failure(conn, sql, e);
  }
}

// ---- parameters -------------------------------------------------------------------------------------

void Param::bind(sql::Statement& st, int index, bool in_place) const {
  // The in_place flag matters only for Text, Bytes and Value; the other kinds ignore it. There is
  // no default case, so a new Kind needs its own line here, or its placeholder is silently left
  // without the new value.
  switch (kind_) {
    case Kind::Null: st.bind_null(index); break;
    case Kind::Integer: st.bind(index, integer_); break;
    case Kind::Unsigned:
      // SQLite integers are signed 64-bit. 9223372036854775807 still binds, but one more would
      // turn into a negative number in the cast below, so it is refused.
      if (unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw parameter_conversion_failure_error("out of range integral type conversion attempted");
      st.bind(index, static_cast<std::int64_t>(unsigned_));
      break;
    case Kind::Real: st.bind(index, real_); break;
    case Kind::Text: in_place ? st.bind_in_place(index, text_) : st.bind(index, text_); break;
    case Kind::Bytes: in_place ? st.bind_blob_in_place(index, bytes_) : st.bind_blob(index, bytes_); break;
    case Kind::Value: in_place ? st.bind_in_place(index, *value_) : st.bind(index, *value_); break;
  }
}

// ---- rows -------------------------------------------------------------------------------------------

int Row::column_count() const { return st_->column_count(); }

// Turns the negative "not found" result into an error, so the value returned can be used as a
// position straight away.
int Row::column_index(std::string_view name) const {
  const int i = st_->column_index(name);
  if (i < 0) throw unknown_column_name_error(name);
  return i;
}

int Row::resolve(Col c) const {
  // A null data pointer, not an empty name, marks a Col without a name. An empty but non-null name
  // is therefore looked up and, if it is missing, reported as an unknown name instead of a bad
  // index.
  if (c.position < 0 && c.name.data() != nullptr) return column_index(c.name);
  // SQLite leaves reading a column outside the row undefined, so the range is checked before any
  // column call. With three columns, positions 0 to 2 pass.
  if (c.position < 0 || c.position >= st_->column_count()) throw column_index_out_of_range_error(c.position);
  return c.position;
}

int Row::type(Col c) const { return st_->column_type(resolve(c)); }

namespace {
// Reads the class and name from the statement again, so it has to be called while the statement is
// still on the row. Being [[noreturn]], it can end a branch that has no value to return.
[[noreturn]] void mismatch(const sql::Statement& st, int i) {
  throw column_type_mismatch_error(st.column_type(i), i, st.column_name(i));
}
}  // namespace

std::int64_t Row::integer(Col c) const {
  const int i = resolve(c);
  // Without this check SQLite would convert: the text '12abc' would read as 12 and NULL as 0.
  if (st_->column_type(i) != SQLITE_INTEGER) mismatch(*st_, i);
  return st_->column_int64(i);
}

std::uint64_t Row::count(Col c) const {
  const int i = resolve(c);
  if (st_->column_type(i) != SQLITE_INTEGER) mismatch(*st_, i);
  const std::int64_t v = st_->column_int64(i);
  // The cast below would turn -1 into 18446744073709551615.
  if (v < 0) throw integer_out_of_range_error(v, i);
  return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> Row::optional_integer(Col c) const {
  const int i = resolve(c);
  // Only NULL counts as absent; text or a real still raises the mismatch.
  if (st_->column_type(i) == SQLITE_NULL) return std::nullopt;
  if (st_->column_type(i) != SQLITE_INTEGER) mismatch(*st_, i);
  return st_->column_int64(i);
}

// Any integer but 0 is true, so 2 is true as well; NULL raises the mismatch through integer().
bool Row::boolean(Col c) const { return integer(c) != 0; }

std::optional<bool> Row::optional_boolean(Col c) const {
  auto v = optional_integer(c);
  if (!v) return std::nullopt;
  return *v != 0;
}

double Row::real(Col c) const {
  const int i = resolve(c);
  switch (st_->column_type(i)) {
    case SQLITE_FLOAT: return st_->column_double(i);
    // Integers are accepted because a column or expression without REAL affinity can yield a whole
    // number as INTEGER. Beyond 2^53 the result may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    case SQLITE_INTEGER: return static_cast<double>(st_->column_int64(i));
    default: mismatch(*st_, i);
  }
}

namespace {
// The TEXT value at position i, UTF-8 checked, read with one look-up of the column; absent for NULL
// when `null_allowed`, the type mismatch for any other class.
std::optional<std::string_view> checked_text(const sql::Statement& st, int i, bool null_allowed) {
  const auto [type, t] = st.column_classed_text(i);
  // When NULL is not allowed it falls through to the next test and is reported as a mismatch of
  // type Null.
  if (type == SQLITE_NULL && null_allowed) return std::nullopt;
  if (type != SQLITE_TEXT) mismatch(st, i);
  // SQLite stores TEXT without verifying its encoding, so invalid bytes can reach this point and
  // have to be caught before the text is used as UTF-8.
  if (const auto bad = first_invalid_utf8(t))
    throw column_conversion_failure_error(SQLITE_TEXT, i, fmt::format("invalid utf-8 sequence from index {}", *bad));
  // The view is not a copy: it ends when the statement steps, is reset or is finalized.
  return t;
}
}  // namespace

// The dereference needs no test, because with NULL disallowed checked_text either returns a value
// or throws. The copy outlives the row.
std::string Row::text(Col c) const { return std::string(*checked_text(*st_, resolve(c), false)); }

std::optional<std::string> Row::optional_text(Col c) const {
  const std::optional<std::string_view> t = checked_text(*st_, resolve(c), true);
  if (!t) return std::nullopt;
  return std::string(*t);
}

// Saves the copy that Row::text makes, so the result must be used or copied before the statement
// moves to another row.
std::string_view text_view(const Row& row, int column) {
  return *checked_text(row.statement(), row.resolve(column), false);
}

std::optional<std::string_view> optional_text_view(const Row& row, int column) {
  return checked_text(row.statement(), row.resolve(column), true);
}

std::vector<std::uint8_t> Row::bytes(Col c) const {
  const int i = resolve(c);
  // TEXT is refused too, although SQLite would hand out its bytes as a blob. An empty blob gives
  // an empty vector, while NULL raises the mismatch.
  if (st_->column_type(i) != SQLITE_BLOB) mismatch(*st_, i);
  auto b = st_->column_blob(i);
  return {b.begin(), b.end()};
}

std::optional<nlohmann::json> Row::json(Col c) const {
  const std::optional<std::string_view> t = optional_text_view(*this, resolve(c));
  // SQL NULL gives an absent value, whereas the stored text null parses to a JSON null that is
  // present.
  if (!t) return std::nullopt;
  return json_value_from_sql_text(*t);
}

// Takes a value of any class, NULL included; only resolving the column is checked here.
sql::Value Row::value(Col c) const { return st_->column_value(resolve(c)); }

nlohmann::json json_value_from_sql_text(std::string_view text) {
  // The strict reader's whole-input rule: one document, then only space, tab, line feed or carriage
  // return.
  try {
    return json::parse_json(text);
  } catch (const json::DecodeError& e) {
    // This function receives text without its column, so the index in the error is a fixed 0.
    throw column_conversion_failure_error(SQLITE_TEXT, 0, e.text());
  }
}

// ---- the frame --------------------------------------------------------------------------------------

namespace detail {

namespace {
void bind_in_order(sql::Statement& st, Params params, bool in_place) {
  // SQLite reports the highest placeholder number, so a statement that uses only ?3 expects three
  // values.
  const int expected = st.bind_parameter_count();
  int index = 0;
  for (const Param& p : params) {
    ++index;
    // Stops before binding a value that has no placeholder. The index then stands at expected + 1,
    // which the test after the loop reports as a mismatch.
    if (index > expected) break;
    p.bind(st, index, in_place);
  }
  if (index != expected) throw parameter_count_mismatch_error(index, expected);
}
}  // namespace

void bind_params(sql::Statement& st, Params params) { bind_in_order(st, params, false); }

void bind_params_in_place(sql::Statement& st, Params params) { bind_in_order(st, params, true); }

ResetOnExit::~ResetOnExit() {
  // Runs on exceptions as well. A statement left unreset can hold its transaction open on the
  // connection.
  if (st.handle()) st.reset();
}

}  // namespace detail

int execute(sql::Statement& st, Params params) {
  // The guard comes before binding, so a wrong count or a value that cannot be bound also leaves
  // the statement reset. On success the result of run() is taken before the reset.
  detail::ResetOnExit guard{st};
  detail::bind_params_in_place(st, params);
  return st.run();
}

int execute_cached(sql::Connection& conn, std::string_view sql, Params params) {
  sql::CachedStatement st = prepare_cached_statement(conn, sql);
  // The inner call has reset the statement by the time the CachedStatement is destroyed, so its
  // next use does not begin halfway through an earlier run.
  return execute(*st, params);
}

}  // namespace qm::db
