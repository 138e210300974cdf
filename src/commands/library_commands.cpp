#include "commands/library_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "library/library_book_query.h"
#include "library/library_records.h"
#include "library/library_store.h"

namespace qm::commands {

using library::Collection;
using library::DuplicateBookGroup;
using library::LibraryBook;
using storage::DataDir;
using storage::Db;

shell::Reply library_load(shell::CommandCall& call) {
  shell::App& app = call.app;
  const std::vector<LibraryBook> books = call.blocking(
      [&] { return app.body_state<Db>().with([](sql::Connection& conn) { return library::load_library_books(conn); }); });
  return shell::OkJson{library::serialize_library_books(books)};
}

shell::Reply library_get_book(shell::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  shell::App& app = call.app;
  const std::optional<LibraryBook> book = call.blocking([&] {
    return app.body_state<Db>().with([&](sql::Connection& conn) { return library::query_library_book(conn, id); });
  });
  return shell::OkJson{library::encode_library_book_json(book)};
}

shell::Reply library_put_book(shell::CommandCall& call) {
  const LibraryBook book = call.args().required<LibraryBook>("book");
  shell::App& app = call.app;
  call.blocking([&] {
    Db& db = app.body_state<Db>();
    const DataDir& data_dir = app.body_state<DataDir>();
    db.with([&](sql::Connection& conn) { library::put_library_book(conn, data_dir.path(), book); });
  });
  return shell::ok_null();
}

shell::Reply library_put_collection(shell::CommandCall& call) {
  const Collection collection = call.args().required<Collection>("collection");
  shell::App& app = call.app;
  call.blocking([&] {
    app.body_state<Db>().with([&](sql::Connection& conn) { library::put_collection(conn, collection); });
  });
  return shell::ok_null();
}

shell::Reply library_list_collections(shell::CommandCall& call) {
  shell::App& app = call.app;
  const std::vector<Collection> collections = call.blocking(
      [&] { return app.body_state<Db>().with([](sql::Connection& conn) { return library::list_collections(conn); }); });
  return shell::OkJson{library::serialize_collections(collections)};
}

shell::Reply library_duplicate_book_groups(shell::CommandCall& call) {
  shell::App& app = call.app;
  const std::vector<DuplicateBookGroup> groups = call.blocking([&] {
    return app.body_state<Db>().with([](sql::Connection& conn) { return library::duplicate_book_groups(conn); });
  });
  return shell::OkJson{library::serialize_duplicate_book_groups(groups)};
}

}  // namespace qm::commands
