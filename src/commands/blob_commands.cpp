#include "commands/blob_commands.h"

#include "blobs/blob_raw_body.h"
#include "blobs/blob_records.h"
#include "blobs/blob_sessions.h"
#include "blobs/blob_store.h"
#include "blobs/whole_blob_writes.h"
#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "json/command_args.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

using blobs::BlobReadSessions;
using blobs::BlobWriteSessions;
using db::DataDir;
using db::Db;

std::string key_arg(commands::CommandCall& call) { return call.args().required<std::string>("key"); }

const std::filesystem::path& blob_data_dir(shell::App& app) { return app.body_state<DataDir>().path(); }

}  // namespace

shell::Reply put_blob(commands::CommandCall& call) {
  // The key header, the MIME header, then the body; only then the blocking work.
  const std::string key = blobs::blob_key_from_headers(call.name(), call.request.headers);
  const std::optional<std::string> mime = blobs::visible_ascii_header(call.request.headers, blobs::kBlobMimeHeader);
  const std::vector<std::uint8_t> bytes = blobs::blob_body_bytes(call.name(), std::move(call.request.body));
  shell::App& app = call.app;
  const blobs::BlobDigest digest = call.blocking([&] {
    return blobs::put_blob_blocking(app.body_state<Db>(), app.body_state<DataDir>(), key, mime, bytes);
  });
  return shell::OkJson{blobs::encode_blob_digest_json(digest)};
}

shell::Reply get_blob(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  return shell::OkBytes{
      with_db(call, [&](sql::Connection& conn) { return blobs::read_blob_bytes(conn, blob_data_dir(app), key); })};
}

shell::Reply get_blob_info(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  const auto info =
      with_db(call, [&](sql::Connection& conn) { return blobs::resolve_blob_info(conn, blob_data_dir(app), key); });
  return shell::OkJson{blobs::encode_blob_info_json(info)};
}

shell::Reply get_blob_range(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string key = args.required<std::string>("key");
  const auto offset = args.required<std::uint64_t>("offset");
  const auto length = args.required<std::uint64_t>("length");
  shell::App& app = call.app;
  return shell::OkBytes{with_db(
      call, [&](sql::Connection& conn) { return blobs::read_blob_range(conn, blob_data_dir(app), key, offset, length); })};
}

shell::Reply delete_blob(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  call.blocking([&] { blobs::delete_blob_blocking(app.body_state<Db>(), app.body_state<DataDir>(), key); });
  return shell::ok_null();
}

shell::Reply blob_write_open(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  call.blocking([&] { blobs::blob_write_open_blocking(app.body_state<BlobWriteSessions>(), key); });
  return shell::ok_null();
}

shell::Reply blob_write_chunk(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string key = args.required<std::string>("key");
  const std::string chunk = args.required<std::string>("chunkBase64");
  shell::App& app = call.app;
  call.blocking([&] { blobs::blob_write_chunk_blocking(app.body_state<BlobWriteSessions>(), key, chunk); });
  return shell::ok_null();
}

shell::Reply blob_write_chunk_raw(commands::CommandCall& call) {
  const std::string key = blobs::blob_key_from_headers(call.name(), call.request.headers);
  std::vector<std::uint8_t> bytes = blobs::blob_body_bytes(call.name(), std::move(call.request.body));
  shell::App& app = call.app;
  // The body moves on into the session: a large chunk is kept there without a copy.
  call.blocking(
      [&] { blobs::blob_write_chunk_raw_blocking(app.body_state<BlobWriteSessions>(), key, std::move(bytes)); });
  return shell::ok_null();
}

shell::Reply blob_write_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string key = args.required<std::string>("key");
  const std::optional<std::string> mime = args.optional<std::string>("mimeType");
  shell::App& app = call.app;
  const blobs::BlobDigest digest = call.blocking([&] {
    return blobs::blob_write_commit_blocking(app.body_state<BlobWriteSessions>(), app.body_state<Db>(),
                                      app.body_state<DataDir>(), key, mime);
  });
  return shell::OkJson{blobs::encode_blob_digest_json(digest)};
}

shell::Reply blob_write_abort(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  call.blocking([&] { blobs::blob_write_abort_blocking(app.body_state<BlobWriteSessions>(), key); });
  return shell::ok_null();
}

shell::Reply blob_read_open(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  const std::uint64_t size = call.blocking([&] {
    return blobs::blob_read_open_blocking(app.body_state<BlobReadSessions>(), app.body_state<Db>(),
                                   app.body_state<DataDir>(), key);
  });
  return shell::ok_encoded(size);
}

shell::Reply blob_read_chunk(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string key = args.required<std::string>("key");
  const auto offset = args.required<std::uint64_t>("offset");
  const auto length = args.required<std::uint64_t>("length");
  shell::App& app = call.app;
  return shell::OkBytes{call.blocking(
      [&] { return blobs::blob_read_chunk_blocking(app.body_state<BlobReadSessions>(), key, offset, length); })};
}

shell::Reply blob_read_close(commands::CommandCall& call) {
  const std::string key = key_arg(call);
  shell::App& app = call.app;
  call.blocking([&] { blobs::blob_read_close_blocking(app.body_state<BlobReadSessions>(), key); });
  return shell::ok_null();
}

}  // namespace qm::commands
