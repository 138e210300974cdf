#include "events/projector.h"

#include <array>
#include <limits>

#include "core/command_error.h"
#include "core/log.h"
#include "reading/apply_annotations.h"
#include "assistant/apply_assistant.h"
#include "library/apply_books.h"
#include "library/apply_merge.h"
#include "reading/apply_reading.h"
#include "events/projector_appliers.h"
#include "events/projector_payload.h"
#include "library/library_queries.h"

namespace qm::events {

// ---- payload accessors ------------------------------------------------------------------------------

const nlohmann::json* payload_member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string required_payload_str(const nlohmann::json& payload, std::string_view key, std::string_view event_type) {
  const auto* v = payload_member(payload, key);
  if (v == nullptr || !v->is_string())
    throw internal_error(fmt::format("event {}: missing required field `{}`", event_type, key));
  return v->get<std::string>();
}

std::optional<std::string> payload_str(const nlohmann::json& payload, std::string_view key) {
  const auto* v = payload_member(payload, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> payload_i64(const nlohmann::json& payload, std::string_view key) {
  const auto* v = payload_member(payload, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> payload_importance(const nlohmann::json& payload) {
  const auto* v = payload_member(payload, "importance");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// ---- event time text --------------------------------------------------------------------------------

namespace {
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

std::string format_epoch_ms_utc(std::int64_t ms) {
  const std::int64_t days = floor_div(ms, 86'400'000);
  const std::int64_t ms_of_day = ms - days * 86'400'000;
  // Civil date from a day count: eras of 146097 days starting on 0000-03-01.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                 // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;                      // [1, 31]
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;                       // [1, 12]
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, ms_of_day / 3'600'000,
                     (ms_of_day % 3'600'000) / 60'000, (ms_of_day % 60'000) / 1000, ms_of_day % 1000);
}

std::optional<std::string> resolve_book_alias(sql::Connection& conn, std::string_view book_id) {
  return storage::query_book_alias_target(conn, book_id);
}

// ---- delegated appliers -----------------------------------------------------------------------------

DelegatedAppliers& delegated_appliers() {
  static DelegatedAppliers appliers;
  return appliers;
}

namespace {

[[noreturn]] void missing_applier(std::string_view type, std::string_view applier) {
  throw internal_error(fmt::format("event {}: the {} applier is not installed", type, applier));
}

bool delegate_payload(const ProjectedEvent& e, const PayloadApplier& applier, std::string_view name) {
  if (!applier) missing_applier(e.event.type, name);
  return applier(e.conn, e.payload, e.time_text, e.event.id);
}

bool apply_profile_updated(const ProjectedEvent& e) {
  return delegate_payload(e, delegated_appliers().project_user_profile, "project_user_profile");
}
bool apply_entity_resolved(const ProjectedEvent& e) {
  return delegate_payload(e, delegated_appliers().project_entity, "project_entity");
}
bool apply_entity_merged(const ProjectedEvent& e) {
  return delegate_payload(e, delegated_appliers().project_entity_redirect, "project_entity_redirect");
}
bool apply_context_bundle_published(const ProjectedEvent& e) {
  return delegate_payload(e, delegated_appliers().project_context_bundle, "project_context_bundle");
}
// The three appliers below read the stored event, so they see its payload without the redirection.
bool apply_profile_onboarded(const ProjectedEvent& e) {
  const auto& applier = delegated_appliers().record_onboarding_receipt;
  if (!applier) missing_applier(e.event.type, "record_onboarding_receipt");
  return applier(e.conn, e.event);
}
bool apply_backup_restored(const ProjectedEvent& e) {
  const auto& applier = delegated_appliers().restore_facts.apply_backup_restore_chunks;
  if (!applier) missing_applier(e.event.type, "apply_backup_restore_chunks");
  applier(e.conn, e.event);
  return true;
}
// A chunk only carries rows; they are written when the restore's "backup.restored" fact is applied.
bool apply_backup_restore_chunk(const ProjectedEvent& e) {
  const auto& applier = delegated_appliers().restore_facts.decode_restore_chunk;
  if (!applier) missing_applier(e.event.type, "decode_restore_chunk");
  applier(e.event);
  return false;
}

// ---- dispatch ---------------------------------------------------------------------------------------

using Handler = bool (*)(const ProjectedEvent&);

struct Entry {
  std::string_view type;
  Handler handler;
};

constexpr std::array kHandlers{
    Entry{"book.imported", apply_book_imported},
    Entry{"book.opened", apply_book_opened},
    Entry{"book.starred", apply_book_starred},
    Entry{"book.finished", apply_book_finished},
    Entry{"book.metadataEdited", apply_book_metadata_edited},
    Entry{"book.coverExtracted", apply_book_cover_extracted},
    Entry{"book.narrativityClassified", apply_book_narrativity_classified},
    Entry{"book.chapterDigested", apply_book_chapter_digested},
    Entry{"book.addedToCollection", apply_book_added_to_collection},
    Entry{"book.removedFromCollection", apply_book_removed_from_collection},
    Entry{"book.removed", apply_book_removed},
    Entry{"collection.created", apply_collection_created},
    Entry{"collection.renamed", apply_collection_renamed},
    Entry{"collection.removed", apply_collection_removed},
    Entry{"book.merged", apply_book_merged},
    Entry{"book.progressed", apply_book_progressed},
    Entry{"book.sessionRecorded", apply_book_session_recorded},
    Entry{"book.timeRecorded", apply_book_time_recorded},
    Entry{"note.created", apply_note_created},
    Entry{"note.updated", apply_note_updated},
    Entry{"note.removed", apply_note_removed},
    Entry{"highlight.created", apply_highlight_created},
    Entry{"highlight.recolored", apply_highlight_recolored},
    Entry{"highlight.removed", apply_highlight_removed},
    Entry{"ask.recorded", apply_ask_recorded},
    Entry{"ask.removed", apply_ask_removed},
    Entry{"aiConversation.started", apply_ai_conversation_started},
    Entry{"aiConversation.cleared", apply_ai_conversation_cleared},
    Entry{"aiMessage.appended", apply_ai_message_appended},
    Entry{"aiMessage.removed", apply_ai_message_removed},
    Entry{"memory.promoted", apply_memory_promoted},
    Entry{"memory.revised", apply_memory_revised},
    Entry{"memory.feedback", apply_memory_feedback},
    Entry{"memory.forgotten", apply_memory_forgotten},
    Entry{"memory.superseded", apply_memory_superseded},
    Entry{"preference.changed", apply_preference_changed},
    Entry{"profile.updated", apply_profile_updated},
    Entry{"profile.onboarded", apply_profile_onboarded},
    Entry{"entity.resolved", apply_entity_resolved},
    Entry{"entity.merged", apply_entity_merged},
    Entry{"context.bundlePublished", apply_context_bundle_published},
    Entry{"backup.restored", apply_backup_restored},
    Entry{"backup.restoreChunk", apply_backup_restore_chunk},
};

constexpr auto kTypes = [] {
  std::array<std::string_view, kHandlers.size()> types{};
  for (std::size_t i = 0; i < kHandlers.size(); ++i) types[i] = kHandlers[i].type;
  return types;
}();

static_assert(kHandlers.size() == 43);

Handler find_handler(std::string_view type) {
  // string_view equality compares the lengths before the bytes.
  for (const auto& entry : kHandlers)
    if (entry.type == type) return entry.handler;
  return nullptr;
}

}  // namespace

std::span<const std::string_view> projected_event_types() { return kTypes; }

bool apply_domain_event(sql::Connection& conn, const EventRow& event) {
  // A later event may still name a book that has since been merged: it lands on the kept book. The
  // lookup runs for every event, known type or not; the stored event itself is never changed.
  std::optional<nlohmann::json> redirected;
  if (const auto* book_id = payload_member(event.payload, "bookId"); book_id != nullptr && book_id->is_string()) {
    if (auto keep = resolve_book_alias(conn, book_id->get_ref<const std::string&>())) {
      redirected = event.payload;
      (*redirected)["bookId"] = std::move(*keep);
    }
  }
  const nlohmann::json& payload = redirected ? *redirected : event.payload;

  // Rows take the event's own time, never the wall clock, so that a replay writes the same rows.
  const std::string time_text = event.created_at ? *event.created_at : format_epoch_ms_utc(event.hlc.wall_ms);

  const Handler handler = find_handler(event.type);
  if (handler == nullptr) {
    log::warn(kApplyTarget, "skipping event type {} unknown to this app version", event.type);
    return false;
  }
  return handler(ProjectedEvent{conn, event, payload, time_text});
}

}  // namespace qm::events
