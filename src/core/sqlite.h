// A thin RAII layer over the SQLite C interface: one Connection, its Statements, a small cache of
// prepared statements for hot paths, and the one place where an SQLite result code becomes a
// CommandError (through map_db_error).
//
// A Connection is not thread-safe; the engine keeps its one main connection inside `Db` (a Locked
// connection) and side databases each on one thread. A Statement and a CachedStatement belong to the
// connection that prepared them and must not outlive it; so does an OnlineBackup to both of its
// connections. Every failure throws CommandError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command_error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;

namespace qm::sql {

class Connection;
class CommitsOnDisk;
class StatementCache;
struct StatementCacheEntry;

// Sets the library up before its first initialization: nothing in the program reads SQLite's memory
// statistics or sets a heap limit, and keeping them costs a global mutex round trip on every allocation
// of every connection. Every open calls it; code that initializes the library some other way first (a
// VFS registered before any open) calls it before that. Once the library is initialized the setting is
// refused and the statistics stay on, which changes nothing but the speed.
void configure_sqlite_library();

// One SQLite value in its storage class, owned. Text keeps its stored bytes as they are (no UTF-8
// check), so a value read from a row can be bound again without loss.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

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
  // Texts and blobs of 2,147,483,647 bytes or more are refused before SQLite sees them (SQLITE_TOOBIG).
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Statement& bind(int index, const Value& value);
  // The same without the copy: SQLite reads the caller's bytes, which must stay put until the bindings are
  // cleared (reset()) or replaced, or the statement goes.
  Statement& bind_in_place(int index, std::string_view text);
  Statement& bind_blob_in_place(int index, std::span<const std::uint8_t> bytes);
  Statement& bind_in_place(int index, const Value& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  int bind_parameter_count() const;

  // true while a row is available; false when done.
  bool step();
  // Runs to completion; returns sqlite3_changes() of the connection.
  int run();
  // Resets the statement and clears its bindings.
  void reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  std::string column_name(int col) const;
  // The position of the first column whose name equals `name` ignoring ASCII case, or -1. The names are
  // read once per statement (and again after SQLite has prepared it anew for a changed schema), so a
  // row mapping that finds its columns by name pays for the search once, not once per row.
  int column_index(std::string_view name) const;
  bool is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // Text as stored (no UTF-8 check here; typed readers above this layer check it).
  std::string_view column_text(int col) const;
  // The column's storage class and, for TEXT, its bytes as stored (empty for the other classes), from
  // one look-up of the column: for readers that check the class before they take the text.
  struct ClassedText {
    int type;
    std::string_view text;
  };
  ClassedText column_classed_text(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;
  // The column's value in its storage class, copied out of SQLite's buffers.
  Value column_value(int col) const;

  // The statement's SQL text as prepared.
  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_; }
  Connection& connection() const { return *conn_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  friend class StatementCache;
  void check_bind(int rc);
  struct ColumnNames;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::unique_ptr<ColumnNames> names_;  // built by the first column_index
};

// A statement borrowed from the connection's cache. Destroying it resets the statement, clears its
// bindings and hands it back to the cache for the next user of the same SQL text. While it is lent, a
// second request for the same text (a nested use) gets a statement of its own that is finalized after
// use.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }
  Statement& get() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(std::shared_ptr<StatementCache> cache, StatementCacheEntry* entry, std::uint64_t generation,
                  Statement stmt);
  std::shared_ptr<StatementCache> cache_;
  StatementCacheEntry* entry_ = nullptr;  // the cache's slot for this text; null for an uncached statement
  std::uint64_t generation_ = 0;          // the cache's generation when lent; a flush starts a new one
  Statement stmt_;
};

class Connection {
 public:
  // Opens (or creates, with SQLITE_OPEN_CREATE in flags) the database file. ":memory:" works.
  static Connection open(const std::string& path, int flags);

  // How many prepared statements the cache keeps (least recently used ones are finalized first). Large
  // enough for every statement of a mixed batch of events: the log's inserts, the change-feed
  // triggers compiled into them, and the projector's statements for each event type.
  static constexpr std::size_t kStatementCacheCapacity = 128;

  Connection();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements (no result rows are read).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // A prepared statement from the cache, keyed by the SQL text without surrounding blanks; prepared
  // (and later kept) on a miss. For statements that run again and again (the event log's writes, the
  // projector, replay pages).
  CachedStatement prepare_cached(std::string_view sql);
  // Finalizes every cached statement (those lent out when they come back).
  void flush_statement_cache();

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;

  // A connection holds at most one progress handler: SQLite calls it on the thread running a statement
  // every `period` virtual-machine steps, and a true answer interrupts the statement (SQLITE_INTERRUPT).
  // Installing one frees the handler installed before; an empty handler (or a period of 0) removes it.
  // The handler lives with the connection, so whatever it holds stays alive until it is replaced.
  void set_progress_handler(int period, std::function<bool()> handler);

  // What the connection knows of its commits reaching the disk and the work waiting for them
  // (core/sqlite_commits_on_disk.h); tracking begins with the first call.
  CommitsOnDisk& commits_on_disk();
  // The same when tracking has begun, else null.
  CommitsOnDisk* tracked_commits() const { return commits_.get(); }

  // The CommandError for the connection's current error state (result code and engine text).
  CommandError error(int rc) const;
  [[noreturn]] void fail(int rc) const;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db);
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  // On the heap, so that the address SQLite was given stays put when the connection moves.
  std::unique_ptr<std::function<bool()>> progress_;
  std::unique_ptr<CommitsOnDisk> commits_;  // on the heap for the same reason
};

// SQLite's online backup of one database of a source connection into one database of a destination
// connection, a number of pages per step. The source may be read between steps; a backup begun inside a
// read transaction of the source copies that transaction's snapshot. The backup ends (and releases its
// hold on both connections) when finish() is called or the object goes.
class OnlineBackup {
 public:
  // Starts the backup of `source_db` of `source` into `dest_db` of `dest`; throws the destination's
  // error (map_db_error) when it cannot start.
  OnlineBackup(Connection& dest, const char* dest_db, Connection& source, const char* source_db);
  ~OnlineBackup();
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;

  // Copies up to `pages` more pages (a negative count copies the rest) and answers SQLite's result code
  // as it is: SQLITE_OK (more to copy), SQLITE_DONE, SQLITE_BUSY, SQLITE_LOCKED or an error code.
  int step(int pages);
  // Pages still to copy and pages in all, as of the last step.
  int remaining() const;
  int page_count() const;
  // Ends the backup; answers SQLite's result of the finish (SQLITE_OK, or the error of a failed step).
  int finish();

 private:
  sqlite3_backup* backup_ = nullptr;
};

// The error for a failure of `db` with result code `rc`: SQLite's message for the connection when it
// describes this failure, else "Error code <extended code>: <description of the code>".
CommandError engine_error(sqlite3* db, int rc);
// "Error code <rc>: <description>" for a failure the engine did not report itself.
CommandError engine_error_without_message(int rc);

// Copying one row between two databases: binds parameters 1 to `n` of `insert` to columns 0 to `n` - 1
// of the current row of `row`, each in its storage class and read in place instead of copied (a copy per
// text value was most of a copy's cost). The bindings point into `row`'s buffers, so `insert` is stepped
// before `row` moves on. A bind failure throws the insert connection's error.
void bind_current_row(Statement& insert, const Statement& row, int n);

}  // namespace qm::sql
