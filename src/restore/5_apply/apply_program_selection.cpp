/*
 * Checks that each staged program result matches the program the reader selected, and collects the
 * schema version each program declares. The set of results is matched against the executable
 * selections first; then each plugin passes through its program reference, its grant, a fresh
 * review of the program bytes and the migration rule. The first mismatch throws, so a returned map
 * covers every executable selection.
 */
#include "restore/5_apply/apply_program_selection.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>

#include "core/command_error.h"
#include "core/utf8.h"
#include "json/value.h"

namespace qm::restore {

namespace {

CommandError unbound_result() {
  return CommandError::backup_incomplete("Selected program bytes need matching user consent, book grant and staged result");
}

CommandError mismatched_migration() {
  return CommandError::backup_incomplete("Staged plugin migration result is missing or mismatched");
}

// Parsing without exceptions gives a discarded value for malformed text. A manifest that is no
// object, lacks the member or holds something `version_number` rejects counts as an invalid
// schema.
std::uint64_t manifest_schema(const std::string& manifest_text) {
  const nlohmann::json manifest = nlohmann::json::parse(manifest_text, nullptr, false);
  if (manifest.is_discarded()) throw CommandError::backup_incomplete("Invalid selected program manifest");
  const auto member = manifest.is_object() ? manifest.find("schemaVersion") : manifest.end();
  std::optional<std::uint64_t> version;
  if (manifest.is_object() && member != manifest.end()) version = json::version_number(*member);
  if (!version) throw CommandError::backup_incomplete("Invalid selected plugin schema");
  return *version;
}

// A live program must come without a book grant; one from the backup needs both consent and a
// grant.
void check_grant(const ProgramResult& result, Side side) {
  if (side == Side::target) {
    if (result.book_access) throw unbound_result();
    return;
  }
  if (!result.consented || !result.book_access) throw unbound_result();
  if (const auto* book = std::get_if<PluginBookAccessBook>(&*result.book_access)) {
    const std::string_view id = trim_unicode_white_space(book->book_id);
    // Measured in bytes after trimming: 512 passes, 513 is refused, and so is an id of white space
    // only.
    if (id.empty() || id.size() > kMaxGrantBookIdBytes)
      throw CommandError::backup_incomplete("Selected plugin book grant is invalid");
  }
}

}  // namespace

ProgramSchemaMap apply_program_selection(PlannedRestore& planned, sql::Connection& live,
                                         const std::filesystem::path& data_dir,
                                         const std::vector<SelectedProgram>& selected, const ProgramResults& results,
                                         const backup::Checkpoint& checkpoint) {
  std::set<std::string> executable;
  for (const SelectedProgram& entry : selected)
    if (entry.program) executable.insert(entry.id);
  // Equal sizes plus every result id being executable proves the two id sets equal, which is why
  // `results.at` below cannot miss.
  bool same = executable.size() == results.size();
  for (auto it = results.begin(); same && it != results.end(); ++it) same = executable.contains(it->first);
  if (!same) throw CommandError::backup_incomplete("Every selected executable program requires its staged result");

  const std::vector<ProgramReview> staged = select_backup_programs(planned, live, data_dir, checkpoint);
  ProgramSchemaMap schemas;
  for (const SelectedProgram& entry : selected) {
    backup::pass_checkpoint(checkpoint);
    if (!entry.program) continue;
    const ProgramRef& ref = *entry.program;
    const ProgramResult& result = results.at(entry.id);
    if (result.program != ref) throw unbound_result();
    check_grant(result, ref.side);

    // The manifest is taken from the fresh review, and only from a candidate whose side, root and
    // digest all match the selection.
    const ProgramCandidate* candidate = nullptr;
    for (const ProgramReview& review : staged) {
      if (review.id != entry.id) continue;
      for (const ProgramCandidate& c : review.candidates)
        if (c.side == ref.side && c.root == ref.root && c.sha256 == ref.sha256) candidate = &c;
    }
    if (candidate == nullptr) throw CommandError::backup_incomplete("Program result is not bound to the selected bytes");
    const std::uint64_t version = manifest_schema(candidate->manifest);

    // Data with a recorded schema needs a migration exactly when the versions differ: 2 against a
    // program at 3 does, 3 against 3 does not. Without a recorded schema, the program having a
    // migration decides.
    const bool needs_migration = entry.storage.schema ? *entry.storage.schema != version : result.has_migration;
    if (needs_migration) {
      if (!result.has_migration) throw CommandError::backup_incomplete("Plugin data schema changed without a migration");
      if (!result.migrated || result.migrated->plugin_id != entry.id || !result.migrated->schema) throw mismatched_migration();
      const nlohmann::json schema = nlohmann::json::parse(*result.migrated->schema, nullptr, false);
      // An empty version compares unequal to any number, so a schema text that holds no version is
      // refused as well.
      if (schema.is_discarded() || json::version_number(schema) != version) throw mismatched_migration();
    } else if (result.migrated) {
      // A migration result where none was needed is refused, not ignored.
      throw mismatched_migration();
    }
    schemas.emplace(entry.id, version);
  }
  return schemas;
}

}  // namespace qm::restore
