// A thin RAII layer over the SQLite C interface: one Connection, its Statements, and the one place where
// an SQLite result code becomes a CommandError (through map_db_error).
//
// A Connection is not thread-safe; the engine keeps its one main connection inside `Db` (a Locked
// connection) and side databases each on one thread. Every failure throws CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::sql {

class Connection;

// One prepared statement. Parameters are bound by 1-based index; columns are read by 0-based index.
class Statement {
 public:
  Statement() = default;
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind_null(int index);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // true while a row is available; false when done.
  bool step();
  // Runs to completion; returns sqlite3_changes() of the connection.
  int run();
  void reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  std::string column_name(int col) const;
  bool is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // Text as stored (no UTF-8 check here; typed readers above this layer check it).
  std::string_view column_text(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }
  Connection& connection() const { return *conn_; }

 private:
  void check_bind(int rc);
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (or creates, with SQLITE_OPEN_CREATE in flags) the database file. ":memory:" works.
  static Connection open(const std::string& path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements (no result rows are read).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;

  // The CommandError for the connection's current error state (result code and engine text).
  CommandError error(int rc) const;
  [[noreturn]] void fail(int rc) const;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace qm::sql
