// Listed rows: the steps that other subsystems' list operations take element by element, re-reading the
// rows that an earlier query named. Each step states what a row that vanished in between means: an
// error with a fixed message, or a skip. The readers themselves (read_durable_job, read_plugin_update,
// read_active_memory, parse_asset_metadata) belong to the subsystems that own those tables and are
// passed in, so these steps hold no SQL of their own.
//
// A reader is called as read(id) and returns std::optional<T> (absent: no such row, or no longer
// active) or throws its CommandError, which stops the list. The steps run on the caller's thread, under
// whatever lock the reader needs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/command_error.h"

namespace qm::db {

namespace detail {

template <class Id, class Read>
using listed_row_t = typename std::invoke_result_t<Read&, const Id&>::value_type;

// Every listed row in order; the first missing one stops the list with `missing()`.
template <class Id, class Read, class Missing>
std::vector<listed_row_t<Id, Read>> rows_of_listed_ids(std::span<const Id> ids, Read& read, Missing&& missing) {
  std::vector<listed_row_t<Id, Read>> out;
  out.reserve(ids.size());
  for (const Id& id : ids) {
    auto row = read(id);
    if (!row) throw missing();
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace detail

// The durable jobs of one page of ids: "jobs/invalid-plan" / "Job page lost its row" for a vanished job.
template <class Id, class Read>
auto job_page_rows(std::span<const Id> ids, Read&& read_durable_job) {
  return detail::rows_of_listed_ids(ids, read_durable_job,
                                    [] { return CommandError::jobs_invalid_plan("Job page lost its row"); });
}

// The plugin_update_journal rows of the listed update ids: "internal" / "plugin update disappeared".
template <class Id, class Read>
auto plugin_update_rows(std::span<const Id> ids, Read&& read_plugin_update) {
  return detail::rows_of_listed_ids(ids, read_plugin_update,
                                    [] { return internal_error("plugin update disappeared"); });
}

// The active memories behind an identity snapshot: "internal" /
// "Identity source disappeared inside its snapshot" for one missing or no longer active.
template <class Id, class Read>
auto identity_source_rows(std::span<const Id> ids, Read&& read_active_memory) {
  return detail::rows_of_listed_ids(
      ids, read_active_memory, [] { return internal_error("Identity source disappeared inside its snapshot"); });
}

// The active memories of a maintenance pass; ids whose memory is missing or no longer active are skipped.
template <class Id, class Read>
auto memory_maintenance_rows(std::span<const Id> ids, Read&& read_active_memory) {
  std::vector<detail::listed_row_t<Id, Read>> out;
  out.reserve(ids.size());
  for (const Id& id : ids) {
    auto row = read_active_memory(id);
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

// "pluginasset:{plugin id}:{asset name}".
std::string plugin_asset_blob_key(std::string_view plugin_id, std::string_view asset_name);

// The blob key of each stored asset metadata entry of a plugin, in order. `parse_asset_name(entry)`
// validates and parses the entry (parse_asset_metadata) and returns the asset's name; its error stops
// the list.
template <class Entry, class ParseName>
std::vector<std::string> plugin_asset_blob_keys(std::string_view plugin_id, std::span<const Entry> entries,
                                                ParseName&& parse_asset_name) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const Entry& entry : entries) out.push_back(plugin_asset_blob_key(plugin_id, parse_asset_name(entry)));
  return out;
}

}  // namespace qm::db