/*
 * Turns each resource call into one locked step on the shared resource table and encodes what
 * comes back. A temporary resource is created empty, filled by appends and committed, and later
 * calls reach it by the id in its handle. The book, cover and picked-file opens skip those steps:
 * they obtain a descriptor first and then register it as a resource through
 * register_opened_resource. Work that needs an instant goes through with_table. Locals are
 * captured by reference throughout, which holds because call.blocking hands back the body's result
 * before the handler goes on.
 */
#include "commands/resource_commands.h"

#include <fmt/format.h>

#include "commands/command_call.h"
#include "json/command_args.h"
#include "resources/resource_append_request.h"
#include "resources/resource_files.h"
#include "resources/resource_opens.h"
#include "resources/resource_records.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::commands {

namespace {

using resources::ResourceFiles;
using resources::ResourceHandle;
using resources::ResourceTable;
using db::DataDir;
using db::Db;

// Runs `op(table, now)` under the table's lock, with the clock read once the lock is held.
template <class Op>
decltype(auto) with_table(shell::App& app, Op&& op) {
  // Reading the clock before waiting for the lock could hand the table an instant older than one a
  // previous holder already used. The decltype(auto) return types let one helper serve operations
  // that return a value, a move-only descriptor or nothing.
  return app.body_state<ResourceFiles>().table.with(
      [&](ResourceTable& table) -> decltype(auto) { return op(table, app.clock().now()); });
}

}  // namespace

shell::Reply resource_create(commands::CommandCall& call) {
  shell::App& app = call.app;
  const ResourceHandle handle = call.blocking([&] {
    return with_table(app, [](ResourceTable& table, resources::Instant now) {
      // The empty optional means there is no source file; register_opened_resource calls the same
      // function with one.
      return resources::register_resource_file(table, now, std::nullopt);
    });
  });
  return shell::OkJson{resources::encode_resource_handle_json(handle)};
}

shell::Reply resource_append(commands::CommandCall& call) {
  // The body is moved out of the request rather than copied, so nothing after this line may read
  // call.request.body.
  const resources::ResourceChunk chunk =
      resources::resource_chunk_from_request(call.request.headers, std::move(call.request.body));
  shell::App& app = call.app;
  const std::uint64_t size = call.blocking([&] {
    return with_table(app, [&](ResourceTable& table, resources::Instant now) {
      return resources::append_resource_chunk(table, now, chunk.id, chunk.offset, chunk.bytes);
    });
  });
  // The decimal digits of the number are already valid JSON, so no encoder is needed: a size of
  // 4096 is answered as 4096, without quotes.
  return shell::OkJson{fmt::format("{}", size)};
}

shell::Reply resource_commit(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  shell::App& app = call.app;
  call.blocking([&] {
    with_table(app, [&](ResourceTable& table, resources::Instant now) { resources::commit_resource(table, now, id); });
  });
  return shell::ok_null();
}

shell::Reply resource_commit_context(commands::CommandCall& call) {
  // Availability is tested before the arguments are decoded, so while there is no proof even a
  // malformed call gets the not-available error. try_state yields a null pointer when
  // ResourceFiles is not managed, which counts as not available too.
  const ResourceFiles* files = call.app.try_state<ResourceFiles>();
  if (files == nullptr || !files->context_proof.available()) throw commands::not_available_error(call.name());
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const std::string expected = args.required<std::string>("expectedReadRevision");
  shell::App& app = call.app;
  call.blocking([&] {
    const resources::ContextProof& proof = app.body_state<ResourceFiles>().context_proof;
    // The resource table's lock, then `Db`: the order every body that takes both keeps.
    with_table(app, [&](ResourceTable& table, resources::Instant now) {
      // Both locks stay held until commit_context_resource returns, so no other holder of the
      // table or the connection can run between its steps.
      app.body_state<Db>().with([&](sql::Connection& conn) {
        resources::commit_context_resource(conn, proof, table, now, id, expected);
      });
    });
  });
  return shell::ok_null();
}

shell::Reply resource_read(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const auto offset = args.required<std::uint64_t>("offset");
  const auto length = args.required<std::uint64_t>("length");
  shell::App& app = call.app;
  // The result goes out as raw bytes, not as JSON. The table stays locked for the whole read, so a
  // long range keeps other resource commands waiting.
  return shell::OkBytes{call.blocking([&] {
    ResourceFiles& files = app.body_state<ResourceFiles>();
    // The store takes `Db` itself, inside the resource table's lock, only for a context-bound resource.
    Db& db = app.body_state<Db>();
    return with_table(app, [&](ResourceTable& table, resources::Instant now) {
      return resources::read_resource(db, files.context_proof, table, now, id, offset, length);
    });
  })};
}

