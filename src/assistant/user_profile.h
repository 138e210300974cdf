// The user profile: what the assistant knows about the reader as a whole (a display name, a free-text
// summary and a traits object), kept in the row `local` of user_profile, which only the projection of
// "profile.updated" events writes (user_profile_projection.h). This is its store: the profile revision
// ("profile2:" + SHA-256 of [summary, updated_event_id]) with which writers prove they saw the current
// summary, the summary length rule, the inspection, the two conditional summary writes (commit, with the
// length limit, and restore, without it) and the one-time move of the legacy summary out of app_kv into
// the event log. The gate every reader and writer passes first is check_profile_migration
// (profile_migration.h).
//
// Store functions on the connection of `Db`, with its lock held by the caller (the command bodies).
// read_profile_revision and append_profile_event run inside the caller's transaction; the others open
// their own and leave nothing behind on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::assistant {

// The profile summary (absent when the column is NULL or the row is missing) and the profile revision.
struct ProfileSnapshot {
  std::optional<std::string> summary;
  std::string revision;  // "profile2:" + 64 lower-case hex digits
  friend bool operator==(const ProfileSnapshot&, const ProfileSnapshot&) = default;
};
// The record's name on the wire side.
using ProfileSummary = ProfileSnapshot;

constexpr auto describe_record(json::RecordTag<ProfileSnapshot>) {
  using namespace qm::json;
  return record<ProfileSnapshot>("ProfileSummary", Unknown::ignore,
                                 member("summary", &ProfileSnapshot::summary),
                                 member("revision", &ProfileSnapshot::revision));
}

// The answer of profile_commit and profile_restore.
struct ProfileWriteResult {
  bool changed = false;  // an event was appended
  std::string revision;  // after the write (unchanged when nothing changed)
  std::string persistence = "event-log";
  friend bool operator==(const ProfileWriteResult&, const ProfileWriteResult&) = default;
};
using ProfileCommitResult = ProfileWriteResult;

constexpr auto describe_record(json::RecordTag<ProfileWriteResult>) {
  using namespace qm::json;
  return record<ProfileWriteResult>("ProfileCommitResult", Unknown::ignore,
                                    member("changed", &ProfileWriteResult::changed),
                                    member("revision", &ProfileWriteResult::revision),
                                    member("persistence", &ProfileWriteResult::persistence));
}

// The answer of profile_initialize.
struct ProfileInitializeResult {
  bool migrated = false;  // the legacy summary was appended as an event
  ProfileSnapshot snapshot;
  friend bool operator==(const ProfileInitializeResult&, const ProfileInitializeResult&) = default;
};

constexpr auto describe_record(json::RecordTag<ProfileInitializeResult>) {
  using namespace qm::json;
  return record<ProfileInitializeResult>("ProfileInitializeResult", Unknown::ignore,
                                         member("migrated", &ProfileInitializeResult::migrated),
                                         member("snapshot", &ProfileInitializeResult::snapshot));
}

// The kind of a conditional summary write: a commit keeps the summary within the length limit, a
// restore (putting back a summary the reader had) does not.
enum class ProfileOperation { commit, restore };

// The revision over a summary and the event that wrote it: "profile2:" + the SHA-256 hex of the compact
// JSON array [summary, event id], absent values as null ([null,null] for a missing row).
std::string profile_revision(const std::optional<std::string>& summary, const std::optional<std::string>& event_id);

// The summary and revision of the row `local`; opens no transaction.
ProfileSnapshot read_profile_revision(sql::Connection& conn);

// True when the text is longer than 16,000 UTF-16 code units (a character above U+FFFF counts two).
bool profile_summary_too_long(std::string_view summary);

// check_profile_migration and read_profile_revision in one read transaction of their own.
ProfileSnapshot inspect_profile_tx(sql::Connection& conn);

// Writes a new summary through one "profile.updated" event {"summary": text}, when `expected_revision`
// is still the profile's revision. The event is checked before the database is touched ("memory/invalid-
// input" "Invalid local decision envelope" for the envelope, "Invalid profile operation" for the type,
// an aggregate, a payload other than the one summary string, a commit summary over the limit, or a
// malformed revision); then, inside "BEGIN IMMEDIATE": the gate, the revision ("memory/conflict" "Profile
// changed since it was read"), the decision clock, and the append. The stored summary sent again appends
// nothing and answers changed false.
ProfileWriteResult commit_profile_operation(sql::Connection& conn, const events::EventRow& event,
                                            std::string_view expected_revision, ProfileOperation operation);

// Moves the legacy summary (app_kv "quire-mark-agent-profile") into the log once and deletes the row.
// The event must be a "profile.updated" of origin "system" with an empty payload and no aggregate
// ("memory/invalid-input" "Invalid profile operation" otherwise); the appended event is that event with
// the payload {"summary": V}. The legacy value is read as the JSON it is stored as: a JSON string gives
// its decoded text as V, JSON null holds no summary (the row is deleted and nothing is appended), and
// any other text is taken verbatim as V. Refused while the projections are stale ("memory/conflict"
// "Profile projection is awaiting replay") and, with a legacy row, while the log is incomplete
// ("sync/log-incomplete" "Profile migration requires complete summary history"). A log that already
// holds a summary event only loses the legacy row. Without a legacy row nothing is written.
ProfileInitializeResult initialize_profile(sql::Connection& conn, const events::EventRow& event);

// Appends and projects one profile event in the caller's transaction: exactly one newly stored event
// and one applied change, else "internal" "Incomplete profile commit".
void append_profile_event(sql::Connection& conn, const events::EventRow& event);

// The value_json text of the legacy app_kv row, or absent without the row.
std::optional<std::string> read_legacy_profile_value(sql::Connection& conn);

}  // namespace qm::assistant
