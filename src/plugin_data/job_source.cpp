/*
 * Checks the shape of a job source and throws at the first rule broken; nothing is returned or
 * changed. The top-level object is checked first, then the branches in array order, each before
 * its own steps. create_durable_job runs this ahead of its transaction.
 */
#include "plugin_data/job_source.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "core/command_error.h"
#include "core/utf8.h"
#include "events/event_log.h"

namespace qm::plugin_data {
namespace {

constexpr std::size_t kMaxRootUnits = 128;
constexpr std::size_t kMaxStepUnits = 512;
constexpr std::size_t kMaxBranches = 32;
constexpr std::size_t kMaxSteps = 32;
constexpr std::size_t kMaxSourceBytes = 1'048'576;

[[noreturn]] void refuse_source(std::string message) { throw CommandError::jobs_invalid_plan(std::move(message)); }

bool is_bounded(const nlohmann::json& v, std::size_t max_units) {
  return v.is_string() && is_bounded_text(v.get_ref<const std::string&>(), max_units);
}

// Looks for stray names only; a missing one passes, so callers also find each member they need.
bool only_members(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto name : names) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

}  // namespace

void check_job_source(const nlohmann::json& source) {
  if (!source.is_object()) refuse_source("Invalid job source");
  const auto paths = source.find("paths");
  if (paths == source.end() || !paths->is_array()) refuse_source("Invalid job source paths");
  if (!only_members(source, {"root", "paths", "version"})) refuse_source("Invalid job source");
  // A 1.0 is refused although it compares equal to 1, because the integer test goes by the stored
  // number type.
  const auto version = source.find("version");
  if (version == source.end() || !version->is_number_integer() || *version != 1) refuse_source("Invalid job source");
  const auto root = source.find("root");
  if (root == source.end() || !is_bounded(*root, kMaxRootUnits)) refuse_source("Invalid job source");
  if (paths->empty() || paths->size() > kMaxBranches) refuse_source("Invalid job source");
  // The count limits do not imply this one: 32 branches of 32 steps of 512 units, at three UTF-8
  // bytes each, come to 1,572,864 bytes.
  if (events::payload_text(source).size() > kMaxSourceBytes) refuse_source("Invalid job source");

  std::set<std::string> roots;
  for (const auto& branch : *paths) {
    if (!branch.is_object()) refuse_source("Invalid job source branch");
    const auto steps = branch.find("steps");
    if (steps == branch.end() || !steps->is_array()) refuse_source("Invalid job source steps");
    const auto branch_root = branch.find("root");
    // is_bounded must come before the insert, since get throws a JSON type error on a non-string.
    // For roots "a", "b", "a" the third insert reports false and is refused. Empty steps pass,
    // unlike empty paths.
    if (!only_members(branch, {"root", "steps"}) || branch_root == branch.end() ||
        !is_bounded(*branch_root, kMaxRootUnits) || !roots.insert(branch_root->get<std::string>()).second ||
        steps->size() > kMaxSteps)
      refuse_source("Invalid job source branch");
    for (const auto& step : *steps)
      if (!is_bounded(step, kMaxStepUnits)) refuse_source("Invalid job source branch");
  }
}

}  // namespace qm::plugin_data
