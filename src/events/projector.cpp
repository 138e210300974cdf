#include "events/projector.h"

#include <array>
#include <limits>
#include <stdexcept>

#include "core/command_error.h"
#include "core/log.h"
#include "events/projector_payload.h"
#include "db/query.h"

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
  // Asked for every event that names a book: a cached statement.
  sql::CachedStatement stmt =
      db::prepare_cached_statement(conn, "SELECT keep_id FROM book_aliases WHERE merged_id = ?1");
  return db::query_row_optional(*stmt, {book_id}, [](const db::Row& row) { return row.text(0); });
}

// ---- the applier table ------------------------------------------------------------------------------

namespace {

// The known event types in dispatch order, each with the name of its applier (the missing-applier error
// names it). The domains that own the projection tables install the appliers.
struct KnownType {
  std::string_view type;
  std::string_view applier;
};

constexpr std::array kKnownTypes{
    KnownType{"book.imported", "apply_book_imported"},
    KnownType{"book.opened", "apply_book_opened"},
    KnownType{"book.starred", "apply_book_starred"},
    KnownType{"book.finished", "apply_book_finished"},
    KnownType{"book.metadataEdited", "apply_book_metadata_edited"},
    KnownType{"book.coverExtracted", "apply_book_cover_extracted"},
    KnownType{"book.narrativityClassified", "apply_book_narrativity_classified"},
    KnownType{"book.chapterDigested", "apply_book_chapter_digested"},
    KnownType{"book.addedToCollection", "apply_book_added_to_collection"},
    KnownType{"book.removedFromCollection", "apply_book_removed_from_collection"},
    KnownType{"book.removed", "apply_book_removed"},
    KnownType{"collection.created", "apply_collection_created"},
    KnownType{"collection.renamed", "apply_collection_renamed"},
    KnownType{"collection.removed", "apply_collection_removed"},
    KnownType{"book.merged", "apply_book_merged"},
    KnownType{"book.progressed", "apply_book_progressed"},
    KnownType{"book.sessionRecorded", "apply_book_session_recorded"},
    KnownType{"book.timeRecorded", "apply_book_time_recorded"},
    KnownType{"note.created", "apply_note_created"},
    KnownType{"note.updated", "apply_note_updated"},
    KnownType{"note.removed", "apply_note_removed"},
    KnownType{"highlight.created", "apply_highlight_created"},
    KnownType{"highlight.recolored", "apply_highlight_recolored"},
    KnownType{"highlight.removed", "apply_highlight_removed"},
    KnownType{"ask.recorded", "apply_ask_recorded"},
    KnownType{"ask.removed", "apply_ask_removed"},
    KnownType{"aiConversation.started", "apply_ai_conversation_started"},
    KnownType{"aiConversation.cleared", "apply_ai_conversation_cleared"},
    KnownType{"aiMessage.appended", "apply_ai_message_appended"},
    KnownType{"aiMessage.removed", "apply_ai_message_removed"},
    KnownType{"memory.promoted", "apply_memory_promoted"},
    KnownType{"memory.revised", "apply_memory_revised"},
    KnownType{"memory.feedback", "apply_memory_feedback"},
    KnownType{"memory.forgotten", "apply_memory_forgotten"},
    KnownType{"memory.superseded", "apply_memory_superseded"},
    KnownType{"preference.changed", "apply_preference_changed"},
    // The appliers of identity (profile, entities), the assistant (onboarding receipts, context bundles)
    // and backup restore, installed through install_appliers; until one is, an event of its type fails
    // with "the … applier is not installed". The three that read the stored event see its payload without
    // the redirection (ProjectedEvent::event).
    KnownType{"profile.updated", "project_user_profile"},
    KnownType{"profile.onboarded", "record_onboarding_receipt"},
    KnownType{"entity.resolved", "project_entity"},
    KnownType{"entity.merged", "project_entity_redirect"},
    KnownType{"context.bundlePublished", "project_context_bundle"},
    KnownType{"backup.restored", "apply_backup_restore_chunks"},
    // A chunk only carries rows; they are written when the restore's "backup.restored" fact is applied.
    KnownType{"backup.restoreChunk", "decode_restore_chunk"},
};

static_assert(kKnownTypes.size() == 43);

constexpr auto kTypes = [] {
  std::array<std::string_view, kKnownTypes.size()> types{};
  for (std::size_t i = 0; i < kKnownTypes.size(); ++i) types[i] = kKnownTypes[i].type;
  return types;
}();

// Slot i holds the applier of kKnownTypes[i]; empty until installed.
std::array<EventApplier, kKnownTypes.size()>& applier_slots() {
  static std::array<EventApplier, kKnownTypes.size()> slots;
  return slots;
}

// The slot index of a known type, or -1.
int find_type(std::string_view type) {
  // string_view equality compares the lengths before the bytes.
  for (std::size_t i = 0; i < kKnownTypes.size(); ++i)
    if (kKnownTypes[i].type == type) return static_cast<int>(i);
  return -1;
}

std::size_t known_slot(std::string_view type) {
  const int i = find_type(type);
  if (i < 0) throw std::logic_error(fmt::format("no projected event type {}", type));
  return static_cast<std::size_t>(i);
}

}  // namespace

