/*
 * Exposes the library store: books, collections, duplicate groups, import claims, merges, removal
 * cleanup and virtual books. Each handler decodes into locals, makes its store calls within a
 * single with_db body and wraps the result. Most results have their own JSON encoder and are sent
 * as finished text through OkJson, while the rest use ok_encoded. Store functions that also work
 * on files get the data directory, which is fetched inside the body once `Db` is held.
 */
#include "commands/library_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "core/transaction.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "events/event_row.h"
#include "import/import_session.h"
#include "library/book_merge.h"
#include "library/import_cleanup.h"
#include "library/library_book_query.h"
#include "library/library_cleanup.h"
#include "library/library_records.h"
#include "library/library_store.h"
#include "library/virtual_books.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

using library::Collection;
using library::DuplicateBookGroup;
using library::LibraryBook;
using db::DataDir;
using db::Db;

shell::Reply library_load(commands::CommandCall& call) {
  // The store writes the JSON text while it reads, under the lock, so no list of records is built
  // here; the string is then moved into the reply. The other queries return records and encode
  // them after the lock is released.
  std::string books = with_db(call, [](sql::Connection& conn) { return library::write_library_books_json(conn); });
  return shell::OkJson{std::move(books)};
}

shell::Reply library_get_book(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  const std::optional<LibraryBook> book =
      with_db(call, [&](sql::Connection& conn) { return library::query_library_book(conn, id); });
  // An empty optional is no error: it goes to the encoder just as a found book does.
  return shell::OkJson{library::encode_library_book_json(book)};
}

shell::Reply library_put_book(commands::CommandCall& call) {
  const LibraryBook book = call.args().required<LibraryBook>("book");
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) {
    // Fetched after the lock is held, the same order as in the other bodies that need the
    // directory. Keep to it: taking these states in differing orders is how lock cycles arise.
    const DataDir& data_dir = app.body_state<DataDir>();
    library::put_library_book(conn, data_dir.path(), book);
  });
  return shell::ok_null();
}

shell::Reply library_put_collection(commands::CommandCall& call) {
  const Collection collection = call.args().required<Collection>("collection");
  with_db(call, [&](sql::Connection& conn) { library::put_collection(conn, collection); });
  return shell::ok_null();
}

shell::Reply library_list_collections(commands::CommandCall& call) {
  const std::vector<Collection> collections =
      with_db(call, [](sql::Connection& conn) { return library::list_collections(conn); });
  return shell::OkJson{library::encode_collections_json(collections)};
}

shell::Reply library_duplicate_book_groups(commands::CommandCall& call) {
  const std::vector<DuplicateBookGroup> groups =
      with_db(call, [](sql::Connection& conn) { return library::duplicate_book_groups(conn); });
  return shell::OkJson{library::encode_duplicate_book_groups_json(groups)};
}

namespace {

// The bodies of the two import commands lock `Db` first and then take the run's data directory and
// import session.
template <class Step>
void with_import_claim(commands::CommandCall& call, Step step) {
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) {
    const DataDir& data_dir = app.body_state<DataDir>();
    const import::ImportSession& session = app.body_state<import::ImportSession>();
    // The step gets the session's id as the owner of the claim. Begin and finish both draw it from
    // the same managed state, so the page cannot name an owner itself.
    step(conn, data_dir.path(), session.id);
  });
}

}  // namespace

shell::Reply library_begin_import(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  // The generic parameters let the step take whatever with_import_claim passes, in the fixed order
  // connection, directory, owner.
  with_import_claim(call, [&](auto& conn, const auto& dir, const auto& owner) {
    library::begin_book_import(conn, dir, book_id, owner);
  });
  return shell::ok_null();
}

shell::Reply library_finish_import(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  // Mirrors library_begin_import with the same three values, so the finish presents the owner id
  // under which the claim was made in this session.
  with_import_claim(call, [&](auto& conn, const auto& dir, const auto& owner) {
    library::finish_book_import(conn, dir, book_id, owner);
  });
  return shell::ok_null();
}

shell::Reply library_duplicate_groups(commands::CommandCall& call) {
  const auto offset = call.args().required<std::uint64_t>("offset");
  const auto limit = call.args().required<std::uint64_t>("limit");
  // Offset comes before limit here, unlike in the durable job listing. Both have the same type, so
  // the compiler would not notice a swap: offset 50 with limit 25 is passed as (conn, 50, 25).
  const library::DuplicateGroupPage page =
      with_db(call, [&](sql::Connection& conn) { return library::page_duplicate_groups(conn, offset, limit); });
  return shell::OkJson{library::encode_duplicate_groups_json(page)};
}

