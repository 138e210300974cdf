#include "assistant/memory_maintenance.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "assistant/memory_mutations.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/local_event_guard.h"
#include "events/projector_payload.h"

namespace qm::assistant {

namespace {

// The two importance increases one more piece of evidence may bring, the ceiling they are capped at, and
// how close the sent importance must come to one of them (the page computes them in doubles too).
constexpr double kReinforcementSteps[] = {0.1, 0.15};
constexpr double kImportanceCeiling = 1.0;
constexpr double kImportanceTolerance = 1e-12;
// A memory leaves its book's scope only once this much evidence backs it.
constexpr std::int64_t kPromotionEvidence = 3;

CommandError invalid_maintenance_plan() {
  return CommandError::memory_invalid_input("Invalid memory maintenance plan");
}
CommandError maintenance_read_set_changed() {
  return CommandError::memory_conflict("Memory maintenance read set changed");
}

const std::string* maintenance_payload_text(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json* v = events::payload_member(payload, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A finite importance in [0, 1], from any JSON number.
std::optional<double> maintenance_importance(const nlohmann::json& payload) {
  const std::optional<double> d = events::payload_importance(payload);
  if (!d || !std::isfinite(*d) || *d < 0 || *d > 1) return std::nullopt;
  return d;
}

bool reinforced_importance_matches(double sent, double current) {
  return std::ranges::any_of(kReinforcementSteps, [&](double step) {
    return std::fabs(sent - std::min(current + step, kImportanceCeiling)) < kImportanceTolerance;
  });
}

bool valid_promotion(const nlohmann::json& p, const Memory& m) {
  const std::string* scope = maintenance_payload_text(p, "scope");
  return p.size() == 2 && (*scope == "global" || *scope == "user") && m.scope.starts_with("book:") &&
         m.evidence_count >= kPromotionEvidence;
}

bool valid_reinforcement(const nlohmann::json& p, const Memory& m) {
  const auto evidence = events::payload_i64(p, "evidenceCount");
  const auto importance = maintenance_importance(p);
  return p.size() == 3 && evidence && importance && m.evidence_count < std::numeric_limits<std::int64_t>::max() &&
         *evidence == m.evidence_count + 1 && reinforced_importance_matches(*importance, m.importance);
}

bool valid_decay(const nlohmann::json& p, const Memory& m) {
  const auto importance = maintenance_importance(p);
  return p.size() == 2 && !m.pinned && importance && *importance < m.importance;
}

bool valid_revision(const nlohmann::json& p, const Memory& m) {
  // A text scope makes the event a promotion; otherwise it must carry an importance, with evidence for
  // a reinforcement and without for a decay.
  if (maintenance_payload_text(p, "scope") != nullptr) return valid_promotion(p, m);
  const nlohmann::json* importance = events::payload_member(p, "importance");
  if (importance == nullptr || !importance->is_number()) return false;
  return events::payload_member(p, "evidenceCount") != nullptr ? valid_reinforcement(p, m) : valid_decay(p, m);
}

bool valid_forgetting(const nlohmann::json& p, const Memory& m) {
  const std::string* reason = maintenance_payload_text(p, "reason");
  return p.size() == 2 && !m.pinned && reason != nullptr && *reason == "decay";
}

// The supersession's own rules; its follower (the reinforcement of the superseding memory) is checked
// here only for its shape and on its own turn for its transition.
bool valid_supersession(sql::Connection& conn, std::span<const events::EventRow> rest, const Memory& m,
                        const std::unordered_set<std::string_view>& read_set) {
  const nlohmann::json& p = rest.front().payload;
  const std::string* by = maintenance_payload_text(p, "bySupersedingId");
  if (p.size() != 2 || m.pinned || by == nullptr || *by == m.id || !read_set.contains(*by)) return false;
  if (!read_active_memory(conn, *by)) return false;
  if (rest.size() < 2) return false;
  const events::EventRow& next = rest[1];
  if (next.type != "memory.revised" || !next.payload.is_object()) return false;
  const std::string* next_id = maintenance_payload_text(next.payload, "memoryId");
  return next_id != nullptr && *next_id == *by && events::payload_member(next.payload, "evidenceCount") != nullptr;
}

// The memory id of an event whose envelope fits the plan.
const std::string& check_maintenance_envelope(const events::EventRow& e,
                                              const std::unordered_set<std::string_view>& read_set,
                                              const std::unordered_set<std::string_view>& plan_ids) {
  if (!e.payload.is_object()) throw invalid_maintenance_plan();
  const std::string* memory_id = maintenance_payload_text(e.payload, "memoryId");
  if (memory_id == nullptr || !read_set.contains(*memory_id)) throw invalid_maintenance_plan();
  if (e.origin != "agent" || e.aggregate_type != "memory" || e.aggregate_id != *memory_id)
    throw invalid_maintenance_plan();
  if (e.id.empty() || plan_ids.contains(e.id)) throw invalid_maintenance_plan();
  return *memory_id;
}

}  // namespace

std::vector<MemoryInspection> run_memory_maintenance(sql::Connection& conn,
                                                     const std::vector<MemoryCondition>& conditions,
                                                     const std::vector<events::EventRow>& events) {
  if (conditions.empty() || events.empty() || events.size() > conditions.size() * kMaintenanceEventsPerCondition)
    throw invalid_maintenance_plan();
  return sql::in_immediate_transaction(conn, [&] {
    std::unordered_set<std::string_view> read_set;
    read_set.reserve(conditions.size());
    for (const MemoryCondition& c : conditions) {
      if (!read_set.insert(c.memory_id).second) throw invalid_maintenance_plan();
      const auto current = read_active_memory(conn, c.memory_id);
      if (!current || current->revision != c.revision) throw maintenance_read_set_changed();
    }

    std::unordered_set<std::string_view> plan_ids;
    plan_ids.reserve(events.size());
    const std::span<const events::EventRow> plan(events);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const events::EventRow& e = plan[i];
      const std::string& memory_id = check_maintenance_envelope(e, read_set, plan_ids);
      plan_ids.insert(e.id);
      if (events::query_event_exists_for_maintenance(conn, e.id)) throw invalid_maintenance_plan();
      // The memory as the earlier events of the plan left it.
      const auto current = read_active_memory(conn, memory_id);
      if (!current) throw maintenance_read_set_changed();
      const Memory& m = current->memory;
      bool valid = false;
      if (e.type == "memory.superseded") valid = valid_supersession(conn, plan.subspan(i), m, read_set);
      else if (e.type == "memory.forgotten") valid = valid_forgetting(e.payload, m);
      else if (e.type == "memory.revised") valid = valid_revision(e.payload, m);
      if (!valid) throw invalid_maintenance_plan();
      // A decision of this device's page: its stamp must be this device's and follow the log.
      events::check_local_decision_clock(conn, e);
      events::append_and_apply_event(conn, e, "Incomplete memory maintenance commit");
    }

    std::vector<MemoryInspection> answer;
    answer.reserve(conditions.size());
    for (const MemoryCondition& c : conditions)
      if (auto after = read_active_memory(conn, c.memory_id)) answer.push_back(std::move(*after));
    return answer;
  });
}

}  // namespace qm::assistant
