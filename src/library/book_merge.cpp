#include "library/book_merge.h"

#include <tuple>

#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "db/query.h"
#include "db/write_gate.h"
#include "events/event_log.h"
#include "events/projection_state.h"
#include "json/encode.h"
#include "library/book_id.h"
#include "library/library_cleanup.h"
#include "library/library_queries.h"

namespace qm::library {

namespace {

using library::BookSummary;

constexpr std::string_view kRevisionPrefix = "bmg1:";

CommandError invalid_target() { return CommandError::ui_invalid_target("Invalid duplicate book operation"); }
CommandError superseded() { return CommandError::ui_superseded("Duplicate books changed; preview again"); }

void refuse_when_stale(sql::Connection& conn) {
  if (events::projections_stale(conn)) throw superseded();
}

// "bmg1:" and the SHA-256 of [digest, members, newest lifecycle event id of each member or null], so the
// token moves with the group's membership and order, any member's summary, and any import, removal or
// merge recorded for a member.
std::string merge_revision(sql::Connection& conn, std::string_view digest, const std::vector<BookSummary>& members) {
  std::vector<std::optional<std::string>> lifecycle;
  lifecycle.reserve(members.size());
  for (const BookSummary& m : members) lifecycle.push_back(library::query_last_book_lifecycle_event_id(conn, m.id));
  const std::string text = json::encode_json_text(std::tie(digest, members, lifecycle));
  return std::string(kRevisionPrefix) + sha256_hex(text);
}

bool is_merge_event_of(const events::EventRow& e, std::string_view keep_id, std::string_view merged_id) {
  if (e.id.empty() || e.type != "book.merged") return false;
  if (e.aggregate_type != "book" || e.aggregate_id != keep_id) return false;
  if (!e.payload.is_object() || e.payload.size() != 2) return false;
  const auto keep = e.payload.find("keepId");
  const auto merged = e.payload.find("mergedId");
  return keep != e.payload.end() && keep->is_string() && keep->get_ref<const std::string&>() == keep_id &&
         merged != e.payload.end() && merged->is_string() && merged->get_ref<const std::string&>() == merged_id;
}

// The keeper keeps a book file: when its own is gone, the first merged member's file that exists is
// copied in under the keeper's key, with that member's MIME type and digest. Answers the copy's path.
std::optional<std::filesystem::path> ensure_keeper_book_file(sql::Connection& conn,
                                                             const std::filesystem::path& data_dir,
                                                             const MergePreview& preview) {
  const std::string keep_key = book_file_blob_key(preview.keep.id);
  if (blobs::resolve_blob_file(conn, data_dir, keep_key)) return std::nullopt;
  db::check_write_gate(conn);  // the copy lands before the row that registers it
  // Book ids come from events, so the keeper's key may be a stored key's in other case.
  blobs::admit_blob_key(conn, keep_key);
  for (const BookSummary& member : preview.merged) {
    const std::optional<blobs::ResolvedBlob> source =
        blobs::resolve_blob_file(conn, data_dir, book_file_blob_key(member.id));
    if (!source) continue;
    const blobs::BlobPut put = blobs::blob_put_over(
        conn, data_dir, keep_key, {source->sha256, static_cast<std::int64_t>(source->byte_size), source->mime_type});
    const blobs::CopiedBookFile copied = blobs::copy_book_file_to_blobs(data_dir, keep_key, put, source->path);
    blobs::register_put_blob(conn, data_dir, keep_key, source->mime_type,
                             static_cast<std::int64_t>(copied.bytes_copied), source->sha256, copied.file_name, put);
    return data_dir / blobs::kBlobsDirName / copied.file_name;
  }
  return std::nullopt;
}

}  // namespace

void validate_merge_book_id(std::string_view book_id) {
  if (!is_valid_book_id(book_id)) throw invalid_target();
}

DuplicateGroupPage page_duplicate_groups(sql::Connection& conn, std::uint64_t offset, std::uint64_t limit) {
  refuse_when_stale(conn);
  if (offset > kMaxDuplicateGroupOffset || limit < 1 || limit > kMaxDuplicateGroupLimit) throw invalid_target();
  DuplicateGroupPage page;
  // Every group is stepped to count them; only the rows of the page are converted.
  sql::CachedStatement st = db::prepare_cached_statement(conn, library::kDuplicateGroupsSql);
  std::uint64_t position = 0;
  while (st->step()) {
    if (position >= offset && position - offset < limit)
      page.groups.push_back(library::map_duplicate_group_row(db::Row(*st)));
    ++position;
  }
  page.total = position;
  if (offset + limit < page.total) page.next_offset = offset + limit;
  return page;
}

std::optional<MergePreview> preview_book_merge(sql::Connection& conn, std::string_view book_id) {
  validate_merge_book_id(book_id);
  refuse_when_stale(conn);
  const std::optional<std::optional<std::string>> digest = library::query_book_file_sha256(conn, book_id);
  if (!digest) throw CommandError::reader_book_not_found("Book not found");
  if (!*digest || (*digest)->empty()) return std::nullopt;

  sql::CachedStatement st = db::prepare_cached_statement(conn, library::kMergeCandidatesSql);
  std::vector<BookSummary> members = db::query_rows(*st, {**digest}, library::map_merge_candidate_row);
  if (members.size() < 2) return std::nullopt;
  if (members.size() > kMaxMergeGroupMembers)
    throw CommandError::ui_unavailable("At most 1000 duplicate records can be merged at once");

  MergePreview preview;
  preview.revision = merge_revision(conn, **digest, members);
  preview.keep = std::move(members.front());
  preview.merged.assign(std::make_move_iterator(members.begin() + 1), std::make_move_iterator(members.end()));
  return preview;
}

namespace {

MergeCommitResult commit_merge(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                               std::string_view expected_revision, std::span<const events::EventRow> events,
                               std::optional<std::filesystem::path>& copy) {
  return sql::in_immediate_transaction(conn, [&] {
    const std::optional<MergePreview> preview = preview_book_merge(conn, book_id);
    if (!preview) throw superseded();
    if (preview->revision != expected_revision || events.size() != preview->merged.size()) throw superseded();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!is_merge_event_of(events[i], preview->keep.id, preview->merged[i].id)) throw invalid_target();
    }
    copy = ensure_keeper_book_file(conn, data_dir, *preview);

    const events::CommitReport report = events::append_and_apply_events(conn, events);
    if (report.appended != events.size() || report.applied != events.size()) throw superseded();

    MergeCommitResult result;
    result.keep_id = preview->keep.id;
    result.redirects.reserve(preview->merged.size());
    for (const BookSummary& member : preview->merged) {
      if (library::query_book_alias_keep_id(conn, member.id) != preview->keep.id) throw superseded();
      result.redirects.push_back({member.id, preview->keep.id});
    }
    return result;
  });
}

}  // namespace

