/*
 * Lets a caller work inside a folder through a grant id instead of its path. Opening a directory
 * records a grant and answers the id; listing and file opening look that id up again on every
 * call, until it is released. A file opened this way leaves the grant table as a descriptor and
 * becomes an ordinary resource, read and released through the resource commands.
 */
#include "commands/resource_directory_commands.h"

#include "commands/command_call.h"
#include "commands/resource_commands.h"
#include "db/data_dir.h"
#include "resources/directory_grants.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

using resources::DirectoryGrants;
using resources::DirectoryGrantTable;

// Runs `op(table, now)` under the grant table's lock, with the clock read once the lock is held.
template <class Op>
decltype(auto) with_grants(shell::App& app, Op&& op) {
  // As the clock is read under the lock, a grant is not judged by an instant taken before the
  // wait.
  return app.body_state<DirectoryGrants>().table.with(
      [&](DirectoryGrantTable& table) -> decltype(auto) { return op(table, app.clock().now()); });
}

}  // namespace

shell::Reply resource_open_directory(commands::CommandCall& call) {
  const std::string path = call.args().required<std::string>("path");
  shell::App& app = call.app;
  const std::string id = call.blocking([&] {
    const std::filesystem::path& data_dir = app.body_state<db::DataDir>().path();
    return with_grants(app, [&](DirectoryGrantTable& table, resources::Instant now) {
      return resources::grant_directory(table, now, path, data_dir);
    });
  });
  return shell::ok_encoded(id);
}

shell::Reply resource_list_directory(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const auto query = args.required<resources::DirectoryQuery>("query");
  shell::App& app = call.app;
  const resources::DirectoryListingPage page = call.blocking([&] {
    return with_grants(app, [&](DirectoryGrantTable& table, resources::Instant now) {
      // Lookup and listing share one lock, so the grant cannot be released between them. Each page
      // is a separate call, though, and a release between two pages makes the next lookup run
      // without that grant.
      return resources::list_directory_page(resources::lookup_directory_grant(table, now, id), id, query);
    });
  });
  return shell::ok_encoded(page);
}

shell::Reply resource_open_directory_file(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const std::string relative_path = args.required<std::string>("relativePath");
  shell::App& app = call.app;
  const resources::ResourceHandle handle = call.blocking([&] {
    const std::filesystem::path& data_dir = app.body_state<db::DataDir>().path();
    // The lookup result is used only under the lock; what leaves is an open descriptor, which
    // stays usable even if the grant is released right afterwards.
    UniqueFd file = with_grants(app, [&](DirectoryGrantTable& table, resources::Instant now) {
      return resources::open_directory_file(resources::lookup_directory_grant(table, now, id), relative_path, data_dir);
    });
    return register_opened_resource(app, std::move(file));
  });
  return shell::OkJson{resources::encode_resource_handle_json(handle)};
}

shell::Reply resource_release_directory(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  shell::App& app = call.app;
  call.blocking([&] {
    // Releasing takes no instant, so this bypasses with_grants.
    app.body_state<DirectoryGrants>().table.with(
        [&](DirectoryGrantTable& table) { resources::release_directory_grant(table, id); });
  });
  return shell::ok_null();
}

}  // namespace qm::commands
