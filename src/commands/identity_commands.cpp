/*
 * Gives identity consolidation its storage steps: read a snapshot, read, append or compact the
 * pages of a work log, and commit the outcome. Apart from the snapshot, each handler requires an
 * expected revision and hands it to the store inside the locked body. Nothing is kept here between
 * calls, so the caller has to carry the revision and the page index from one step to the next.
 */
#include "commands/identity_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "assistant/identity_consolidation.h"
#include "assistant/identity_consolidation_commit.h"
#include "assistant/identity_work.h"
#include "commands/db_task.h"
#include "events/event_row.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply identity_consolidation_snapshot(commands::CommandCall& call) {
  const assistant::IdentityConsolidationSnapshot snapshot = with_db(
      call, [](sql::Connection& conn) { return assistant::read_identity_consolidation_snapshot(conn); });
  return shell::ok_encoded(snapshot);
}

shell::Reply identity_work_read(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  // Signed, so decoding alone does not rule out a negative index; it goes to the store as
  // received.
  const std::int64_t index = args.required<std::int64_t>("index");
  const assistant::IdentityWorkPage page = with_db(call, [&](sql::Connection& conn) {
    return assistant::read_identity_work_page(conn, expected_revision, index);
  });
  return shell::ok_encoded(page);
}

shell::Reply identity_work_append(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  const std::int64_t index = args.required<std::int64_t>("index");
  // The argument is named "json" but is decoded as a string: the page arrives as text and is
  // handed on without being parsed here.
  const std::string page_json = args.required<std::string>("json");
  const assistant::IdentityWorkReceipt receipt = with_db(call, [&](sql::Connection& conn) {
    return assistant::append_identity_work_page(conn, expected_revision, index, page_json);
  });
  return shell::ok_encoded(receipt);
}

shell::Reply identity_work_compact(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  // A second condition next to the revision: the caller also states how many pages it believes the
  // log holds, and the store receives both together with the checkpoint text.
  const std::int64_t expected_page_count = args.required<std::int64_t>("expectedPageCount");
  const std::string checkpoint_json = args.required<std::string>("json");
  const assistant::IdentityWorkReceipt receipt = with_db(call, [&](sql::Connection& conn) {
    return assistant::compact_identity_work(conn, expected_revision, expected_page_count, checkpoint_json);
  });
  return shell::ok_encoded(receipt);
}

shell::Reply identity_consolidation_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  const events::EventRow profile_event = args.required<events::EventRow>("profileEvent");
  // The list must be present but may be empty; an empty one is passed on like any other.
  const std::vector<events::EventRow> entity_events = args.required<std::vector<events::EventRow>>("entityEvents");
  const bool complete = args.required<bool>("complete");
  // The profile event, the entity events and the completion flag go down in one store call, so
  // they share one hold of `Db` and one receipt.
  const assistant::ConsolidationCommitReceipt receipt = with_db(call, [&](sql::Connection& conn) {
    return assistant::commit_identity_consolidation(conn, expected_revision, profile_event, entity_events, complete);
  });
  return shell::ok_encoded(receipt);
}

}  // namespace qm::commands
