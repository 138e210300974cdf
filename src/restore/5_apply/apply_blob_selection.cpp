/*
 * Turns the reader's blob choices and the selected backup programs into a list of file changes.
 * `check_blob_choices` first proves the choices complete and yields the taken paths;
 * `apply_blob_selection` merges these with the program trees into one map from path to wanted
 * content, then compares it with the live inventory and emits an operation where the two differ.
 * Both only read the plan, and the second expects the first one's result.
 */
#include "restore/5_apply/apply_blob_selection.h"

#include <optional>
#include <utility>

#include "backup/backup_members.h"
#include "core/command_error.h"
#include "restore/base/target_checks.h"

namespace qm::restore {

namespace {

// A blob that only the live library holds has no `source`, so it needs no choice and is left
// alone.
bool is_source_blob(const FilePlanEntry& entry) { return entry.policy == FilePolicy::Blob && entry.source; }

// What the restore puts at one path: a backup file, or nothing (the live file goes). `blob` marks a
// taken blob, whose staged bytes are checked once an operation needs them.
struct SelectedFile {
  std::optional<backup::CapturedFile> file;
  bool blob = false;
};

FileDigest digest_of(const backup::CapturedFile& file) { return FileDigest{file.byte_size, file.sha256}; }

}  // namespace

TakenBlobPaths check_blob_choices(const PlannedRestore& planned, const BlobFileChoices& files) {
  TakenBlobPaths differing;
  for (const auto& [path, entry] : planned.files)
    if (is_source_blob(entry) && entry.kind != FileMatchKind::Same) differing.insert(path);

  // Both containers sort by path, so equal sizes and a walk in step prove equal key sets.
  // Differing {a, c} against choices {a, b} passes the size test and fails at c.
  bool exact = differing.size() == files.size();
  auto choice = files.begin();
  for (auto it = differing.begin(); exact && it != differing.end(); ++it, ++choice) exact = *it == choice->first;
  if (!exact) throw CommandError::backup_incomplete("Every differing source blob needs an explicit file choice");

  TakenBlobPaths taken;
  for (const auto& [path, entry] : planned.files) {
    if (!is_source_blob(entry)) continue;
    // `files.at` cannot miss here, because the check above proved a choice for every differing
    // blob. With a the same, b chosen from the backup and c kept as "target", the result is {a,
    // b}.
    if (entry.kind == FileMatchKind::Same || files.at(path) != Side::target) taken.insert(path);
  }
  return taken;
}

std::vector<RestoreFileOperation> apply_blob_selection(const PlannedRestore& planned, const TakenBlobPaths& taken,
                                                       const std::vector<SelectedProgram>& selected,
                                                       const backup::Checkpoint& checkpoint, FileSystem& fs) {
  // One entry per path, where a later insert replaces an earlier one. The map's order is also what
  // puts the operations in ascending path order.
  std::map<std::string, SelectedFile> selection;

  for (const std::string& path : taken) {
    backup::pass_checkpoint(checkpoint);
    const auto entry = planned.files.find(path);
    if (entry == planned.files.end() || !entry->second.source)
      throw CommandError::backup_incomplete("Selected blob is missing");
    selection.insert_or_assign(path, SelectedFile{entry->second.source, true});
  }

  const std::map<std::string, backup::CapturedFile>& live = planned.inventory.files;
  for (const SelectedProgram& program : selected) {
    backup::pass_checkpoint(checkpoint);
    // A live program's files are already in place, and a data-only selection has none.
    if (!program.program || program.program->side == Side::target) continue;
    if (!program.destination) throw CommandError::backup_incomplete("Missing selected program destination");
    const std::string from = program.program->root + "/";
    const std::string to = *program.destination + "/";
    std::set<std::string> mapped;
    for (const backup::CapturedFile& member : planned.opened.members) {
      backup::pass_checkpoint(checkpoint);
      if (!member.path.starts_with(from)) continue;
      // With `from` "b/p/" and `to` "l/p/", the member "b/p/x/m.js" becomes "l/p/x/m.js". A live
      // "l/p/old.js" that no member maps to gets an empty entry below, which means removal.
      std::string path = to + member.path.substr(from.size());
      mapped.insert(path);
      selection.insert_or_assign(std::move(path), SelectedFile{member, false});
    }
    // The old program's files that the restored tree lacks go with it.
    for (auto it = live.lower_bound(to); it != live.end() && it->first.starts_with(to); ++it)
      if (!mapped.contains(it->first)) selection.insert_or_assign(it->first, SelectedFile{});
  }

  const std::filesystem::path& stage = planned.opened.stage.directory();
  std::vector<RestoreFileOperation> operations;
  for (const auto& [path, chosen] : selection) {
    backup::pass_checkpoint(checkpoint);
    const auto current = live.find(path);
    const backup::CapturedFile* target = current == live.end() ? nullptr : &current->second;
    const std::optional<backup::CapturedFile>& source = chosen.file;
    if (!target && !source) continue;
    // Size and digest both equal means the content stays, so there is nothing to do.
    if (target && source && target->byte_size == source->byte_size && target->sha256 == source->sha256) continue;

    // Starts as a removal: `after` is filled only when the backup supplies a file, and `before`
    // stays empty when the path is new to the live library.
    RestoreFileOperation operation{path, std::nullopt, std::monostate{}};
    if (target) operation.before = digest_of(*target);
    if (source) {
      // A taken blob's staged file must still be the bytes the plan recorded before the restore relies on
      // them; the program trees were checked with every staged member when the apply began.
      if (chosen.blob) verify_staged_backup_member(planned, *source, checkpoint, fs);
      operation.after = StagedRestoreFile{stage / source->path, digest_of(*source)};
    }
    operations.push_back(std::move(operation));
  }
  return operations;
}

}  // namespace qm::restore
