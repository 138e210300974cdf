#include "import/book_import.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "blobs/blob_key.h"
#include "blobs/blob_queries.h"
#include "blobs/blob_store.h"
#include "blobs/file_sha256.h"
#include "core/command_error.h"
#include "core/log.h"
#include "covers/cover_blob.h"
#include "covers/cover_normalization.h"
#include "db/query.h"
#include "db/write_gate.h"
#include "import/selected_book_file.h"
#include "library/library_queries.h"
#include "metadata/metadata_readers.h"

namespace qm::import {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBookFilePrefix = "bookfile:";

std::string book_file_key(std::string_view book_id) { return std::string(kBookFilePrefix) + std::string(book_id); }

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::optional<std::string_view> mime_of(const StageImportRequest& request) {
  if (!request.mime_type) return std::nullopt;
  return std::string_view(*request.mime_type);
}

StageImportResult duplicate_result(std::string sha256, std::uint64_t byte_size, std::string duplicate_of) {
  return {std::move(sha256), byte_size, std::move(duplicate_of), std::nullopt, std::nullopt, StagedCoverState::deferred,
          false};
}

// The book file that lies in the blob store once staging is done, with its digest and size.
struct PlacedBookFile {
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t byte_size = 0;
};

// Either the placed file of a new book, or the result of a duplicate.
struct Staged {
  std::optional<PlacedBookFile> placed;
  std::optional<StageImportResult> duplicate;
};

// The id must be the import's own before anything is written under it: a stored book's id (or an alias's)
// or one another import claims is refused, so that a stage never replaces a book's file, row or cover.
void refuse_foreign_import_id(sql::Connection& conn, const StageImportRequest& request,
                              const std::optional<std::string>& owner) {
  std::optional<std::string_view> own;
  if (owner) own = *owner;
  if (library::query_import_id_owned_elsewhere(conn, request.book_id, own))
    throw CommandError::library_book_reappeared("Import ID already owns data");
}

// The put of a staged book file under `key`, as the record before its rename holds it.
blobs::BlobPut book_file_put(sql::Connection& conn, const std::filesystem::path& data_dir, const std::string& key,
                             const StageImportRequest& request, std::string_view sha256, std::uint64_t byte_size) {
  return blobs::blob_put_over(conn, data_dir, key,
                              {std::string(sha256), static_cast<std::int64_t>(byte_size), request.mime_type});
}

// The "blob" source: the bytes were written under K beforehand. The lock is held from the digest read to
// the end of the duplicate handling, so nothing else moves K's row in between.
Staged stage_from_blob(db::Db& db, const std::filesystem::path& data_dir, const StageImportRequest& request,
                       const std::string& key, const std::optional<std::string>& owner, FileSystem& fs) {
  return db.with([&](sql::Connection& conn) -> Staged {
    refuse_foreign_import_id(conn, request, owner);
    blobs::StoredBlobDigest stored;
    try {
      stored = blobs::query_stored_blob_digest(conn, key);
    } catch (const CommandError&) {
      throw internal_error("stage import: no staged bytes under " + key);
    }
    const std::optional<blobs::ResolvedBlob> file = blobs::resolve_blob_file(conn, data_dir, key);
    if (!file) throw internal_error("stage import: " + key + " has no file");
    const auto byte_size = static_cast<std::uint64_t>(stored.byte_size);
    const std::optional<std::string> duplicate =
        library::query_duplicate_book_by_sha256(conn, stored.sha256, request.book_id);
    if (!duplicate) return {PlacedBookFile{file->path, stored.sha256, byte_size}, std::nullopt};

    const std::string older_key = book_file_key(*duplicate);
    if (blobs::resolve_blob_file(conn, data_dir, older_key)) {
      blobs::delete_blob_object(conn, data_dir, key, fs);
    } else {
      // The older book lost its file: the staged bytes become its file, moved by a rename, never copied.
      blobs::admit_blob_key(conn, older_key);
      const std::string name = blobs::percent_encode_blob_key(older_key);
      const blobs::BlobPut put = book_file_put(conn, data_dir, older_key, request, stored.sha256, byte_size);
      blobs::move_blob_file(data_dir, file->path, older_key, put, fs);
      blobs::register_put_blob(conn, data_dir, older_key, mime_of(request), stored.byte_size, stored.sha256, name, put,
                               fs);
      auto drop_push = db::prepare_statement(conn, "DELETE FROM blob_sync_state WHERE blob_key = ?1");
      db::execute(drop_push, {key});
      auto drop_row = db::prepare_statement(conn, "DELETE FROM blob_objects WHERE key = ?1");
      db::execute(drop_row, {key});
    }
    return {std::nullopt, duplicate_result(stored.sha256, byte_size, *duplicate)};
  });
}

// Copies the staged file under `key` without the lock, then registers it under the lock.
blobs::CopiedBookFile place_book_file(db::Db& db, const std::filesystem::path& data_dir,
                                      const StageImportRequest& request, const std::string& key,
                                      const StagedBookFile& staged, const blobs::FileSha256& digest,
                                      const std::optional<std::string>& owner, FileSystem& fs) {
  // The copy runs without the lock, so a closed write gate is asked first: no file lands that the
  // registration would then refuse. The book id is the page's, so its key may be another's in other case:
  // the key's file name is claimed with its check, in one hold, and stays claimed until the row names it,
  // so that a store of a key one letter case apart meanwhile is refused rather than both passing. The copy
  // is only staged without the lock: the rename onto the key's name comes in one hold with the row, after
  // the import's own key has been asked again whether the id is still the import's (a book or another
  // import's claim may have come meanwhile) and with the put read as it then stands, so that nothing can
  // come between the check and the file it lets in.
  const blobs::BlobKeyClaim claim = db.with([&](sql::Connection& conn) {
    db::check_write_gate(conn);
    if (key == book_file_key(request.book_id)) refuse_foreign_import_id(conn, request, owner);
    return blobs::claim_blob_key(conn, key);
  });
  blobs::StagedBookFileCopy copy =
      blobs::stage_book_file_copy(data_dir, key, staged.fd(), staged.path().string(), fs);
  return db.with([&](sql::Connection& conn) {
    db::check_write_gate(conn);
    if (key == book_file_key(request.book_id)) refuse_foreign_import_id(conn, request, owner);
    const blobs::BlobPut put = book_file_put(conn, data_dir, key, request, digest.sha256, digest.bytes_read);
    blobs::CopiedBookFile copied = blobs::install_book_file_copy(std::move(copy), put);
    blobs::register_put_blob(conn, data_dir, key, mime_of(request), static_cast<std::int64_t>(copied.bytes_copied),
                             digest.sha256, copied.file_name, put, fs);
    return copied;
  });
}

// The "path" and "resource" sources: a file outside the blob store, hashed and copied through one open
// descriptor.
Staged stage_from_file(db::Db& db, const std::filesystem::path& data_dir, const StageImportRequest& request,
                       const std::string& key, const std::optional<std::string>& owner, ImportSources& sources) {
  StagedBookFile staged = [&] {
    if (const auto* path = std::get_if<PathSource>(&request.source)) return open_selected_book_file(path->path);
    const UniqueFd resource = sources.take_resource(std::get<ResourceSource>(request.source).id);
    return stage_into_import_cache(sources.local_data_dir(), resource.get());
  }();
  if (::lseek(staged.fd(), 0, SEEK_SET) < 0) throw map_errno(errno);
  const blobs::FileSha256 digest = blobs::hash_file_sha256(staged.fd());

  const std::optional<std::string> duplicate = db.with([&](sql::Connection& conn) {
    return library::query_duplicate_book_by_sha256(conn, digest.sha256, request.book_id);
  });
  if (!duplicate) {
    const blobs::CopiedBookFile copied =
        place_book_file(db, data_dir, request, key, staged, digest, owner, sources.file_system());
    staged.release();
    return {PlacedBookFile{blobs::blob_dir(data_dir) / copied.file_name, digest.sha256, digest.bytes_read},
            std::nullopt};
  }
  const std::string older_key = book_file_key(*duplicate);
  const bool older_has_file =
      db.with([&](sql::Connection& conn) { return blobs::resolve_blob_file(conn, data_dir, older_key).has_value(); });
  if (!older_has_file) place_book_file(db, data_dir, request, older_key, staged, digest, owner, sources.file_system());
  return {std::nullopt, duplicate_result(digest.sha256, digest.bytes_read, *duplicate)};
}

}  // namespace

