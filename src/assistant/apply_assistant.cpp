/*
 * Projects assistant events onto the conversation, message, memory and preference tables. Each
 * handler reads its fields from the event's payload and writes through the event's connection,
 * taking times from the event and not from the clock, so a replay stamps the same times again.
 * Rows are keyed by ids from the payload, and inserts resolve a conflict on the key, so applying
 * an event to an existing row does not fail. No handler opens a transaction: undoing a partly
 * applied event is up to the caller.
 */
#include "assistant/apply_assistant.h"

#include "json/writer.h"
#include "db/query.h"

namespace qm::assistant {

namespace {

// Called for a start and for each appended message, so a message whose conversation has no row yet
// still gets one.
void ensure_conversation(const events::ProjectedEvent& e, std::string_view conversation_id) {
  // A conversation that already exists keeps its times.
  db::execute_cached(
      e.conn,
      "INSERT INTO ai_conversations (id, created_at, updated_at) VALUES (?1, ?2, ?2) ON CONFLICT(id) DO NOTHING",
      {conversation_id, e.time_text});
}

// A scope of "book" names the memory's book: "book:" + bookId (after the redirection), or "book:"
// alone when the payload has no book id.
std::optional<std::string> memory_scope(const nlohmann::json& payload) {
  // Scope "book" with bookId "b7" gives "book:b7", and "user" passes through unchanged. A missing
  // scope stays empty for the caller to decide: a promotion falls back to "user", a revision keeps
  // the stored scope.
  auto scope = events::payload_str(payload, "scope");
  if (scope && *scope == "book") return "book:" + events::payload_str(payload, "bookId").value_or("");
  return scope;
}

// The statement passed in must take the memory id as ?1 and the event's time as ?2. An id without
// a row updates nothing and still counts as applied.
bool set_memory_status(const events::ProjectedEvent& e, std::string_view sql) {
  const std::string id = events::required_payload_str(e.payload, "memoryId", e.event.type);
  db::execute_cached(e.conn, sql, {id, e.time_text});
  return true;
}

}  // namespace

bool apply_ai_conversation_started(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "conversationId", e.event.type);
  ensure_conversation(e, id);
  return true;
}

bool apply_ai_conversation_cleared(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "conversationId", e.event.type);
  db::execute_cached(e.conn, "DELETE FROM ai_messages WHERE conversation_id = ?1", {id});
  // Only an existing row is stamped; clearing an unknown conversation creates none.
  db::execute_cached(e.conn, "UPDATE ai_conversations SET cleared_at = ?2, updated_at = ?2 WHERE id = ?1",
                          {id, e.time_text});
  return true;
}

// On a repeated message id the row keeps its conversation_id, created_at, parts_json and error;
// only role, seq, content and attachments are replaced.
bool apply_ai_message_appended(const events::ProjectedEvent& e) {
  const auto& p = e.payload;
  const std::string conversation_id = events::required_payload_str(p, "conversationId", e.event.type);
  ensure_conversation(e, conversation_id);
  std::optional<std::string> attachments_json;
  // Anything but an array leaves this empty, and the upsert then stores NULL even over attachments
  // saved earlier. An empty array is still stored, as JSON text.
  if (const auto* a = events::payload_member(p, "attachments"); a != nullptr && a->is_array()) attachments_json = json::write_json(*a);
  // Checked only now, after the conversation row: the caller's rollback removes that row on failure.
  const std::string message_id = events::required_payload_str(p, "messageId", e.event.type);
  const std::string role = events::payload_str(p, "role").value_or("user");
  const std::int64_t seq = events::payload_i64(p, "seq").value_or(0);
  const std::string content = events::payload_str(p, "content").value_or("");
  db::execute_cached(
      e.conn,
      "INSERT INTO ai_messages (id, conversation_id, role, seq, content, created_at, attachments_json) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET role=excluded.role, seq=excluded.seq, "
      "content=excluded.content, attachments_json=excluded.attachments_json",
      {message_id, conversation_id, role, seq, content, e.time_text, attachments_json});
  // Needed for a conversation that already existed, because ensure_conversation leaves its
  // updated_at alone.
  db::execute_cached(e.conn, "UPDATE ai_conversations SET updated_at = ?2 WHERE id = ?1",
                          {conversation_id, e.time_text});
  return true;
}

bool apply_ai_message_removed(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "messageId", e.event.type);
  // The conversation row and its updated_at stay as they are, even when its last message goes.
  db::execute_cached(e.conn, "DELETE FROM ai_messages WHERE id = ?1", {id});
  return true;
}

