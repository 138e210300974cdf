// The wrappers need the shell layer; on a tree without it this file is empty.
#if __has_include("shell/dispatch_table.h")

#include "blobs/blob_commands.h"

#include <fmt/format.h>

#include "blobs/blob_bodies.h"
#include "blobs/blob_raw_body.h"
#include "blobs/blob_records.h"
#include "blobs/blob_sessions.h"
#include "json/command_args.h"

namespace qm::blobs {

namespace {

// A managed value the command needs; a missing one rejects the call before any work.
template <class T>
T& require_state(shell::CommandCall& call) {
  // The reference points at the value the app holds, so the commands work on shared sessions and
  // storage, not on their own. Each command resolves all its state before it calls blocking().
  if (T* s = call.app.try_state<T>()) return *s;
  throw shell::TextRejection(shell::state_not_managed_text("state", call.name()));
}

// For commands whose body is a set of named arguments. put_blob() and blob_write_chunk_raw() carry
// bytes there and take their key from a header instead.
json::CommandArgs args_of(shell::CommandCall& call) { return json::CommandArgs(call.name(), call.request.body); }

std::string key_arg(shell::CommandCall& call) { return args_of(call).required<std::string>("key"); }

}  // namespace

shell::Reply put_blob(shell::CommandCall& call) {
  // Key header, MIME header, then the body; only then the blocking work.
  const std::string key = blob_key_from_headers(call.name(), call.request.headers);
  const std::optional<std::string> mime = visible_ascii_header(call.request.headers, kBlobMimeHeader);
  // The body is moved out, so nothing after this line may read it from the request.
  std::vector<std::uint8_t> bytes = blob_body_bytes(call.name(), std::move(call.request.body));
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  // The lambda holds references to this function's locals. That works because blocking() hands
  // back the result before the function goes on.
  const BlobDigest digest = call.blocking([&] { return put_blob_blocking(db, data_dir, key, mime, bytes); });
  return shell::OkJson{encode_blob_digest_json(digest)};
}

// The content goes out as raw bytes, not wrapped in JSON.
shell::Reply get_blob(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  return shell::OkBytes{call.blocking([&] { return get_blob_blocking(db, data_dir, key); })};
}

// A blob that is not live is no error here: the empty optional goes to the encoder like any other
// answer.
shell::Reply get_blob_info(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  return shell::OkJson{encode_blob_info_json(call.blocking([&] { return get_blob_info_blocking(db, data_dir, key); }))};
}

// Offset and length are required unsigned 64-bit values, passed on as they came; this wrapper does
// not compare them with the blob's size.
shell::Reply get_blob_range(shell::CommandCall& call) {
  const json::CommandArgs args = args_of(call);
  const std::string key = args.required<std::string>("key");
  const auto offset = args.required<std::uint64_t>("offset");
  const auto length = args.required<std::uint64_t>("length");
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  return shell::OkBytes{call.blocking([&] { return get_blob_range_blocking(db, data_dir, key, offset, length); })};
}

shell::Reply delete_blob(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  call.blocking([&] { delete_blob_blocking(db, data_dir, key); });
  return shell::ok_null();
}

// First step of a chunked write: open, then chunks, then commit or abort, all tied together by the
// key. Only the session state is needed up to the commit, so these steps run without the database.
shell::Reply blob_write_open(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& writes = require_state<BlobWriteSessions>(call);
  call.blocking([&] { blob_write_open_blocking(writes, key); });
  return shell::ok_null();
}

shell::Reply blob_write_chunk(shell::CommandCall& call) {
  const json::CommandArgs args = args_of(call);
  const std::string key = args.required<std::string>("key");
  // Handed on still in base64; the session body receives the text, not bytes.
  const std::string chunk = args.required<std::string>("chunkBase64");
  auto& writes = require_state<BlobWriteSessions>(call);
  call.blocking([&] { blob_write_chunk_blocking(writes, key, chunk); });
  return shell::ok_null();
}

// The same step as blob_write_chunk() with the chunk as the plain request body, which spares the
// base64 text. It uses the same sessions, and since the body is taken up by the data, the key
// comes in a header.
shell::Reply blob_write_chunk_raw(shell::CommandCall& call) {
  const std::string key = blob_key_from_headers(call.name(), call.request.headers);
  std::vector<std::uint8_t> bytes = blob_body_bytes(call.name(), std::move(call.request.body));
  auto& writes = require_state<BlobWriteSessions>(call);
  call.blocking([&] { blob_write_chunk_raw_blocking(writes, key, bytes); });
  return shell::ok_null();
}

// The one write-session command that needs the database and the data directory as well as the
// sessions. The MIME type is given here, not at the open, and may be left out. Answers with the
// digest, as put_blob() does.
shell::Reply blob_write_commit(shell::CommandCall& call) {
  const json::CommandArgs args = args_of(call);
  const std::string key = args.required<std::string>("key");
  const std::optional<std::string> mime = args.optional<std::string>("mimeType");
  auto& writes = require_state<BlobWriteSessions>(call);
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  const BlobDigest digest = call.blocking([&] { return blob_write_commit_blocking(writes, db, data_dir, key, mime); });
  return shell::OkJson{encode_blob_digest_json(digest)};
}

// The other way to end a write: it takes only the sessions and the key, and no digest comes back.
shell::Reply blob_write_abort(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& writes = require_state<BlobWriteSessions>(call);
  call.blocking([&] { blob_write_abort_blocking(writes, key); });
  return shell::ok_null();
}

// The database and the data directory are needed only for this step of a read; later chunks go
// through the session alone.
shell::Reply blob_read_open(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& reads = require_state<BlobReadSessions>(call);
  auto& db = require_state<storage::Db>(call);
  auto& data_dir = require_state<storage::DataDir>(call);
  const std::uint64_t size = call.blocking([&] { return blob_read_open_blocking(reads, db, data_dir, key); });
  // The size is sent as a bare decimal number, which is already valid JSON: 1500 goes out as 1500,
  // without quotes.
  return shell::OkJson{fmt::format("{}", size)};
}

// The caller names the offset in every call, so this wrapper keeps no read position of its own
// between chunks.
shell::Reply blob_read_chunk(shell::CommandCall& call) {
  const json::CommandArgs args = args_of(call);
  const std::string key = args.required<std::string>("key");
  const auto offset = args.required<std::uint64_t>("offset");
  const auto length = args.required<std::uint64_t>("length");
  auto& reads = require_state<BlobReadSessions>(call);
  return shell::OkBytes{call.blocking([&] { return blob_read_chunk_blocking(reads, key, offset, length); })};
}

// Ends what blob_read_open() began under the same key; it too works on the sessions alone.
shell::Reply blob_read_close(shell::CommandCall& call) {
  const std::string key = key_arg(call);
  auto& reads = require_state<BlobReadSessions>(call);
  call.blocking([&] { blob_read_close_blocking(reads, key); });
  return shell::ok_null();
}

}  // namespace qm::blobs

#endif  // __has_include("shell/dispatch_table.h")
