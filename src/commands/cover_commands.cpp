/*
 * Takes covers in and serves them out. An upload is checked by its headers, normalised without a
 * lock and then stored under `Db`; the scheme handler goes the other way, from URI to book id to
 * blob record to file bytes. Serving turns each failed step before the response is built into the
 * same 404, and the file is read only after `Db` has been released.
 */
#include "commands/cover_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "blobs/blob_raw_body.h"
#include "commands/command_call.h"
#include "commands/db_task.h"
#include "core/url.h"
#include "core/ascii.h"
#include "core/http_header_value.h"
#include "core/files.h"
#include "core/log.h"
#include "covers/cover_normalization.h"
#include "covers/image_sniff.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "library/book_id.h"
#include "library/cover_store.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

using db::DataDir;
using db::Db;

constexpr std::string_view kBookIdHeader = "x-book-id";
// Used where no type is known: an upload without a usable type header, and a served blob with no
// recorded type whose bytes are not recognised.
constexpr std::string_view kUnknownMime = "application/octet-stream";
constexpr std::string_view kCoverPathPrefix = "cover/";

// The book id of a cover path: "cover/" and then ASCII letters, digits and "-" only.
std::optional<std::string_view> cover_book_id(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // The slashes in front are gone by now, so "/cover/ab-12" and "cover/ab-12" both give "ab-12".
  // The match is case-sensitive: "Cover/ab-12" is refused.
  if (!path.starts_with(kCoverPathPrefix)) return std::nullopt;
  const std::string_view id = path.substr(kCoverPathPrefix.size());
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    // Refuses dots, percent signs and further slashes, so "cover/a.png" and "cover/a/b" name no
    // book.
    if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
  }
  // A view into the caller's path, valid only as long as that string is.
  return id;
}

// The media type without parameters is image/svg+xml, in any case.
bool is_svg_type(std::string_view content_type) {
  // Without a ";" find gives npos and substr keeps the whole text. "Image/SVG+XML ; charset=utf-8"
  // is cut to "Image/SVG+XML " and trimmed below, and then matches.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  return ascii_iequals(essence, "image/svg+xml");
}

}  // namespace

shell::Reply library_put_cover(commands::CommandCall& call) {
  // The book id, then the body; only then the image work.
  std::optional<std::string> book_id = blobs::visible_ascii_header(call.request.headers, kBookIdHeader);
  if (!book_id) throw internal_error(fmt::format("{}: missing {} header", call.name(), kBookIdHeader));
  // Tested before the body is touched, so a bad id costs no image work and never reaches the
  // store.
  if (!library::is_valid_book_id(*book_id)) {
    throw internal_error(fmt::format("{}: invalid {} header", call.name(), kBookIdHeader));
  }
  covers::CoverImage upload;
  upload.mime = blobs::visible_ascii_header(call.request.headers, blobs::kBlobMimeHeader).value_or(std::string(kUnknownMime));
  // Moves the body out of the request; nothing after this line may read call.request.body.
  upload.bytes = blobs::blob_body_bytes(call.name(), std::move(call.request.body));
  shell::App& app = call.app;
  const std::optional<library::CoverReceipt> receipt = call.blocking([&]() -> std::optional<library::CoverReceipt> {
    // Decoding, scaling and encoding hold no lock.
    const std::optional<covers::CoverImage> cover = covers::normalize_cover_image(upload);
    // An image that cannot be normalised is no error: the empty receipt goes to the encoder, and
    // `Db` is never taken.
    if (!cover) return std::nullopt;
    // Not with_db: the work above runs in the same body before `Db` is taken.
    Db& db = app.body_state<Db>();
    const DataDir& data_dir = app.body_state<DataDir>();
    return db.with(
        [&](sql::Connection& conn) { return library::store_book_cover(conn, data_dir.path(), *book_id, *cover); });
  });
  return shell::OkJson{library::encode_cover_receipt_json(receipt)};
}

shell::Reply library_cover_backlog(commands::CommandCall& call) {
  const std::vector<library::CoverBacklogEntry> backlog =
      with_db(call, [](sql::Connection& conn) { return library::list_cover_backlog(conn); });
  return shell::ok_encoded(backlog);
}

shell::SchemeResponse serve_cover_scheme_request(shell::App& app, const shell::SchemeRequest& request) {
  const std::optional<Url> url = parse_url(request.uri);
  if (!url) return not_found_response();
  // The id is a view into the parsed URL's path, so url has to stay alive until the lookup below
  // is done.
  const std::optional<std::string_view> book_id = cover_book_id(url->path);
  if (!book_id) return not_found_response();

  std::optional<library::ReadyCover> cover;
  // A scheme request is no command call: it takes `Db` itself, for the one lookup.
  Db& db = app.body_state<Db>();
  const DataDir& data_dir = app.body_state<DataDir>();
  try {
    // The result is copied out to a variable declared before the try block, so the lock is held
    // for the lookup alone.
    cover = db.with(
        [&](sql::Connection& conn) { return library::find_ready_cover(conn, data_dir.path(), *book_id); });
  } catch (const CommandError&) {
    // Only a poisoned lock gets here: the lookups log and answer nothing themselves.
    return not_found_response();
  }
  if (!cover) return not_found_response();
  // Only images are served: a blob recorded as anything else (a page, a script) is not a cover.
  const std::optional<std::string>& recorded_type = cover->blob.mime_type;
  // The prefix is compared without regard to case. A blob with no recorded type passes here and
  // has its type sniffed from the bytes further down.
  if (recorded_type && !ascii_istarts_with(*recorded_type, "image/")) return not_found_response();

  std::string content;
  try {
    // No lock is held here, so a slow disk does not delay other users of `Db`. The file may
    // disappear after the lookup; that ends in the logged 404 below.
    content = read_file(cover->blob.path);
  } catch (const CommandError& e) {
    log::warn(library::kCoversTarget, "cover read failed for {}: {}", cover->cover_blob_key, e.message);
    return not_found_response();
  }
  shell::Bytes bytes(content.begin(), content.end());
  std::string content_type;
  if (recorded_type) {
    content_type = *recorded_type;
  } else {
    // Unrecognised bytes are still served, under the generic type, rather than answered with 404.
    content_type = covers::sniff_image_mime(bytes).value_or(kUnknownMime);
  }
  return cover_scheme_response(content_type, std::move(bytes));
}

shell::SchemeResponse cover_scheme_response(std::string_view content_type, shell::Bytes bytes) {
  // Comes first because the type is copied into a header below, and a recorded type is arbitrary
  // stored text.
  if (!is_http_header_value(content_type)) return shell::SchemeResponse{500, {}, {}};
  // The max-age is 365 days, so a client may keep showing an old cover under an unchanged URI. As
  // the handler ignores the query, a different query reaches the same book's current cover.
  shell::SchemeResponse response{200,
                                 {{"access-control-allow-origin", "*"},
                                  {"content-type", std::string(content_type)},
                                  {"cache-control", "public, max-age=31536000, immutable"}},
                                 std::move(bytes)};
  if (is_svg_type(content_type)) {
    response.headers.emplace_back("content-security-policy", "sandbox");
    response.headers.emplace_back("x-content-type-options", "nosniff");
  }
  return response;
}

shell::SchemeResponse not_found_response() { return shell::SchemeResponse{404, {{"access-control-allow-origin", "*"}}, {}}; }

}  // namespace qm::commands
