#include "core/sqlite.h"
#include "core/sqlite_commits_on_disk.h"
#include "core/sqlite_write_refusal.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/ascii.h"

namespace qm::sql {

// ---- errors -----------------------------------------------------------------------------------------

CommandError engine_error_without_message(int rc) {
  std::string text = "Error code ";
  text += std::to_string(rc);
  text += ": ";
  text += sqlite3_errstr(rc);
  return map_db_error({rc, std::move(text)});
}

namespace {
// The write refusals of the connections that have one, by database handle. Consulted only when a
// statement failed as read-only and when a writer asks, so one lock for all connections costs nothing.
struct WriteRefusal {
  CommandError refusal;
  bool held = false;  // hold_write_refusal: kept until the connection closes
};
struct WriteRefusals {
  std::mutex mutex;
  std::unordered_map<sqlite3*, WriteRefusal> by_handle;
};
WriteRefusals& write_refusals() {
  // Never destroyed: a connection may close on a pool thread while the process runs its exit, after
  // static destructors have begun.
  static WriteRefusals* refusals = new WriteRefusals;
  return *refusals;
}
std::optional<CommandError> write_refusal_of(sqlite3* db) {
  if (db == nullptr) return std::nullopt;
  WriteRefusals& refusals = write_refusals();
  std::lock_guard lock(refusals.mutex);
  const auto found = refusals.by_handle.find(db);
  if (found == refusals.by_handle.end()) return std::nullopt;
  return found->second.refusal;
}
// The refusal that answers a failure of code `rc` on `db`: only a read-only failure has one.
std::optional<CommandError> refusal_for(sqlite3* db, int rc) {
  if ((rc & 0xff) != SQLITE_READONLY) return std::nullopt;
  return write_refusal_of(db);
}
void forget_write_refusal(sqlite3* db) {
  WriteRefusals& refusals = write_refusals();
  std::lock_guard lock(refusals.mutex);
  refusals.by_handle.erase(db);
}
}  // namespace

CommandError engine_error(sqlite3* db, int rc) {
  if (std::optional<CommandError> refusal = refusal_for(db, rc)) return std::move(*refusal);
  // The connection's own message is the engine text for the failing call; for codes that do not touch
  // the connection's state (misuse, a refused bind) fall back to the code and its generic text.
  if (db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    return map_db_error({sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
  }
  return engine_error_without_message(rc);
}

// ---- statement cache --------------------------------------------------------------------------------

// One cached text and its statement. While the statement is lent out `lent` is set and `stmt` is empty;
// a lent entry is never evicted, so the CachedStatement's pointer to it stays valid until a flush, which
// starts a new generation.
struct StatementCacheEntry {
  std::string key;
  Statement stmt;
  bool lent = false;
};

// Most recently used first, with an index by text. Owned jointly by the connection and the statements
// it has lent out, so a statement handed back after the connection has flushed or closed its cache is
// simply finalized.
class StatementCache {
 public:
  // The cached statement of `key`, lent out; empty when the text is not cached or already lent.
  std::optional<std::pair<StatementCacheEntry*, Statement>> lend(std::string_view key) {
    const auto found = index_.find(key);
    if (found == index_.end() || found->second->lent) return std::nullopt;
    const Entries::iterator it = found->second;
    entries_.splice(entries_.begin(), entries_, it);
    it->lent = true;
    return std::pair{&*it, std::move(it->stmt)};
  }

  // Makes a new entry for `key`, lent out from the start; null when the cache is closed or the text is
  // cached already (the statement is then used once and finalized).
  StatementCacheEntry* add_lent(std::string_view key) {
    if (closed_ || index_.contains(key)) return nullptr;
    entries_.push_front(StatementCacheEntry{std::string(key), Statement(), true});
    index_.emplace(entries_.front().key, entries_.begin());
    evict();
    return &entries_.front();
  }

  void give_back(StatementCacheEntry* entry, std::uint64_t generation, Statement st) {
    if (closed_ || generation != generation_ || !st) return;  // finalized by ~Statement
    st.reset();
    entry->stmt = std::move(st);
    entry->lent = false;
    evict();
  }

  std::uint64_t generation() const { return generation_; }

  void flush() {
    index_.clear();
    entries_.clear();
    ++generation_;
  }
  void close() {
    closed_ = true;
    flush();
  }

 private:
  using Entries = std::list<StatementCacheEntry>;

  // Finalizes the least recently used statements that are not lent out until the capacity holds.
  void evict() {
    auto it = entries_.end();
    while (entries_.size() > Connection::kStatementCacheCapacity && it != entries_.begin()) {
      --it;
      if (it->lent) continue;
      index_.erase(it->key);
      it = entries_.erase(it);
    }
  }

  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> index_;  // keys view the entries' own texts
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

CachedStatement::CachedStatement(std::shared_ptr<StatementCache> cache, StatementCacheEntry* entry,
                                 std::uint64_t generation, Statement stmt)
    : cache_(std::move(cache)), entry_(entry), generation_(generation), stmt_(std::move(stmt)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)),
      generation_(other.generation_),
      stmt_(std::move(other.stmt_)) {}

CachedStatement::~CachedStatement() {
  if (cache_ && entry_) cache_->give_back(entry_, generation_, std::move(stmt_));
}

// ---- Connection -------------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

void configure_sqlite_library() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

Connection Connection::open(const std::string& path, int flags) {
  configure_sqlite_library();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw map_db_error({code, std::move(text)});
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

void Connection::close() noexcept {
  // The work waiting for the commits to reach the disk first, while the connection still reads.
  if (commits_) {
    commits_->closing();
    commits_.reset();
  }
  // Cached statements are finalized before the connection goes, so the close is not left pending.
  if (cache_) cache_->close();
  cache_.reset();
  if (db_) {
    forget_write_refusal(db_);
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  progress_.reset();
}

Connection::Connection() = default;

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      progress_(std::move(other.progress_)),
      commits_(std::move(other.commits_)) {
  if (commits_) commits_->rebind(*this);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    progress_ = std::move(other.progress_);
    commits_ = std::move(other.commits_);
    if (commits_) commits_->rebind(*this);
  }
  return *this;
}

CommitsOnDisk& Connection::commits_on_disk() {
  if (!commits_) commits_ = std::make_unique<CommitsOnDisk>(*this);
  return *commits_;
}

namespace {
int call_progress_handler(void* handler) {
  try {
    return (*static_cast<std::function<bool()>*>(handler))() ? 1 : 0;
  } catch (...) {
    // An answer that cannot be given stops the statement rather than letting it run unchecked.
    return 1;
  }
}
}  // namespace

void Connection::set_progress_handler(int period, std::function<bool()> handler) {
  if (period <= 0 || !handler) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  auto next = std::make_unique<std::function<bool()>>(std::move(handler));
  sqlite3_progress_handler(db_, period, &call_progress_handler, next.get());
  // The handler SQLite held until now is released only after it was given the new one.
  progress_ = std::move(next);
}

OnlineBackup::OnlineBackup(Connection& dest, const char* dest_db, Connection& source, const char* source_db)
    : backup_(sqlite3_backup_init(dest.handle(), dest_db, source.handle(), source_db)) {
  if (backup_ == nullptr) dest.fail(sqlite3_extended_errcode(dest.handle()));
}

OnlineBackup::~OnlineBackup() { finish(); }

int OnlineBackup::step(int pages) { return sqlite3_backup_step(backup_, pages); }
int OnlineBackup::remaining() const { return sqlite3_backup_remaining(backup_); }
int OnlineBackup::page_count() const { return sqlite3_backup_pagecount(backup_); }

int OnlineBackup::finish() {
  if (backup_ == nullptr) return SQLITE_OK;
  return sqlite3_backup_finish(std::exchange(backup_, nullptr));
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int code = sqlite3_extended_errcode(db_);
    if (std::optional<CommandError> refusal = refusal_for(db_, code)) throw std::move(*refusal);
    throw map_db_error({code, std::move(msg)});
  }
}

namespace {
// Sets the refusal of `db` (held when `held`), or removes it when there is none; a held one stays as it is.
void store_write_refusal(sqlite3* db, std::optional<CommandError> refusal, bool held) {
  if (db == nullptr) return;
  WriteRefusals& refusals = write_refusals();
  std::lock_guard lock(refusals.mutex);
  const auto found = refusals.by_handle.find(db);
  if (found != refusals.by_handle.end() && found->second.held) return;
  if (!refusal) {
    if (found != refusals.by_handle.end()) refusals.by_handle.erase(found);
    return;
  }
  refusals.by_handle.insert_or_assign(db, WriteRefusal{std::move(*refusal), held});
}
}  // namespace

void set_write_refusal(Connection& conn, std::optional<CommandError> refusal) {
  store_write_refusal(conn.handle(), std::move(refusal), false);
}

void hold_write_refusal(Connection& conn, CommandError refusal) {
  store_write_refusal(conn.handle(), std::move(refusal), true);
}

std::optional<CommandError> write_refusal(const Connection& conn) { return write_refusal_of(conn.handle()); }

bool write_refusal_held(const Connection& conn) {
  if (conn.handle() == nullptr) return false;
  WriteRefusals& refusals = write_refusals();
  std::lock_guard lock(refusals.mutex);
  const auto found = refusals.by_handle.find(conn.handle());
  return found != refusals.by_handle.end() && found->second.held;
}

namespace {
std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

CachedStatement Connection::prepare_cached(std::string_view sql) {
  const std::string_view key = trim_blanks(sql);
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  if (auto lent = cache_->lend(key)) {
    lent->second.conn_ = this;  // the connection may have moved since the statement was cached
    return CachedStatement(cache_, lent->first, cache_->generation(), std::move(lent->second));
  }
  // Prepared before the entry is made, so that a text that does not prepare leaves no entry behind.
  Statement st(*this, key);
  StatementCacheEntry* entry = cache_->add_lent(key);
  return CachedStatement(cache_, entry, cache_->generation(), std::move(st));
}

void Connection::flush_statement_cache() {
  if (cache_) cache_->flush();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

CommandError Connection::error(int rc) const { return engine_error(db_, rc); }

void Connection::fail(int rc) const { throw error(rc); }

// ---- Statement --------------------------------------------------------------------------------------

// The statement's column names folded to lower case, read once; `reprepares` is SQLite's count of new
// preparations when they were read (a changed schema can change what "SELECT *" answers).
struct Statement::ColumnNames {
  int reprepares = 0;
  std::vector<std::string> lower;
};

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  const int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

// Errors are taken from the statement's own database handle, which stays right when the Connection
// object that prepared the statement has been moved.
void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw engine_error(sqlite3_db_handle(stmt_), rc);
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  if (text.size() >= static_cast<std::size_t>(INT_MAX)) throw engine_error_without_message(SQLITE_TOOBIG);
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
namespace {
// A zero-length blob must still be a blob, not NULL, so it is bound with a pointer that is not null.
const std::uint8_t* blob_bytes(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}
}  // namespace

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= static_cast<std::size_t>(INT_MAX)) throw engine_error_without_message(SQLITE_TOOBIG);
  check_bind(sqlite3_bind_blob64(stmt_, index, blob_bytes(bytes), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind_in_place(int index, std::string_view text) {
  if (text.size() >= static_cast<std::size_t>(INT_MAX)) throw engine_error_without_message(SQLITE_TOOBIG);
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_blob_in_place(int index, std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= static_cast<std::size_t>(INT_MAX)) throw engine_error_without_message(SQLITE_TOOBIG);
  check_bind(sqlite3_bind_blob64(stmt_, index, blob_bytes(bytes), bytes.size(), SQLITE_STATIC));
  return *this;
}
Statement& Statement::bind_in_place(int index, const Value& value) {
  switch (value.index()) {
    case 3: return bind_in_place(index, std::string_view(std::get<3>(value)));
    case 4: return bind_blob_in_place(index, std::get<4>(value));
    default: return bind(index, value);
  }
}
Statement& Statement::bind(int index, const Value& value) {
  switch (value.index()) {
    case 0: return bind_null(index);
    case 1: return bind(index, std::get<1>(value));
    case 2: return bind(index, std::get<2>(value));
    case 3: return bind(index, std::string_view(std::get<3>(value)));
    default: return bind_blob(index, std::get<4>(value));
  }
}
int Statement::bind_parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CommandError err = engine_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  throw err;
}

int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
int Statement::column_index(std::string_view name) const {
  const int reprepares = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (!names_ || names_->reprepares != reprepares) {
    auto names = std::make_unique<ColumnNames>();
    names->reprepares = reprepares;
    const int n = column_count();
    for (int i = 0; i < n; ++i) {
      names->lower.push_back(ascii_lower(column_name(i)));
    }
    names_ = std::move(names);
  }
  const auto& lower = names_->lower;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (ascii_iequals(lower[i], name)) return static_cast<int>(i);
  return -1;
}
bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}
Statement::ClassedText Statement::column_classed_text(int col) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(value);
  if (type != SQLITE_TEXT) return {type, {}};
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int n = sqlite3_value_bytes(value);
  return {type, p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view()};
}
std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::span<const std::uint8_t>(p, static_cast<size_t>(n)) : std::span<const std::uint8_t>();
}
Value Statement::column_value(int col) const {
  switch (column_type(col)) {
    case SQLITE_INTEGER: return column_int64(col);
    case SQLITE_FLOAT: return column_double(col);
    case SQLITE_TEXT: return std::string(column_text(col));
    case SQLITE_BLOB: {
      auto b = column_blob(col);
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    default: return std::monostate{};
  }
}

std::string_view Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

void bind_current_row(sql::Statement& insert, const sql::Statement& row, int n) {
  sqlite3_stmt* src = row.handle();
  sqlite3_stmt* dst = insert.handle();
  for (int i = 0; i < n; ++i) {
    int rc = SQLITE_OK;
    switch (sqlite3_column_type(src, i)) {
      case SQLITE_INTEGER:
        rc = sqlite3_bind_int64(dst, i + 1, sqlite3_column_int64(src, i));
        break;
      case SQLITE_FLOAT:
        rc = sqlite3_bind_double(dst, i + 1, sqlite3_column_double(src, i));
        break;
      case SQLITE_TEXT: {
        // The pointer first, then its length, as SQLite asks; a null pointer for a text value is OOM.
        const unsigned char* text = sqlite3_column_text(src, i);
        rc = text ? sqlite3_bind_text(dst, i + 1, reinterpret_cast<const char*>(text), sqlite3_column_bytes(src, i),
                                      SQLITE_STATIC)
                  : SQLITE_NOMEM;
        break;
      }
      case SQLITE_BLOB: {
        const void* bytes = sqlite3_column_blob(src, i);
        const int size = sqlite3_column_bytes(src, i);
        // An empty blob reads back as a null pointer and must still be bound as a blob; any other null
        // pointer is OOM, which must not bind as a NULL.
        if (size == 0) {
          rc = sqlite3_bind_zeroblob(dst, i + 1, 0);
        } else {
          rc = bytes ? sqlite3_bind_blob(dst, i + 1, bytes, size, SQLITE_STATIC) : SQLITE_NOMEM;
        }
        break;
      }
      default:
        rc = sqlite3_bind_null(dst, i + 1);
    }
    if (rc != SQLITE_OK) insert.connection().fail(rc);
  }
}

}  // namespace qm::sql