shell::Reply library_merge_preview(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  // The preview's reads run in one deferred transaction, so that they describe one state.
  const std::optional<library::MergePreview> preview = with_db(call, [&](sql::Connection& conn) {
    // The transaction lies inside the with_db body, so it has ended before the lock is released,
    // and its result is returned through both lambdas.
    return sql::in_deferred_transaction(conn, [&] { return library::preview_book_merge(conn, book_id); });
  });
  return shell::OkJson{library::encode_merge_preview_json(preview)};
}

shell::Reply library_merge_commit(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  // Ties the commit to the state the caller decided on. It is passed to the merge together with
  // the events, so the condition and the change fall under one hold of `Db`.
  const std::string expected_revision = call.args().required<std::string>("expectedRevision");
  const auto events = call.args().required<std::vector<events::EventRow>>("events");
  shell::App& app = call.app;
  const library::MergeCommitResult result = with_db(call, [&](sql::Connection& conn) {
    const DataDir& data_dir = app.body_state<DataDir>();
    // The merge also gets the data directory, since it is given the book files' location as well
    // as their rows; the result is encoded only after the body has returned.
    return library::merge_duplicate_books(conn, data_dir.path(), book_id, expected_revision, events);
  });
  return shell::OkJson{library::encode_merge_commit_json(result)};
}

shell::Reply library_resolve_book(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  const std::optional<std::string> resolved = with_db(call, [&](sql::Connection& conn) {
    // The id rule is checked before anything is read.
    library::validate_merge_book_id(book_id);
    // Reached only if the check above did not throw. The result is optional, and an empty one is
    // still a successful reply.
    return library::resolve_merged_book_id(conn, book_id);
  });
  return shell::ok_encoded(resolved);
}

shell::Reply library_list_removal_cleanup(commands::CommandCall& call) {
  // The position to continue from; leaving it out passes an empty optional, so a first page needs
  // no special value. The limit is required on every call.
  const std::optional<std::string> after = call.args().optional<std::string>("after");
  const auto limit = call.args().required<std::uint64_t>("limit");
  const library::RemovalCleanupPage page =
      with_db(call, [&](sql::Connection& conn) { return library::list_removal_cleanup(conn, after, limit); });
  return shell::OkJson{library::encode_removal_cleanup_page_json(page)};
}

shell::Reply library_release_book_files(commands::CommandCall& call) {
  // The whole list goes down in one store call under one lock. An empty list is not singled out
  // here.
  const auto ids = call.args().required<std::vector<std::string>>("ids");
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) {
    const DataDir& data_dir = app.body_state<DataDir>();
    library::release_book_files(conn, data_dir.path(), ids);
  });
  return shell::ok_null();
}

shell::Reply virtual_book_create(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto events = args.required<std::vector<events::EventRow>>("events");
  const auto book_id = args.required<std::string>("bookId");
  const auto binding = args.required<library::VirtualBinding>("binding");
  // The registry text the caller last saw. It may be absent, which lets a caller say that it saw
  // none, whereas the replacement text is always required.
  const std::optional<std::string> expected = args.optional<std::string>("expectedRegistry");
  const auto replacement = args.required<std::string>("replacementRegistry");
  const events::CommitReport report = with_db(call, [&](sql::Connection& conn) {
    // Events, binding and registry replacement go down together, so no other user of `Db` can come
    // between the expected registry and its replacement. Expected and replacement are adjacent
    // texts; exchanging them would turn the condition round.
    return library::create_virtual_book(conn, events, book_id, binding, expected, replacement);
  });
  return shell::ok_encoded(report);
}

shell::Reply virtual_book_prune(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto book_ids = args.required<std::vector<std::string>>("bookIds");
  const std::optional<std::string> expected = args.optional<std::string>("expectedRegistry");
  const auto replacement = args.required<std::string>("replacementRegistry");
  // Uses the same pair of expected and replacement registry as the creation, but takes no events
  // and so has no commit report to answer.
  with_db(call, [&](sql::Connection& conn) { library::prune_virtual_books(conn, book_ids, expected, replacement); });
  return shell::ok_null();
}

}  // namespace qm::commands
