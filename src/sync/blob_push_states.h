// The push states of blobs (`blob_sync_state`, at most one row per blob): "pending", "failed", "synced",
// "rejected" (refused by the relay, out of the outbox until requeued) and "unverified". The outbox page
// (covers first), the recording of upload outcomes, the quota list, the verification after an account
// change and the book backlog (book files not yet synced, refused ones first).
//
// A blob takes part in the outbox, the quota list, the verification list and the counts only while its
// `blob_objects` row must travel (sync_required), is live and has its bytes on this device. Store
// functions on the connection the caller holds (the `Db` lock); database errors are thrown through
// map_db_error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::sync {

// The push states that set_blob_push_states writes.
inline constexpr std::string_view kBlobSynced = "synced";
inline constexpr std::string_view kBlobFailed = "failed";
inline constexpr std::string_view kBlobRejected = "rejected";
inline constexpr std::string_view kBlobPending = "pending";

// The error text of a rejection for quota, compared exactly.
inline constexpr std::string_view kQuotaRejection = "sync/quota";

// One blob of the outbox, quota or verification list.
struct OutboxBlob {
  std::string key;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> mime_type;
  friend bool operator==(const OutboxBlob&, const OutboxBlob&) = default;
};

constexpr auto describe_record(json::RecordTag<OutboxBlob>) {
  using namespace qm::json;
  return record<OutboxBlob>("OutboxBlob", Unknown::ignore,
                            member("key", &OutboxBlob::key),
                            member("byteSize", &OutboxBlob::byte_size),
                            member("mimeType", &OutboxBlob::mime_type));
}

// One book file that has still to reach the relay.
struct BookSyncBacklogRow {
  std::string book_id;  // the blob key without "bookfile:"
  std::string title;
  std::optional<std::int64_t> byte_size;
  std::string push_state;
  std::optional<std::string> last_error;
  bool local_bytes = false;  // the file's bytes are on this device
  friend bool operator==(const BookSyncBacklogRow&, const BookSyncBacklogRow&) = default;
};

constexpr auto describe_record(json::RecordTag<BookSyncBacklogRow>) {
  using namespace qm::json;
  return record<BookSyncBacklogRow>("BookSyncBacklogRow", Unknown::ignore,
                                    member("bookId", &BookSyncBacklogRow::book_id),
                                    member("title", &BookSyncBacklogRow::title),
                                    member("byteSize", &BookSyncBacklogRow::byte_size),
                                    member("pushState", &BookSyncBacklogRow::push_state),
                                    member("lastError", &BookSyncBacklogRow::last_error),
                                    member("localBytes", &BookSyncBacklogRow::local_bytes));
}

// `set_blob_push_states`: each key, in order, gets `state` and `error` (NULL when none) whatever its
// current state, its row created when missing; "synced" stamps pushed_at, other states keep it. The
// change time is the current one, but "failed" stamps every key of the call with the later of now and
// one millisecond after the newest pending or failed stamp, so a failed blob goes behind the others even
// after the wall clock went back. One transaction: a key without a blob row fails the call on the
// foreign key and nothing changes.
void set_blob_push_states(sql::Connection& conn, std::span<const std::string> keys, std::string_view state,
                          std::optional<std::string_view> error);

// `list_outbox_blobs`: pending and failed participating blobs, covers first, then oldest change first; at
// most `limit` (0 none, a negative limit all).
std::vector<OutboxBlob> list_outbox_blobs(sql::Connection& conn, std::int64_t limit);

// `list_quota_rejected_blobs`: every participating blob rejected with exactly "sync/quota", in outbox order.
std::vector<OutboxBlob> list_quota_rejected_blobs(sql::Connection& conn);

// `list_unverified_blobs`: participating unverified blobs, oldest change first, at most `limit`.
std::vector<OutboxBlob> list_unverified_blobs(sql::Connection& conn, std::int64_t limit);

// `resolve_blob_push_states`: unverified blobs named in `present` become "synced", then unverified blobs
// named in `absent` become "pending"; one transaction.
void resolve_blob_push_states(sql::Connection& conn, std::span<const std::string> present,
                              std::span<const std::string> absent);

// Every unverified row back to "pending" in one statement, participating or not; the rows changed.
std::int64_t assume_blobs_missing(sql::Connection& conn);

// The live book files of existing books not yet synced: rejected, then failed, then the rest, each group
// largest first. Whether the bytes are on this device does not matter.
std::vector<BookSyncBacklogRow> list_book_sync_backlog(sql::Connection& conn);

}  // namespace qm::sync
