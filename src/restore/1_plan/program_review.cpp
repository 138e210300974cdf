/*
 * Gathers what each plugin has on both sides of a restore, stored data as well as program trees,
 * and checks a user's choices against it. The catalog reads and the tree walk feed one map keyed
 * by plugin id, so a plugin with data but no code, or code but no data, still gets a review. The
 * finished list is either turned into JSON or passed to check_program_choices, which returns what
 * to install and from which side. The last three functions are entry points that run the whole
 * review again and do not rely on an earlier result.
 */
#include "restore/1_plan/program_review.h"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "backup/backup_preflight.h"
#include "backup/backup_tasks.h"
#include "core/command_error.h"
#include "core/utf8.h"
#include "db/kv_entry_rules.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "plugins/plugin_ids.h"
#include "restore/base/target_checks.h"
#include "restore/1_plan/program_trees.h"

namespace qm::restore {

namespace {

// The query in read_plugin_kv_catalog spells this prefix out again, so the two must change
// together. The closing dot keeps the "quire-mark-plugin-host.schema." keys from matching.
constexpr std::string_view kPluginKvPrefix = "quire-mark-plugin.";
// Root of the trees that come with the application; a live tree below it makes its plugin builtin.
constexpr std::string_view kShippedTreePrefix = "bundled-plugins/";

ProgramReview& add_plugin_restore_owner(ProgramReviewMap& reviews, std::string_view id) {
  const auto it = reviews.find(id);
  if (it != reviews.end()) return it->second;
  // Only a new id is tested, since a known one passed when it was added. The count is compared
  // before inserting, so the map never grows past the limit. A bad id and one owner too many raise
  // the same error.
  if (!plugins::is_valid_plugin_id(id) || reviews.size() >= backup::kMaxPluginRestoreOwners)
    throw backup::plugin_restore_owners_error();
  ProgramReview& review = reviews[std::string(id)];
  review.id = std::string(id);
  return review;
}

ProgramStorageData& data_of(ProgramReview& review, Side side) {
  return side == Side::source ? review.source_data : review.target_data;
}

nlohmann::json storage_json(const ProgramStorageData& data) {
  nlohmann::json out = nlohmann::json::object();
  out["kvRows"] = data.kv_rows;
  out["documents"] = data.documents;
  // Null means that no schema version is stored, which differs from a stored version of 0.
  out["schema"] = data.schema ? nlohmann::json(*data.schema) : nlohmann::json();
  return out;
}

// A stored schema version, read by the one rule of db/kv_entry_rules.h (the canonical decimal text, so at
// most 16 bytes). `st` is the catalog's one lookup of a key's value, readied again for each key.
std::uint64_t stored_schema_version(sql::Statement& st, std::string_view key) {
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
  // come first.
  st.reset();
  st.bind(1, key);
  // The lookup yields NULL for a value longer than 16 bytes, so an oversized text is rejected here
  // without being read. A missing row fails the same way.
  if (!st.step() || st.column_type(1) == SQLITE_NULL) throw invalid_plugin_storage_version_error();
  const std::optional<std::uint64_t> version = db::parse_stored_schema_version(st.column_text(1));
  if (!version) throw invalid_plugin_storage_version_error();
  return *version;
}

backup::Checkpoint cancel_checkpoint(const backup::BackupTaskControl& cancel) {
  // The control is copied into the lambda, so the checkpoint does not depend on the caller's
  // reference. An empty control never cancels.
  return [cancel] {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw backup::backup_task_cancelled();
  };
}

}  // namespace


nlohmann::json program_review_json(const ProgramReview& review) {
  nlohmann::json candidates = nlohmann::json::array();
  for (const ProgramCandidate& c : review.candidates) {
    nlohmann::json candidate = nlohmann::json::object();
    candidate["side"] = side_name(c.side);
    candidate["root"] = c.root;
    candidate["sha256"] = c.sha256;
    // The manifest goes out as a string holding the text that was read, not as a nested object.
    candidate["manifest"] = c.manifest;
    candidate["main"] = c.main;
    candidate["mainPresent"] = c.main_present;
    candidates.push_back(std::move(candidate));
  }
  nlohmann::json out = nlohmann::json::object();
  out["id"] = review.id;
  out["builtin"] = review.builtin;
  out["candidates"] = std::move(candidates);
  out["sourceData"] = storage_json(review.source_data);
  out["targetData"] = storage_json(review.target_data);
  return out;
}

std::string manifest_entry_module(const nlohmann::json& manifest) {
  if (manifest.is_object()) {
    const auto main = manifest.find("main");
    if (main != manifest.end() && main->is_string()) {
      // " app.js " gives "app.js". An empty or blank text, a value that is no string, or a
      // manifest that is no object falls through to the default name.
      const std::string_view trimmed = trim_unicode_white_space(main->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "main.js";
}

void read_plugin_kv_catalog(sql::Connection& conn, Side side, ProgramReviewMap& reviews,
                            const backup::Checkpoint& checkpoint) {
  sql::Statement version_lookup = db::prepare_statement(
      conn,
      "SELECT length(CAST(value_json AS BLOB)), CASE WHEN length(CAST(value_json AS BLOB))<=16 THEN value_json ELSE NULL "
      "END FROM app_kv WHERE key=?1");
  // Comparing with substr is case-sensitive and knows no wildcards, whereas SQLite's LIKE by
  // default ignores ASCII case and treats "_" and "%" specially.
  sql::Statement keys = db::prepare_statement(
      conn,
      "SELECT key FROM app_kv WHERE substr(key,1,length('quire-mark-plugin.'))='quire-mark-plugin.' OR "
      "substr(key,1,length('quire-mark-plugin-host.schema.'))='quire-mark-plugin-host.schema.' ORDER BY key");
  while (keys.step()) {
    backup::pass_checkpoint(checkpoint);
    // Copied because the column's text lasts only until the next step, while the owner views below
    // point into it.
    const std::string key(keys.column_text(0));
    if (key.size() > kMaxPluginDataKeyBytes) throw CommandError::backup_incomplete("plugin data key exceeds restore limit");
    if (key.starts_with(kPluginKvPrefix)) {
      // The owner runs up to the first dot after the prefix: "quire-mark-plugin.notes.theme.dark"
      // counts for "notes". A key without that dot names no owner and stops the review.
      const std::size_t dot = key.find('.', kPluginKvPrefix.size());
      if (dot == std::string::npos) throw CommandError::backup_incomplete("invalid plugin KV owner");
      const std::string_view owner = std::string_view(key).substr(kPluginKvPrefix.size(), dot - kPluginKvPrefix.size());
      ++data_of(add_plugin_restore_owner(reviews, owner), side).kv_rows;
    } else {
      const std::uint64_t version = stored_schema_version(version_lookup, key);
      // Here the whole rest of the key is the owner. The constant must have the same length as the
      // schema prefix in the query, or the id would be cut wrongly.
      const std::string_view owner = std::string_view(key).substr(db::kPluginSchemaKeyPrefix.size());
      data_of(add_plugin_restore_owner(reviews, owner), side).schema = version;
    }
  }
  // Returns one row per document, so three rows with the same id raise that plugin's count to 3.
  sql::Statement documents = db::prepare_statement(conn, "SELECT plugin_id FROM plugin_documents ORDER BY plugin_id");
  while (documents.step()) {
    backup::pass_checkpoint(checkpoint);
    ++data_of(add_plugin_restore_owner(reviews, documents.column_text(0)), side).documents;
  }
}

std::vector<ProgramReview> review_backup_programs(PlannedRestore& planned, sql::Connection& live,
                                                  const std::filesystem::path& data_dir,
                                                  const backup::BundledProgramSource& shipped,
                                                  const backup::Checkpoint& checkpoint_or_none) {
  // The manifest reads call their checkpoint unconditionally; an empty one passes.
  const backup::Checkpoint checkpoint = checkpoint_or_none ? checkpoint_or_none : backup::Checkpoint([] {});
  // The same two checks run again at the end. Only then is it known that target and stage held
  // still while the catalogs and manifests were read.
  check_restore_target_unchanged(planned, live, data_dir, shipped, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  ProgramReviewMap reviews;
  // Both sides write to the same map, so an id found in the backup and in the live database ends
  // up in one review with two sets of data.
  read_plugin_kv_catalog(planned.opened.source, Side::source, reviews, checkpoint);
  read_plugin_kv_catalog(live, Side::target, reviews, checkpoint);

  std::uint64_t manifest_bytes = 0;
  // Returns a pointer into `planned.files`, or null if the path is not planned or this side lacks
  // the file. It is usable only while that map entry stays in place.
  const auto record_of = [&](const std::string& path, Side side) -> const backup::CapturedFile* {
    const auto it = planned.files.find(path);
    if (it == planned.files.end()) return nullptr;
    const auto& record = side == Side::source ? it->second.source : it->second.target;
    return record ? &*record : nullptr;
  };
  for (const ProgramTreeComparison& tree : planned.programs) {
    for (const Side side : {Side::source, Side::target}) {
      const std::optional<ProgramTreeSummary>& summary = side == Side::source ? tree.source : tree.target;
      if (!summary) continue;
      backup::pass_checkpoint(checkpoint);
      // The part after the first slash: "plugins/notes" gives "notes". For a root without a slash,
      // npos + 1 wraps to 0 and the whole root is taken as the id.
      const std::string_view id = std::string_view(tree.root).substr(tree.root.find('/') + 1);
      const backup::CapturedFile* manifest = record_of(tree.root + "/manifest.json", side);
      if (manifest == nullptr) throw CommandError::backup_incomplete("missing program manifest");
      // One total for all trees and both sides. The recorded size is added before the file is
      // read, so the manifest that would break the limit is never loaded.
      manifest_bytes += manifest->byte_size;
      if (manifest_bytes > kMaxReviewManifestBytes)
        throw CommandError::backup_incomplete("plugin review manifests exceed limit");
      std::string text =
          side == Side::source
              ? read_plugin_manifest_checked(planned.opened.stage.directory(), std::nullopt, *manifest, checkpoint)
              : read_plugin_manifest_checked(data_dir, shipped, *manifest, checkpoint);
      nlohmann::json parsed;
      try {
        parsed = json::parse_json(text);
      } catch (const json::DecodeError& e) {
        throw map_json_error(e.what());
      }
      std::string main = manifest_entry_module(parsed);
      // A missing entry module is only noted here and does not fail the review;
      // check_program_choices refuses it if that candidate is chosen. This must run before `main`
      // is moved into the candidate.
      const bool main_present = record_of(tree.root + "/" + main, side) != nullptr;
      ProgramReview& review = add_plugin_restore_owner(reviews, id);
      // Only a live shipped tree counts. A tree under the same root in the backup leaves the flag
      // as it is.
      if (side == Side::target && tree.root.starts_with(kShippedTreePrefix)) review.builtin = true;
      review.candidates.push_back(
          ProgramCandidate{tree.root, summary->digest, std::move(text), std::move(main), side, main_present});
    }
  }
  check_restore_target_unchanged(planned, live, data_dir, shipped, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  std::vector<ProgramReview> out;
  out.reserve(reviews.size());
  for (auto& [id, review] : reviews) out.push_back(std::move(review));
  return out;
}

std::vector<SelectedProgram> check_program_choices(const std::vector<ProgramReview>& reviews,
                                                   const ProgramChoices& choices, const backup::Checkpoint& checkpoint) {
  // A plugin the program ships with keeps the shipped code: no choice may replace or drop it.
  const auto builtin_replaced = [] {
    return CommandError::backup_incomplete("current bundled plugin code must be retained");
  };
  // Equal sizes together with every review id being present mean the two sets match. For reviews a
  // and b, choices a and c pass the size test but fail on b; choices a, b and c fail on size.
  bool exact = choices.size() == reviews.size();
  for (auto it = reviews.begin(); exact && it != reviews.end(); ++it) exact = choices.contains(it->id);
  if (!exact) throw CommandError::backup_incomplete("every plugin requires an explicit program and data choice");
  std::vector<SelectedProgram> selected;
  selected.reserve(reviews.size());
  for (const ProgramReview& review : reviews) {
    backup::pass_checkpoint(checkpoint);
    // Cannot throw, because the test above found every id.
    const ProgramChoice& choice = choices.at(review.id);
    // Data and code are chosen separately, so the backup's data may be paired with the live
    // program. The destination stays empty unless a program is chosen.
    SelectedProgram program{review.id, choice.data == Side::source ? review.source_data : review.target_data,
                            choice.program, std::nullopt, choice.data};
    if (choice.program) {
      const ProgramRef& ref = *choice.program;
      // Side, root and digest must all match. A choice made against an older state of the tree
      // fails on the digest and is reported as changed, not as incomplete.
      const ProgramCandidate* found = nullptr;
      for (const ProgramCandidate& candidate : review.candidates)
        if (candidate.side == ref.side && candidate.root == ref.root && candidate.sha256 == ref.sha256) {
          found = &candidate;
          break;
        }
      if (found == nullptr) throw CommandError::backup_changed("selected program no longer matches its tree");
      // Being on the live side is not enough: a copy of a builtin plugin under "plugins/" is
      // refused too, because the root must be the shipped one.
      if (review.builtin && (ref.side != Side::target || found->root != std::string(kShippedTreePrefix) + review.id))
        throw builtin_replaced();
      if (!found->main_present) throw CommandError::backup_incomplete("selected plugin entry module is missing");
      // Live code stays where it is. Code from the backup goes to "plugins/" plus the id, whatever
      // its root there was.
      program.destination = ref.side == Side::target ? found->root : "plugins/" + review.id;
    } else if (review.builtin) {
      // Choosing no program is allowed for other plugins and keeps only their data choice; for a
      // builtin one it would drop the shipped code.
      throw builtin_replaced();
    }
    selected.push_back(std::move(program));
  }
  return selected;
}

std::vector<ProgramReview> select_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                  const std::filesystem::path& data_dir,
                                                  const backup::Checkpoint& checkpoint) {
  // Uses the shipped source recorded in the plan, so the target is examined with the same roots as
  // during planning.
  return review_backup_programs(planned, target, data_dir, planned.shipped_programs, checkpoint);
}

std::vector<SelectedProgram> restore_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const ProgramChoices& choices,
                                                     const backup::Checkpoint& checkpoint) {
  return check_program_choices(select_backup_programs(planned, target, data_dir, checkpoint), choices, checkpoint);
}

std::vector<SelectedProgram> prepare_selected_programs(PlannedRestore& planned, sql::Connection& target,
                                                       const std::filesystem::path& data_dir,
                                                       const ProgramChoices& choices,
                                                       const backup::BackupTaskControl& cancel) {
  // Differs from restore_backup_programs only in where the checkpoint comes from: here a cancel
  // flag is wrapped into one, and it serves both the review and the choice check.
  const backup::Checkpoint checkpoint = cancel_checkpoint(cancel);
  return check_program_choices(select_backup_programs(planned, target, data_dir, checkpoint), choices, checkpoint);
}

}  // namespace qm::restore
