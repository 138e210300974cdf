// The records of the atomic commit: the request `AtomicCommitInput` with its journal identity, aggregate
// guards, setting guards and writes, events and per-plugin document changes, and the result
// `AtomicCommitResult` ("conflict" {domain, index} or "applied" {events, documents}). All five request
// records refuse undeclared members.
//
// The written forms matter byte for byte: the request written back (`encode_atomic_commit_request`) is
// measured against the 8 MiB limit and hashed into the receipt's request hash, and the written result is
// both the reply and the stored receipt that a replay decodes (`decode_stored_atomic_commit_result`).
// Plain values and pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/event_log.h"
#include "events/event_row.h"
#include "json/record.h"
#include "plugin_data/plugin_document_records.h"

namespace qm::atomic {

// The identity under which an applied commit's outcome is kept as a receipt.
struct AtomicJournal {
  std::string id;     // 1 to 128 bytes
  std::string owner;  // 1 to 512 bytes
  nlohmann::json metadata;  // any JSON value, null included; objects keep their keys sorted
  friend bool operator==(const AtomicJournal&, const AtomicJournal&) = default;
};

// The revision an aggregate of the event log must still have.
struct AtomicAggregateGuard {
  std::string aggregate_type;  // 1 to 64 bytes
  std::string aggregate_id;    // 1 to 1024 bytes
  std::string revision;        // 64 hexadecimal digits (either case passes the form check)
  friend bool operator==(const AtomicAggregateGuard&, const AtomicAggregateGuard&) = default;
};

// One app_kv key with the exact text it must hold now (absent: no row) and, for writes, the text to
// store (absent: delete). Both are JSON texts compared and stored byte for byte.
struct AtomicSettingChange {
  std::string key;
  std::optional<std::string> expected;
  std::optional<std::string> value;
  friend bool operator==(const AtomicSettingChange&, const AtomicSettingChange&) = default;
};

// The document changes of one plugin.
struct AtomicDocumentChanges {
  std::string plugin_id;
  std::vector<plugin_data::PluginDocumentMutation> changes;
  friend bool operator==(const AtomicDocumentChanges&, const AtomicDocumentChanges&) = default;
};

struct AtomicCommitInput {
  std::optional<AtomicJournal> journal;
  std::vector<AtomicAggregateGuard> guards;
  std::vector<AtomicSettingChange> setting_guards;
  std::vector<events::EventRow> events;
  std::vector<AtomicSettingChange> settings;
  std::vector<AtomicDocumentChanges> documents;
};

constexpr auto describe_record(json::RecordTag<AtomicJournal>) {
  using namespace qm::json;
  return record<AtomicJournal>("AtomicJournal", Unknown::refuse,
                               member("id", &AtomicJournal::id),
                               member("owner", &AtomicJournal::owner),
                               member("metadata", &AtomicJournal::metadata));
}

constexpr auto describe_record(json::RecordTag<AtomicAggregateGuard>) {
  using namespace qm::json;
  return record<AtomicAggregateGuard>("AtomicAggregateGuard", Unknown::refuse,
                                      member("aggregateType", &AtomicAggregateGuard::aggregate_type),
                                      member("aggregateId", &AtomicAggregateGuard::aggregate_id),
                                      member("revision", &AtomicAggregateGuard::revision));
}

constexpr auto describe_record(json::RecordTag<AtomicSettingChange>) {
  using namespace qm::json;
  return record<AtomicSettingChange>("AtomicSettingChange", Unknown::refuse,
                                     member("key", &AtomicSettingChange::key),
                                     member("expected", &AtomicSettingChange::expected),
                                     member("value", &AtomicSettingChange::value));
}

constexpr auto describe_record(json::RecordTag<AtomicDocumentChanges>) {
  using namespace qm::json;
  return record<AtomicDocumentChanges>("AtomicDocumentChanges", Unknown::refuse,
                                       member("pluginId", &AtomicDocumentChanges::plugin_id),
                                       member("changes", &AtomicDocumentChanges::changes));
}

constexpr auto describe_record(json::RecordTag<AtomicCommitInput>) {
  using namespace qm::json;
  return record<AtomicCommitInput>("AtomicCommitInput", Unknown::refuse,
                                   member("journal", &AtomicCommitInput::journal),
                                   member("guards", &AtomicCommitInput::guards),
                                   member_default("settingGuards", &AtomicCommitInput::setting_guards),
                                   member("events", &AtomicCommitInput::events),
                                   member("settings", &AtomicCommitInput::settings),
                                   member("documents", &AtomicCommitInput::documents));
}

// ---- the result -------------------------------------------------------------------------------------------

// The precondition that did not hold: domain "events" (guard position), "settings" (position in settings
// followed by settingGuards) or "documents" (position of the plugin's entry). Nothing was written.
struct AtomicConflict {
  std::string domain;
  std::uint64_t index = 0;
  friend bool operator==(const AtomicConflict&, const AtomicConflict&) = default;
};

// Everything was written: the event batch's report and one document batch result per entry of the
// request's documents, in request order.
struct AtomicApplied {
  events::CommitReport events;
  std::vector<plugin_data::PluginDocumentCommitResult> documents;
  friend bool operator==(const AtomicApplied&, const AtomicApplied&) = default;
};

constexpr auto describe_record(json::RecordTag<AtomicConflict>) {
  using namespace qm::json;
  return record<AtomicConflict>("", Unknown::ignore,
                                member("domain", &AtomicConflict::domain),
                                member("index", &AtomicConflict::index).as_usize());
}
constexpr auto describe_record(json::RecordTag<AtomicApplied>) {
  using namespace qm::json;
  return record<AtomicApplied>("", Unknown::ignore,
                               member("events", &AtomicApplied::events),
                               member("documents", &AtomicApplied::documents));
}

using AtomicCommitResult = std::variant<AtomicConflict, AtomicApplied>;

constexpr auto describe_union(json::UnionTag<AtomicCommitResult>) {
  return json::internally_tagged<AtomicCommitResult>("AtomicCommitResult", "status", {"conflict", "applied"},
                                                     {"Conflict", "Applied"});
}

// ---- written forms ----------------------------------------------------------------------------------------

// The request written back compactly with every member in declaration order (journal null when absent,
// empty lists as []), JSON values with sorted keys: the bytes that are measured and hashed.
std::string encode_atomic_commit_request(const AtomicCommitInput& input);

// The compact result, tag first: the reply and the stored receipt_json.
std::string encode_atomic_commit_result_json(const AtomicCommitResult& result);

// A stored receipt_json read back (whole-input rule); throws json::DecodeError with the reader's text.
AtomicCommitResult decode_stored_atomic_commit_result(std::string_view text);

}  // namespace qm::atomic