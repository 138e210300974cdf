/*
 * Writes a published bundle into two tables: the bundle row first, then one row per item, and the
 * items only if the bundle row was new. The projector reaches this through the applier table,
 * which maps the event type to a function that passes the event's payload, time and id on.
 */
#include "assistant/context_bundle_projection.h"

#include <array>
#include <cstdint>

#include "assistant/context_bundle.h"
#include "db/query.h"
#include "events/projector_payload.h"
#include "json/encode.h"

namespace qm::assistant {

namespace {

// True only when this event stored the version; a repeated one yields false.
bool apply_bundle_published(const events::ProjectedEvent& e) {
  return project_context_bundle(e.conn, e.payload, e.time_text, e.event.id) == 1;
}

constexpr std::array kContextBundleAppliers{
    events::ApplierEntry{"context.bundlePublished", &apply_bundle_published},
};

}  // namespace

int project_context_bundle(sql::Connection& conn, const nlohmann::json& payload, std::string_view created_at,
                           std::string_view event_id) {
  const Bundle bundle = build_context_bundle(payload);
  const Content& c = bundle.content;
  const std::string content_json = json::encode_json_text(c);  // a compact object, members in declaration order
  const std::string* id = scope_id(c.scope);
  const db::Param scope_id_param = id ? db::Param(*id) : db::Param(nullptr);
  // The insert count tells a new version from a known one, without a separate lookup.
  const int inserted = db::execute_cached(
      conn,
      "INSERT OR IGNORE INTO context_bundles "
      "(version,kind,scope_kind,scope_id,content_json,created_at,created_event_id) VALUES (?1,?2,?3,?4,?5,?6,?7)",
      {bundle.version, c.kind, scope_kind(c.scope), scope_id_param, content_json, created_at, event_id});
  if (inserted == 0) return 0;
  for (std::size_t rank = 0; rank < c.items.size(); ++rank) {
    const Item& item = c.items[rank];
    // A plain INSERT, so a conflicting row raises an error instead of leaving a gap in the ranks
    // that check_item_rows later compares.
    db::execute_cached(conn,
                       "INSERT INTO context_bundle_items "
                       "(bundle_version,rank,source_kind,source_id,source_revision) VALUES (?1,?2,?3,?4,?5)",
                       {bundle.version, static_cast<std::int64_t>(rank), item.kind, item.id, item.revision});
  }
  return 1;
}

std::span<const events::ApplierEntry> context_bundle_appliers() { return kContextBundleAppliers; }

}  // namespace qm::assistant
