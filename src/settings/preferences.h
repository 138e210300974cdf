// Synced preferences: the preferences that travel with the user's data between devices, kept in the
// table `synced_preferences` (written by the projection of domain events and by the restore, never
// here), and their one read, the command "preferences_load_all".
//
// load_synced_preferences runs on the connection held under the `Db` lock.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::settings {

// One stored preference: its key and its value text exactly as stored (never parsed).
struct PreferenceEntry {
  std::string key;
  std::string value_json;
  friend bool operator==(const PreferenceEntry&, const PreferenceEntry&) = default;
};

constexpr auto describe_record(json::RecordTag<PreferenceEntry>) {
  using namespace qm::json;
  return record<PreferenceEntry>("PreferenceEntry", Unknown::ignore, member("key", &PreferenceEntry::key),
                                 member("valueJson", &PreferenceEntry::value_json));
}

// Every row in ascending bytewise key order, except the roaming copy "secret:" + slot of a credential
// that a restore has queued for publication (a row of that slot in restored_credential_publications).
// Any database error ends the read with no partial list.
std::vector<PreferenceEntry> load_synced_preferences(sql::Connection& conn);

// [{"key": …, "valueJson": …}, …] in list order; "[]" for none. The value is written as a JSON string.
std::string encode_preference_entries_json(const std::vector<PreferenceEntry>& entries);


}  // namespace qm::settings