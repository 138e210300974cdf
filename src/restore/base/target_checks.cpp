#include "restore/base/target_checks.h"

#include <sqlite3.h>

#include "backup/backup_members.h"
#include "core/command_error.h"
#include "db/query.h"
#include "restore/base/file_inventory.h"
#include "restore/base/target_digest.h"

namespace qm::restore {

namespace {
// The digest, the walk and the member reads call their checkpoint unconditionally; an empty one passes.
backup::Checkpoint passing_checkpoint(const backup::Checkpoint& checkpoint) {
  return checkpoint ? checkpoint : backup::Checkpoint([] {});
}

std::int64_t pragma_integer(sql::Connection& live, const char* pragma) {
  sql::Statement st = db::prepare_statement(live, pragma);
  return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
}

// The connection's mark while it reads in a transaction that has written nothing; none otherwise. Inside
// one read transaction SQLite shows one snapshot, which only a write through this connection can change:
// that turns the transaction into a write transaction or moves the change count (rows) or the schema
// version (definitions). The data version moves when the snapshot was renewed over another connection's
// commit, which a transaction ended and begun anew through this connection would allow.
std::optional<LiveSnapshotMark> read_snapshot_mark(sql::Connection& live) {
  sqlite3* db = live.handle();
  if (sqlite3_txn_state(db, "main") != SQLITE_TXN_READ) return std::nullopt;
  return LiveSnapshotMark{db, sqlite3_total_changes64(db), pragma_integer(live, "PRAGMA data_version"),
                          pragma_integer(live, "PRAGMA schema_version")};
}
}  // namespace

ReadTransactionChecks::ReadTransactionChecks(const PlannedRestore& planned)
    : planned_(planned), nested_(planned.live_digest_memo.in_read_transaction) {
  if (!nested_) planned_.live_digest_memo = LiveDigestMemo{true, std::nullopt};
}

ReadTransactionChecks::~ReadTransactionChecks() {
  if (!nested_) planned_.live_digest_memo = LiveDigestMemo{};
}

void check_restore_target_database_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                             const backup::Checkpoint& checkpoint) {
  const backup::Checkpoint pass = passing_checkpoint(checkpoint);
  LiveDigestMemo& memo = planned.live_digest_memo;
  if (memo.in_read_transaction && memo.verified && read_snapshot_mark(live) == memo.verified) {
    // The snapshot the last digest read: it still has the plan revision. The cancel check still runs.
    pass();
    return;
  }
  if (digest_target_database(live, pass) != planned.plan_revision)
    throw CommandError::backup_changed("target database changed after event merge planning");
  if (memo.in_read_transaction) memo.verified = read_snapshot_mark(live);
}

void check_restore_target_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const backup::BundledProgramSource& shipped,
                                    const backup::Checkpoint& checkpoint) {
  check_restore_target_database_unchanged(planned, live, checkpoint);
  if (walk_backup_file_inventory(live, data_dir, shipped, passing_checkpoint(checkpoint)) != planned.inventory)
    throw CommandError::backup_changed("target managed files changed after restore planning");
}

ApplyMemberChecks::ApplyMemberChecks(const PlannedRestore& planned) : planned_(planned) {
  planned_.member_stamps.emplace();
}

ApplyMemberChecks::~ApplyMemberChecks() { planned_.member_stamps.reset(); }

void verify_staged_backup_member(const PlannedRestore& planned, const backup::CapturedFile& member,
                                 const backup::Checkpoint& checkpoint, FileSystem& fs) {
  const backup::Checkpoint pass = passing_checkpoint(checkpoint);
  const std::filesystem::path& root = planned.opened.stage.directory();
  if (!planned.member_stamps) {
    backup::verify_backup_member(root, member, pass, fs);
    return;
  }
  auto& stamps = *planned.member_stamps;
  // Forgotten first: a check that fails leaves nothing that a later one could stand on.
  const auto last = stamps.extract(member.path);
  const std::optional<FileStamp> stamp =
      backup::verify_backup_member_stamped(root, member, pass, last ? &last.mapped() : nullptr, fs);
  if (stamp) stamps.insert_or_assign(member.path, *stamp);
}

void verify_staged_backup_members(const PlannedRestore& planned, const backup::Checkpoint& checkpoint) {
  for (const backup::CapturedFile& member : planned.opened.members) {
    if (member.path == backup::kBackupDatabaseMember) continue;
    verify_staged_backup_member(planned, member, checkpoint);
  }
}

}  // namespace qm::restore
