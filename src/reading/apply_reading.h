// The projector's handlers of reading progress and reading time ("book.progressed", "book.timeRecorded",
// "book.sessionRecorded") and their two building blocks, which the reading-event replay of the schema
// migrations also calls. Positions only move forward: a position is taken when it lies further in the
// book than the stored one, or equally far and observed at the same instant or later, because events of
// several devices arrive in any order. Reading time only adds up (a negative amount counts as 0), so an
// event must be applied once per stored event.
// Called inside the caller's transaction, under its `Db` lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/projector_payload.h"

namespace qm::reading {

// The stored form of a progress object P: compact JSON of exactly {"cfi", "currentLocation", "href",
// "progressPercent", "totalLocations"}, the percentage written as an integer when it has no fraction.
std::string normalized_progress_json(const nlohmann::json& progress);

// Takes P as the book's position when it is further (or equally far and observed no earlier). A book
// marked finished stays finished; last_opened_at and updated_at only move forward.
void apply_reading_progress(sql::Connection& conn, std::string_view book_id, const nlohmann::json& progress,
                            std::int64_t observed_at, std::string_view time_text);

// Adds ms to the book's totals (widening its first/last instants) and to its day and hour when given. A
// negative ms adds 0; of the two instants the earlier is taken as the start.
void accrue_reading_time(sql::Connection& conn, std::string_view book_id, std::int64_t ms, std::int64_t started_at,
                         std::int64_t ended_at, std::optional<std::string_view> local_day,
                         std::optional<std::int64_t> local_hour);

bool apply_book_progressed(const events::ProjectedEvent& e);
bool apply_book_time_recorded(const events::ProjectedEvent& e);
bool apply_book_session_recorded(const events::ProjectedEvent& e);

}  // namespace qm::reading