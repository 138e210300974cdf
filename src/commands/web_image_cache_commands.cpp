/*
 * Serves reads and writes of the web image cache away from the database queue. Both commands check
 * their input on the calling thread, then give `run_cache_body` the file work, which runs on the
 * blocking pool under the cache's lock with the resolved folder. The caller waits for that work
 * before replying.
 */
#include "commands/web_image_cache_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blobs/blob_raw_body.h"
#include "commands/command_call.h"
#include "db/execution.h"
#include "shell/paths.h"
#include "web_images/web_image_cache.h"

namespace qm::commands {

namespace {

// Runs `work` with the cache folder under the cache's lock, on the blocking pool beside the storage
// queue (the call's place in it is given up).
template <class Work>
auto run_cache_body(commands::CommandCall& call, Work work) {
  { const SerialQueue::Place given_up = std::move(call.storage_place); }
  // Taken out of `call` here so that the pool task captures the application and not the call
  // itself.
  shell::App& app = call.app;
  return db::run_storage_task(app.blocking_pool(), std::string(call.name()), [&app, work = std::move(work)] {
           return web_images::web_image_cache_lock().with([&](std::monostate&) {
             std::filesystem::path dir;
             try {
               dir = app.paths().app_local_data_dir() / web_images::kWebImageFolder;
             } catch (const shell::PathError& e) {
               // A folder that cannot be resolved is turned into a command error, so `work` never
               // runs without a path.
               throw map_framework_error(e.what());
             }
             return work(dir);
           });
         })
      .get();
}

}  // namespace

shell::Reply web_image_cache_get(commands::CommandCall& call) {
  const std::string key = call.args().required<std::string>("key");
  return shell::OkBytes{run_cache_body(
      call, [key](const std::filesystem::path& dir) { return web_images::read_web_image_cache(dir, key); })};
}

shell::Reply web_image_cache_put(commands::CommandCall& call) {
  const std::optional<std::string> key = blobs::visible_ascii_header(call.request.headers, web_images::kImageKeyHeader);
  const std::optional<std::string> mime =
      blobs::visible_ascii_header(call.request.headers, web_images::kImageMimeHeader);
  // Checked before the body, so a request lacking a header and carrying a bad body is answered
  // with the metadata error.
  if (!key || !mime) throw web_images::missing_image_cache_metadata();
  auto* raw = std::get_if<shell::Bytes>(&call.request.body);
  // A body that is not raw bytes gives a null pointer and is refused, as is one over the limit;
  // exactly `kMaxImageBytes` is accepted.
  if (raw == nullptr || raw->size() > web_images::kMaxImageBytes) throw web_images::invalid_image_cache_body();
  // The bytes are moved, not copied, so the request body must not be read afterwards. `key` and
  // `mime` are only borrowed, which works because `run_cache_body` waits for the task.
  run_cache_body(call, [&key, &mime, bytes = std::move(*raw)](const std::filesystem::path& dir) {
    web_images::write_web_image_cache(dir, *key, *mime, bytes);
  });
  return shell::ok_null();
}

}  // namespace qm::commands
