// The projector's handlers of notes, highlights and asks: the three kinds of annotation share the table
// `annotations` (told apart by its type column) and one upsert, which also stores the annotation's
// source range after checking its structure.
// Called by apply_domain_event inside the caller's transaction, under its `Db` lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "core/sqlite.h"
#include "events/projector_payload.h"

namespace qm::reading {

// Inserts or replaces one annotation; created_at keeps its first value. cfi_range, chapter_href, color
// and style come from the payload's "anchor", "chapterHref", "color", "style" texts (NULL otherwise), and
// range_json from parse_annotation_source, whose error ends the call before any statement. The creating
// handlers hand it a source range the projector moved onto a kept book only when that book can hold it
// (library::keeps_moved_annotation_range); otherwise the annotation is written without it.
void upsert_annotation_from_payload(sql::Connection& conn, std::string_view id, std::string_view book_id,
                                    std::string_view type, const nlohmann::json& payload, std::string_view text,
                                    std::optional<std::string_view> content, std::string_view time_text);

bool apply_note_created(const events::ProjectedEvent& e);
bool apply_note_updated(const events::ProjectedEvent& e);
bool apply_note_removed(const events::ProjectedEvent& e);
bool apply_highlight_created(const events::ProjectedEvent& e);
bool apply_highlight_recolored(const events::ProjectedEvent& e);
bool apply_highlight_removed(const events::ProjectedEvent& e);
bool apply_ask_recorded(const events::ProjectedEvent& e);
bool apply_ask_removed(const events::ProjectedEvent& e);

}  // namespace qm::reading