StageImportResult run_book_import(db::Db& db, const std::filesystem::path& data_dir,
                                  const StageImportRequest& request, ImportSources& sources) {
  const Clock::time_point started = Clock::now();
  const std::string key = book_file_key(request.book_id);
  const std::optional<std::string> owner = sources.import_owner();
  const bool from_blob = std::holds_alternative<BlobSource>(request.source);
  // Refused before a picked file is even hashed; the blob source asks in its own hold of the lock.
  if (!from_blob) db.with([&](sql::Connection& conn) { refuse_foreign_import_id(conn, request, owner); });
  Staged staged = from_blob ? stage_from_blob(db, data_dir, request, key, owner, sources.file_system())
                            : stage_from_file(db, data_dir, request, key, owner, sources);
  if (staged.duplicate) return std::move(*staged.duplicate);
  const PlacedBookFile& placed = *staged.placed;

  const Clock::time_point stored_at = Clock::now();
  StageImportResult result{placed.sha256, placed.byte_size, std::nullopt, std::nullopt, std::nullopt,
                           StagedCoverState::none, false};
  std::optional<covers::CoverImage> cover;
  bool reader_ran = false;
  const metadata::ReaderChoice choice = metadata::metadata_reader_for_format(request.format);
  if (std::holds_alternative<metadata::NoReader>(choice)) {
    result.cover = StagedCoverState::deferred;
    result.metadata_deferred = true;
  } else if (const auto* reader = std::get_if<metadata::MetadataReader>(&choice)) {
    reader_ran = true;
    metadata::MetadataResult read = (*reader)(placed.path);
    if (!read) {
      log::warn(kImportLogTarget, "native {} metadata extraction failed for {}: {}", request.format, request.book_id,
                read.error());
      result.cover = StagedCoverState::deferred;
      result.metadata_deferred = true;
    } else {
      const bool pdf = request.format == "pdf";
      result.title = std::move(read->title);
      result.author = std::move(read->author);
      result.metadata_deferred = pdf;
      result.cover = pdf ? StagedCoverState::deferred : StagedCoverState::none;
      cover = std::move(read->cover);
    }
  }
  // Without a reader the extraction took no time at all, whatever the clock says.
  const Clock::time_point extracted_at = reader_ran ? Clock::now() : stored_at;

  if (cover) {
    if (const std::optional<covers::CoverImage> normalized = covers::normalize_cover_image(*cover)) {
      db.with([&](sql::Connection& conn) { covers::store_cover_blob(conn, data_dir, request.book_id, *normalized, sources.file_system()); });
      result.cover = StagedCoverState::ready;
    }
  }
  const Clock::time_point covered_at = Clock::now();

  log::info(kImportLogTarget, "staged {} import {} ({} bytes): store {} ms, extract {} ms, cover {} ms → {}",
            request.format, request.book_id, result.byte_size, whole_ms(stored_at - started),
            whole_ms(extracted_at - stored_at), whole_ms(covered_at - extracted_at),
            staged_cover_log_name(result.cover));
  return result;
}

}  // namespace qm::import
