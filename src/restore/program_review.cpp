/*
 * Gathers per plugin id what the staged backup and the live installation hold, then checks a set
 * of choices against it. One map keyed by id collects everything: the key-value and document rows
 * of both databases are counted first, then the manifest of each tree side is read and added as a
 * candidate, so a plugin with only data and one with only code both get a review. The map is
 * flattened in id order, and check_program_choices turns that list plus the choices into
 * selections. The last three functions are thin entries to these stages and keep nothing between
 * calls.
 */
#include "restore/program_review.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>

#include "backup/backup_members.h"
#include "backup/backup_tasks.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "plugins/plugin_ids.h"
#include "restore/restore_checks.h"

namespace qm::restore {

namespace {

constexpr std::string_view kPluginKvPrefix = "quire-mark-plugin.";
constexpr std::string_view kPluginSchemaPrefix = "quire-mark-plugin-host.schema.";
constexpr std::size_t kMaxPluginKeyBytes = 8192;
// The largest accepted version, 9007199254740991, has exactly 16 digits. The SQL in
// read_plugin_kv_catalog repeats this 16 as a literal, so the two must change together.
constexpr std::size_t kMaxSchemaValueBytes = 16;
constexpr std::uint64_t kMaxSchemaVersion = 9007199254740991;

using ReviewMap = std::map<std::string, ProgramReview, std::less<>>;

// Finds or creates the review of an id. Known ids are returned before the limit is tested, so a
// full map still serves its 10,000 plugins and only a further new id is refused. The reference
// stays valid while others are added, because std::map does not move its nodes.
ProgramReview& review_of(ReviewMap& reviews, std::string_view id) {
  if (const auto it = reviews.find(id); it != reviews.end()) return it->second;
  if (!plugins::is_valid_plugin_id(id) || reviews.size() >= kMaxRestorePlugins)
    throw CommandError::backup_incomplete("invalid or excessive plugin restore owners");
  ProgramReview& review = reviews[std::string(id)];
  review.id = std::string(id);
  return review;
}

ProgramStorageData& side_data(ProgramReview& review, Side side) {
  return side == Side::source ? review.source_data : review.target_data;
}

// A canonical decimal integer from 1 to 2^53 - 1, as the schema key stores it.
std::optional<std::uint64_t> parse_schema_version(std::string_view text) {
  // Refusing a leading '0' rules out both "0" and padded forms such as "07", so each version has
  // one accepted spelling.
  if (text.empty() || text.size() > kMaxSchemaValueBytes || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12x". Sixteen digits cannot overflow 64 bits but
  // can exceed the maximum, as 9999999999999999 does, hence the explicit upper bound.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxSchemaVersion)
    return std::nullopt;
  return value;
}

// Adds one database's plugin rows to the shared map under the given side. The two key prefixes
// cannot overlap, since '.' follows "plugin" in one and '-' in the other, so a key that fails the
// first prefix test below is a schema key.
void read_plugin_kv_catalog(sql::Connection& conn, Side side, ReviewMap& reviews, const backup::Checkpoint& checkpoint) {
  sql::Statement keys = conn.prepare(
      "SELECT key FROM app_kv WHERE substr(key,1,length('quire-mark-plugin.'))='quire-mark-plugin.' OR "
      "substr(key,1,length('quire-mark-plugin-host.schema.'))='quire-mark-plugin-host.schema.' ORDER BY key");
  while (keys.step()) {
    backup::pass_checkpoint(checkpoint);
    const std::string key(keys.column_text(0));
    if (key.size() > kMaxPluginKeyBytes) throw CommandError::backup_incomplete("plugin data key exceeds restore limit");
    if (key.starts_with(kPluginKvPrefix)) {
      const std::string_view rest = std::string_view(key).substr(kPluginKvPrefix.size());
      // The owner ends at the first dot: "quire-mark-plugin.notes.view.size" counts as one row of
      // "notes". A key with no second part has no owner and refuses the whole review.
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) throw CommandError::backup_incomplete("invalid plugin KV owner");
      side_data(review_of(reviews, rest.substr(0, dot)), side).kv_rows += 1;
      continue;
    }
    // The length is measured in bytes and the text is handed over only when it is short enough, so
    // an oversized value is never copied out. It arrives as NULL and is refused like a malformed
    // version.
    sql::Statement value = conn.prepare(
        "SELECT length(CAST(value_json AS BLOB)), CASE WHEN length(CAST(value_json AS BLOB))<=16 THEN value_json "
        "ELSE NULL END FROM app_kv WHERE key=?1");
    value.bind(1, key);
    std::optional<std::uint64_t> version;
    if (value.step() && !value.is_null(1)) version = parse_schema_version(value.column_text(1));
    if (!version) throw CommandError::backup_incomplete("invalid plugin storage version");
    // Here everything after the prefix is the id; unlike the data keys, nothing is cut at a dot.
    side_data(review_of(reviews, std::string_view(key).substr(kPluginSchemaPrefix.size())), side).schema = version;
  }
  sql::Statement docs = conn.prepare("SELECT plugin_id FROM plugin_documents ORDER BY plugin_id");
  while (docs.step()) {
    backup::pass_checkpoint(checkpoint);
    side_data(review_of(reviews, docs.column_text(0)), side).documents += 1;
  }
}

const std::optional<backup::CapturedFile>& side_record(const FilePlanEntry& entry, Side side) {
  return side == Side::source ? entry.source : entry.target;
}

// Null means either that the plan does not know the path or that the file is absent on this side.
// The pointer refers into planned.files and is good only while that map is unchanged.
const backup::CapturedFile* indexed_file(const PlannedRestore& planned, const std::string& path, Side side) {
  const auto it = planned.files.find(path);
  if (it == planned.files.end()) return nullptr;
  const auto& record = side_record(it->second, side);
  return record ? &*record : nullptr;
}

// A tree's manifest as recorded: the source's under the staged backup, the target's under the data
// directory (shipped trees under the shipped program root), never through a link.
std::string read_plugin_manifest_checked(const PlannedRestore& planned, const std::filesystem::path& data_dir,
                                         const backup::CapturedFile& record, Side side) {
  if (record.byte_size > kMaxPluginManifestBytes) throw CommandError::backup_incomplete("plugin manifest exceeds limit");
  const backup::ResolvedMember resolved =
      side == Side::source ? backup::resolve_backup_member(planned.opened.stage.directory(), record.path)
                           : backup::resolve_bundled_plugin_path(data_dir, planned.shipped_programs, record.path);
  // O_NOFOLLOW guards only the last path component, so the open is made relative to the already
  // resolved parent descriptor instead of from a full path.
  UniqueFd fd(::openat(resolved.parent.get(), resolved.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw map_io_error(std::error_code(errno, std::generic_category()));
  // The one spare byte exposes growth: a file recorded at the full 1,048,576 bytes that has since
  // grown reads as 1,048,577 and fails the size comparison, while the read itself stays bounded.
  std::string text(kMaxPluginManifestBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_io_error(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Past this point the text is byte for byte what the plan recorded, so the candidate's manifest
  // belongs to the same tree state as its digest.
  if (got != record.byte_size || sha256_hex(text) != record.sha256)
    throw CommandError::backup_changed("plugin manifest changed during planning");
  if (!is_valid_utf8(text)) throw CommandError::backup_incomplete("plugin manifest is not UTF-8");
  return text;
}

// Only malformed JSON throws. A manifest that is not an object, or whose "main" is missing, not a
// string or blank, falls back to "main.js"; " dist/app.js " becomes "dist/app.js".
std::string entry_module_of(const std::string& manifest_text) {
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(manifest_text);
  } catch (const nlohmann::json::parse_error& e) {
    throw map_json_error(e.what());
  }
  if (manifest.is_object()) {
    const auto main = manifest.find("main");
    if (main != manifest.end() && main->is_string()) {
      const std::string_view trimmed = trim_unicode_white_space(main->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "main.js";
}

// The lambda holds its own copy of the control, so it does not depend on the argument's lifetime.
// A null control never cancels.
backup::Checkpoint cancel_checkpoint(const backup::BackupTaskControl& cancel) {
  return [cancel] {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw backup::backup_task_cancelled();
  };
}

}  // namespace

std::vector<ProgramReview> build_program_reviews(PlannedRestore& planned, sql::Connection& target,
                                                 const std::filesystem::path& data_dir,
                                                 const backup::Checkpoint& checkpoint) {
  // The same pair of checks runs again after the reading below; together they tie the counts and
  // manifests to one unchanged state of both sides.
  check_restore_target_unchanged(planned, target, data_dir, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  ReviewMap reviews;
  read_plugin_kv_catalog(planned.opened.source, Side::source, reviews, checkpoint);
  read_plugin_kv_catalog(target, Side::target, reviews, checkpoint);

  std::uint64_t manifest_bytes = 0;
  for (const ProgramTreeComparison& tree : planned.programs) {
    for (const Side side : {Side::source, Side::target}) {
      const auto& summary = side == Side::source ? tree.source : tree.target;
      if (!summary) continue;
      backup::pass_checkpoint(checkpoint);
      // "plugins/notes" gives "notes". A root without a slash would give the whole root, because
      // npos + 1 wraps to 0.
      const std::string_view id = std::string_view(tree.root).substr(tree.root.find('/') + 1);
      const backup::CapturedFile* manifest = indexed_file(planned, tree.root + "/manifest.json", side);
      if (manifest == nullptr) throw CommandError::backup_incomplete("missing program manifest");
      // The total runs over all trees and both sides and is tested before the file is opened.
      // Sixteen manifests of 1 MiB just fit; one more byte is refused.
      manifest_bytes += manifest->byte_size;
      if (manifest_bytes > kMaxReviewManifestBytes)
        throw CommandError::backup_incomplete("plugin review manifests exceed limit");
      std::string text = read_plugin_manifest_checked(planned, data_dir, *manifest, side);
      std::string main = entry_module_of(text);
      // Presence is looked up in the plan's file index, not on disk, and must be settled before
      // `main` is moved into the candidate.
      const bool main_present = indexed_file(planned, tree.root + "/" + main, side) != nullptr;
      ProgramReview& review = review_of(reviews, id);
      // Only a live tree marks the plugin as shipped; a "bundled-plugins/" tree inside the backup
      // does not.
      if (side == Side::target && tree.root.starts_with("bundled-plugins/")) review.builtin = true;
      review.candidates.push_back({side, tree.root, summary->digest, std::move(text), std::move(main), main_present});
    }
  }

  check_restore_target_unchanged(planned, target, data_dir, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  std::vector<ProgramReview> out;
  out.reserve(reviews.size());
  for (auto& [id, review] : reviews) out.push_back(std::move(review));
  return out;
}

std::vector<SelectedProgram> check_program_choices(const std::vector<ProgramReview>& reviews,
                                                   const ProgramChoices& choices, const backup::Checkpoint& checkpoint) {
  // Equal sizes plus every review id present means the two id sets are the same. With reviews a, b
  // and choices a, c the sizes agree, but b is missing and the request is refused.
  bool exact = choices.size() == reviews.size();
  for (auto it = reviews.begin(); exact && it != reviews.end(); ++it) exact = choices.contains(it->id);
  if (!exact) throw CommandError::backup_incomplete("every plugin requires an explicit program and data choice");
  std::vector<SelectedProgram> selected;
  selected.reserve(reviews.size());
  for (const ProgramReview& review : reviews) {
    backup::pass_checkpoint(checkpoint);
    const ProgramChoice& choice = choices.at(review.id);
    // Data and program sides are independent: a program from the backup may be paired with the
    // live data, and `storage` follows the data side alone.
    SelectedProgram program{review.id, choice.data == Side::source ? review.source_data : review.target_data,
                            choice.program, std::nullopt, choice.data};
    if (choice.program) {
      const ProgramRef& ref = *choice.program;
      const ProgramCandidate* found = nullptr;
      // Side, root and digest must all agree, so a reference taken from an earlier review fails
      // here once the tree's content has changed.
      for (const ProgramCandidate& candidate : review.candidates)
        if (candidate.side == ref.side && candidate.root == ref.root && candidate.sha256 == ref.sha256) {
          found = &candidate;
          break;
        }
      if (found == nullptr) throw CommandError::backup_changed("selected program no longer matches its tree");
      // For a shipped plugin even a live candidate under "plugins/" is refused; only its own
      // bundled tree passes.
      if (review.builtin && (ref.side != Side::target || found->root != "bundled-plugins/" + review.id))
        throw CommandError::backup_incomplete("current bundled plugin code must be retained");
      if (!found->main_present) throw CommandError::backup_incomplete("selected plugin entry module is missing");
      // A live program stays at its root. One from the backup goes under "plugins/" whatever its
      // root was, so "bundled-plugins/notes" from the backup lands in "plugins/notes".
      program.destination = ref.side == Side::target ? found->root : "plugins/" + review.id;
    } else if (review.builtin) {
      // A data-only choice would leave a shipped plugin without a program, so it is accepted only
      // for the others.
      throw CommandError::backup_incomplete("current bundled plugin code must be retained");
    }
    selected.push_back(std::move(program));
  }
  return selected;
}

std::vector<ProgramReview> select_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                  const std::filesystem::path& data_dir,
                                                  const backup::Checkpoint& checkpoint) {
  return build_program_reviews(planned, target, data_dir, checkpoint);
}

std::vector<SelectedProgram> restore_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const ProgramChoices& choices,
                                                     const backup::Checkpoint& checkpoint) {
  // The choices are checked against reviews built in this same call, never against a list the
  // caller supplies.
  return check_program_choices(build_program_reviews(planned, target, data_dir, checkpoint), choices, checkpoint);
}

std::vector<SelectedProgram> prepare_selected_programs(PlannedRestore& planned, sql::Connection& target,
                                                       const std::filesystem::path& data_dir,
                                                       const ProgramChoices& choices,
                                                       const backup::BackupTaskControl& cancel) {
  const backup::Checkpoint checkpoint = cancel_checkpoint(cancel);
  return check_program_choices(build_program_reviews(planned, target, data_dir, checkpoint), choices, checkpoint);
}

}  // namespace qm::restore