MergeCommitResult merge_duplicate_books(sql::Connection& conn, const std::filesystem::path& data_dir,
                                        std::string_view book_id, std::string_view expected_revision,
                                        std::span<const events::EventRow> events) {
  validate_merge_book_id(book_id);
  // A copy made for the keeper goes again when the merge does not commit: the rows that stay describe the
  // keeper as it was, without that file.
  std::optional<std::filesystem::path> copy;
  try {
    return commit_merge(conn, data_dir, book_id, expected_revision, events, copy);
  } catch (...) {
    if (copy) {
      try {
        blobs::remove_blob_file(*copy);
      } catch (const CommandError&) {
        // Named by no row, it stays: no start removes a file it cannot prove its own.
      }
    }
    throw;
  }
}

std::optional<std::string> resolve_merged_book_id(sql::Connection& conn, std::string_view book_id) {
  refuse_when_stale(conn);
  return library::query_resolved_book_id(conn, book_id);
}

std::string encode_duplicate_groups_json(const DuplicateGroupPage& page) { return json::encode_json_text(page); }
std::string encode_merge_preview_json(const std::optional<MergePreview>& preview) {
  return json::encode_json_text(preview);
}
std::string encode_merge_commit_json(const MergeCommitResult& result) { return json::encode_json_text(result); }

}  // namespace qm::library