std::span<const std::string_view> projected_event_types() { return kTypes; }

void install_applier(std::string_view type, EventApplier applier) {
  applier_slots()[known_slot(type)] = std::move(applier);
}

namespace {

// Slot i holds the admission of kKnownTypes[i]; null until installed.
std::array<EventAdmission, kKnownTypes.size()>& admission_slots() {
  static std::array<EventAdmission, kKnownTypes.size()> slots{};
  return slots;
}

}  // namespace

void install_appliers(std::span<const ApplierEntry> entries) {
  for (const auto& entry : entries) {
    install_applier(entry.type, entry.apply);
    admission_slots()[known_slot(entry.type)] = entry.admit;
  }
}

std::optional<CommandError> event_admission_refusal(const EventRow& event) {
  const int slot = find_type(event.type);
  if (slot < 0) return std::nullopt;
  const EventAdmission admit = admission_slots()[static_cast<std::size_t>(slot)];
  return admit ? admit(event) : std::nullopt;
}

EventApplier installed_applier(std::string_view type) { return applier_slots()[known_slot(type)]; }

bool apply_domain_event(sql::Connection& conn, const EventRow& event) {
  // A later event may still name a book that has since been merged: it lands on the kept book. The
  // lookup runs for every event, known type or not; the stored event itself is never changed. A source
  // range made on that book moves with it: its own bookId, the same id, names the kept book too, so an
  // annotation made where the merge was not yet known keeps its place instead of failing.
  std::optional<nlohmann::json> redirected;
  if (const auto* book_id = payload_member(event.payload, "bookId"); book_id != nullptr && book_id->is_string()) {
    const std::string& named = book_id->get_ref<const std::string&>();
    if (auto keep = resolve_book_alias(conn, named)) {
      redirected = event.payload;
      if (auto range = redirected->find("range"); range != redirected->end() && range->is_object()) {
        if (auto source = range->find("bookId"); source != range->end() && *source == named) *source = *keep;
      }
      (*redirected)["bookId"] = std::move(*keep);
    }
  }
  const nlohmann::json& payload = redirected ? *redirected : event.payload;

  // Rows take the event's own time, never the wall clock, so that a replay writes the same rows.
  const std::string time_text = event.created_at ? *event.created_at : format_epoch_ms_utc(event.hlc.wall_ms);

  const int slot = find_type(event.type);
  if (slot < 0) {
    log::warn(kApplyTarget, "skipping event type {} unknown to this app version", event.type);
    return false;
  }
  const EventApplier& applier = applier_slots()[static_cast<std::size_t>(slot)];
  if (!applier) {
    throw internal_error(fmt::format("event {}: the {} applier is not installed", event.type,
                                     kKnownTypes[static_cast<std::size_t>(slot)].applier));
  }
  return applier(ProjectedEvent{conn, event, payload, time_text});
}

}  // namespace qm::events