bool apply_memory_promoted(const events::ProjectedEvent& e) {
  const auto& p = e.payload;
  const std::string id = events::required_payload_str(p, "memoryId", e.event.type);
  const std::string scope = memory_scope(p).value_or("user");
  // A missing, empty or non-array evidence member counts as 1; an array of three items gives 3.
  std::int64_t evidence_count = 1;
  if (const auto* ev = events::payload_member(p, "evidence"); ev != nullptr && ev->is_array() && !ev->empty())
    evidence_count = static_cast<std::int64_t>(ev->size());
  const std::string kind = events::payload_str(p, "kind").value_or("fact");
  // Still ahead of the only write, so a payload without content fails with nothing stored.
  const std::string content = events::required_payload_str(p, "content", e.event.type);
  const double importance = events::payload_importance(p).value_or(0.5);
  // pinned, status and created_at of an existing memory are kept: promoting a forgotten memory again
  // does not bring it back.
  db::execute_cached(
      e.conn,
      "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, pinned, status, created_at, "
      "updated_at) VALUES (?1,?2,?3,?4,?5,?6,0,'active',?7,?7) ON CONFLICT(id) DO UPDATE SET scope=excluded.scope, "
      "kind=excluded.kind, content=excluded.content, importance=excluded.importance, "
      "evidence_count=excluded.evidence_count, updated_at=excluded.updated_at",
      {id, scope, kind, content, importance, evidence_count, e.time_text});
  return true;
}

// A member absent from the payload is bound as NULL, and COALESCE then keeps the stored value: an
// event with only an importance of 0.8 changes importance and updated_at. Evidence arrives here as
// a number, not as the array a promotion carries. Kind, pinned and status are never touched, and
// an unknown id creates no row.
bool apply_memory_revised(const events::ProjectedEvent& e) {
  const auto& p = e.payload;
  const std::string id = events::required_payload_str(p, "memoryId", e.event.type);
  const auto scope = memory_scope(p);
  const auto content = events::payload_str(p, "content");
  const auto importance = events::payload_importance(p);
  const auto evidence_count = events::payload_i64(p, "evidenceCount");
  db::execute_cached(
      e.conn,
      "UPDATE memories SET content = COALESCE(?2, content), importance = COALESCE(?3, importance), "
      "evidence_count = COALESCE(?4, evidence_count), scope = COALESCE(?5, scope), updated_at = ?6 WHERE id = ?1",
      {id, content, importance, evidence_count, scope, e.time_text});
  return true;
}

bool apply_memory_feedback(const events::ProjectedEvent& e) {
  const std::string id = events::required_payload_str(e.payload, "memoryId", e.event.type);
  // An absent signal compares unequal to both texts, so it ends like an unknown one: nothing is
  // written and the result is false, the one case here that does not return true.
  const auto signal = events::payload_str(e.payload, "signal");
  if (signal == "pin") {
    db::execute_cached(e.conn, "UPDATE memories SET pinned = 1, updated_at = ?2 WHERE id = ?1", {id, e.time_text});
    return true;
  }
  if (signal == "unpin") {
    db::execute_cached(e.conn, "UPDATE memories SET pinned = 0, updated_at = ?2 WHERE id = ?1", {id, e.time_text});
    return true;
  }
  return false;
}

// The row stays with its content and only its status changes, which is how a later promotion of
// the same id finds it and leaves it forgotten.
bool apply_memory_forgotten(const events::ProjectedEvent& e) {
  return set_memory_status(e, "UPDATE memories SET status = 'forgotten', updated_at = ?2 WHERE id = ?1");
}

// Overwrites whatever status is stored, so of several status events the last one applied decides.
bool apply_memory_superseded(const events::ProjectedEvent& e) {
  return set_memory_status(e, "UPDATE memories SET status = 'superseded', updated_at = ?2 WHERE id = ?1");
}

bool apply_preference_changed(const events::ProjectedEvent& e) {
  const auto key = events::payload_str(e.payload, "key");
  const auto* value = events::payload_member(e.payload, "value");
  // A payload without a key or value is skipped but still reported as applied, so it does not fail
  // the event.
  if (!key || value == nullptr) return true;
  // The value is kept as JSON text, so a string is stored with its quotes and can be told from a
  // number or a boolean.
  db::execute_cached(
      e.conn,
      "INSERT INTO synced_preferences (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
      {*key, json::write_json(*value), e.time_text});
  return true;
}

}  // namespace qm::assistant
