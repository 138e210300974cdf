#include "commands/book_digest_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "assistant/book_classification.h"
#include "assistant/book_context.h"
#include "assistant/book_digest.h"
#include "shell/ok_encoded.h"

namespace qm::commands {


shell::Reply book_digest_inspect(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const std::int64_t chapter_index = args.required<std::int64_t>("chapterIndex");
  const std::optional<assistant::BookDigestReceipt> state =
      with_db(call, [&](sql::Connection& conn) { return assistant::inspect_book_digest(conn, id, chapter_index); });
  return shell::ok_encoded(state);
}

shell::Reply book_digest_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const events::EventRow event = args.required<events::EventRow>("event");
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  const assistant::BookDigestReceipt state = with_db(
      call, [&](sql::Connection& conn) { return assistant::commit_book_digest(conn, event, expected_revision); });
  return shell::ok_encoded(state);
}

shell::Reply book_digest_receipt(commands::CommandCall& call) {
  const events::EventRow event = call.args().required<events::EventRow>("event");
  assistant::check_digest_receipt_event(event);
  const bool recorded =
      with_db(call, [&](sql::Connection& conn) { return assistant::digest_receipt_matches(conn, event); });
  return shell::OkJson{recorded ? "true" : "false"};
}

shell::Reply book_classification_inspect(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  const std::optional<assistant::BookClassification> classification =
      with_db(call, [&](sql::Connection& conn) { return assistant::inspect_book_classification(conn, id); });
  return shell::ok_encoded(classification);
}

shell::Reply book_classification_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const events::EventRow event = args.required<events::EventRow>("event");
  const std::optional<std::string> expected_revision = args.optional<std::string>("expectedRevision");
  const assistant::ClassificationCommitResult result = with_db(call, [&](sql::Connection& conn) {
    return assistant::commit_book_classification(conn, event, expected_revision);
  });
  return shell::ok_encoded(result);
}

shell::Reply book_context_snapshot(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string book_id = args.required<std::string>("bookId");
  const std::optional<std::string> content_version = args.optional<std::string>("contentVersion");
  std::string snapshot =
      with_db(call, [&](sql::Connection& conn) { return assistant::read_book_context(conn, book_id, content_version); });
  return shell::OkJson{std::move(snapshot)};
}

}  // namespace qm::commands
