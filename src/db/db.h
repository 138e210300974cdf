// Db: the one connection to "quire-mark.db", behind one mutex that a fault poisons.
//
// Every store function takes the connection it is given; command bodies lock it through `with`, which
// holds the lock for the whole call, so all database work of the program is serialised. A CommandError
// thrown by the function is an ordinary failure; any other exception poisons the lock, and every later
// `with` then fails with "db/error" / "storage lock poisoned: …" without running. The connection is
// never reset or reopened.
#pragma once

#include <utility>

#include "core/locked.h"
#include "core/sqlite.h"

namespace qm::db {

class Db {
 public:
  explicit Db(sql::Connection conn) : conn_(std::move(conn)) {}
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs f(sql::Connection&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    return conn_.with(std::forward<F>(f));
  }

  bool poisoned() const { return conn_.poisoned(); }

 private:
  Locked<sql::Connection> conn_;
};

}  // namespace qm::db