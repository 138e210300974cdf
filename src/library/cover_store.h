// The covers of the books as the library keeps them: the receipt of an uploaded cover, the backlog of
// ready covers whose file is not on this device, the lookup behind the cover scheme, and the move of
// legacy data-URL covers into the blob store at database open.
//
// Each function takes the connection of a caller who has exclusive use of it for the whole call (a
// command body holding the `Db` lock; the database open before the connection is shared). None opens a
// transaction. Failures are the mapped database and file errors of the query frame and the blob store,
// except where a function says it answers nothing instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blob_store.h"
#include "core/sqlite.h"
#include "covers/cover_image.h"
#include "json/record.h"
#include "library/library_listing_rows.h"

namespace qm::library {

inline constexpr std::string_view kCoversTarget = "quire_mark_desktop_lib::covers";

// The stored cover of one book: its key and the SHA-256 of the stored (normalised) bytes.
struct CoverReceipt {
  std::string cover_blob_key;
  std::string sha256;
};

constexpr auto describe_record(json::RecordTag<CoverReceipt>) {
  using namespace qm::json;
  using E = CoverReceipt;
  return record<E>("CoverReceipt", Unknown::ignore, member("coverBlobKey", &E::cover_blob_key),
                   member("sha256", &E::sha256));
}

// The reply of library_put_cover: the receipt, or null when nothing was stored.
std::string encode_cover_receipt_json(const std::optional<CoverReceipt>& receipt);

// Stores a normalised cover under "cover:" + book id (replacing an earlier file) and answers its receipt.
// The books row is not touched: the next library_put_book adopts the live blob.
CoverReceipt store_book_cover(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                              const covers::CoverImage& image);

// `list_cover_backlog`: the books whose cover is "ready" with a key but whose blob row is missing, soft-
// deleted or without a stored file, most recently updated first.
std::vector<library::CoverBacklogEntry> list_cover_backlog(sql::Connection& conn);

// The file of a book's ready cover, for the cover scheme: nothing when the book has no ready cover, its
// blob is not live or its file is gone. A failing books lookup is logged at warn level ("cover projection
// lookup failed: …"), a failing blob lookup likewise ("cover lookup failed for <key>: [code] message"),
// and both answer nothing. Two lookups, no file read.
struct ReadyCover {
  std::string cover_blob_key;
  blobs::ResolvedBlob blob;
};
std::optional<ReadyCover> find_ready_cover(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           std::string_view book_id);

// `migrate_legacy_cover_urls`, run by the open between schema versions 24 and 25: every 'legacy' book
// with a cover_url becomes 'ready' under "cover:" + id (a live blob there is adopted; otherwise the data
// URL is decoded, normalised and stored) or 'unchecked' when the URL gives no usable image; both clear
// cover_url. Books are read into memory first; each update commits on its own, so a failure (a lookup,
// a store, an update) ends the move with the books after it still 'legacy' for the next open. Logs
// "lifted <n> inline cover(s) into the blob store" at info level when there was a legacy book.
void migrate_legacy_cover_urls(sql::Connection& conn, const std::filesystem::path& data_dir);

}  // namespace qm::library