shell::Reply resource_save(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const std::string path = args.required<std::string>("path");
  shell::App& app = call.app;
  call.blocking([&] {
    ResourceFiles& files = app.body_state<ResourceFiles>();
    // The store takes `Db` itself, inside the resource table's lock, only for a context-bound resource.
    Db& db = app.body_state<Db>();
    const DataDir& data_dir = app.body_state<DataDir>();
    // The table is locked until the save returns, so other resource commands wait for the file
    // work as well.
    with_table(app, [&](ResourceTable& table, resources::Instant now) {
      resources::save_resource(db, files.context_proof, table, now, id, path, data_dir.path());
    });
  });
  return shell::ok_null();
}

shell::Reply resource_release(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  shell::App& app = call.app;
  call.blocking([&] {
    // Goes to the table directly instead of through with_table, because release_resource takes no
    // instant.
    app.body_state<ResourceFiles>().table.with([&](ResourceTable& table) { resources::release_resource(table, id); });
  });
  return shell::ok_null();
}

shell::Reply resource_open_book(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  shell::App& app = call.app;
  // The return type is spelled out because the body returns both nullopt and a ResourceHandle,
  // from which a lambda could not deduce one type.
  const std::optional<ResourceHandle> handle = call.blocking([&]() -> std::optional<ResourceHandle> {
    const DataDir& data_dir = app.body_state<DataDir>();
    // Not with_db: the same body goes on to register the file after `Db` is released.
    std::optional<UniqueFd> file = app.body_state<Db>().with(
        [&](sql::Connection& conn) { return resources::open_book_file(conn, data_dir.path(), book_id); });
    // A missing file is an answer, not an error: nothing is registered and the encoder receives
    // the empty optional.
    if (!file) return std::nullopt;
    return register_opened_resource(app, std::move(*file));
  });
  return shell::OkJson{resources::encode_opened_resource_json(handle)};
}

shell::Reply resource_open_cover(commands::CommandCall& call) {
  const std::string book_id = call.args().required<std::string>("bookId");
  shell::App& app = call.app;
  const std::optional<resources::CoverResourceHandle> handle =
      call.blocking([&]() -> std::optional<resources::CoverResourceHandle> {
        const DataDir& data_dir = app.body_state<DataDir>();
        // Not with_db: the same body goes on to register the file after `Db` is released.
        std::optional<resources::OpenedCover> cover = app.body_state<Db>().with(
            [&](sql::Connection& conn) { return resources::open_cover_file(conn, data_dir.path(), book_id); });
        if (!cover) return std::nullopt;
        // Only the file member is moved from here, so the MIME type is still intact for the next
        // line. The id and size come from the registered resource, not from the opened cover.
        const ResourceHandle opened = register_opened_resource(app, std::move(cover->file));
        return resources::CoverResourceHandle{opened.id, opened.size, std::move(cover->mime_type)};
      });
  return shell::OkJson{resources::encode_opened_cover_json(handle)};
}

shell::Reply resource_open_file(commands::CommandCall& call) {
  const std::string path = call.args().required<std::string>("path");
  shell::App& app = call.app;
  const ResourceHandle handle = call.blocking([&] {
    // The file is opened before the table is locked, so a slow or failing open neither holds up
    // other resource commands nor leaves an entry behind.
    UniqueFd file = resources::open_native_file(path, app.body_state<DataDir>().path());
    return register_opened_resource(app, std::move(file));
  });
  return shell::OkJson{resources::encode_resource_handle_json(handle)};
}

// Common end of the book, cover and picked-file opens and of the directory file open. It takes the
// table's lock itself, which is why callers must have finished with their own lock first.
ResourceHandle register_opened_resource(shell::App& app, UniqueFd file) {
  return with_table(app, [&](ResourceTable& table, resources::Instant now) {
    return resources::register_resource_file(table, now, std::move(file));
  });
}

// The lock is dropped before the descriptor reaches the caller, so slow work on it, such as
// decoding an image, runs without blocking the table.
UniqueFd take_resource_for_import(shell::App& app, std::string_view id) {
  return with_table(app, [&](ResourceTable& table, resources::Instant now) {
    return resources::consume_sealed_resource(table, now, id);
  });
}

}  // namespace qm::commands
