/*
 * Connects the annotation commands to the annotation store. Each wrapper decodes its arguments
 * into locals, passes them by reference into one with_db body and encodes what comes back once
 * that body has ended. Keeping a command to a single store call matters: `Db` is locked per
 * with_db call, so splitting one would let other work in between the halves.
 */
#include "commands/annotation_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "reading/annotation_mutations.h"
#include "reading/annotation_pages.h"
#include "reading/annotation_records.h"
#include "reading/annotation_store.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

using reading::Annotation;
using db::Db;

shell::Reply annotation_put(commands::CommandCall& call) {
  const Annotation annotation = call.args().required<Annotation>("annotation");
  with_db(call, [&](sql::Connection& conn) { reading::put_annotation(conn, annotation); });
  return shell::ok_null();
}

shell::Reply annotation_get(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  // An empty optional is a normal answer here: it goes to the encoder as it is and is not turned
  // into an error.
  const std::optional<Annotation> annotation =
      with_db(call, [&](sql::Connection& conn) { return reading::query_annotation_by_id(conn, id); });
  return shell::ok_encoded(annotation);
}

shell::Reply annotation_delete(commands::CommandCall& call) {
  const std::string id = call.args().required<std::string>("id");
  with_db(call, [&](sql::Connection& conn) { reading::delete_annotation(conn, id); });
  return shell::ok_null();
}

shell::Reply annotations_list(commands::CommandCall& call) {
  // A missing bookId is accepted and reaches the store as an empty optional, unlike the required
  // arguments, whose absence rejects the call.
  const std::optional<std::string> book_id = call.args().optional<std::string>("bookId");
  const std::vector<reading::AnnotationWithRevision> items =
      with_db(call, [&](sql::Connection& conn) { return reading::list_annotations(conn, book_id); });
  return shell::ok_encoded(items);
}

shell::Reply annotations_search(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string query = args.required<std::string>("query");
  const std::optional<std::string> book_id = args.optional<std::string>("bookId");
  const std::optional<std::string> kind = args.optional<std::string>("kind");
  const std::vector<Annotation> found =
      with_db(call, [&](sql::Connection& conn) { return reading::search_annotations(conn, query, book_id, kind); });
  return shell::ok_encoded(found);
}

shell::Reply annotation_inspect(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  // A missing `bounded` counts as false, so a caller that sends only the id gets the unbounded
  // inspection.
  const bool bounded = args.optional<bool>("bounded").value_or(false);
  const std::optional<reading::AnnotationInspection> inspection = with_db(call, [&](sql::Connection& conn) {
    return bounded ? reading::inspect_annotation(conn, id, true) : reading::inspect_annotation_unbounded(conn, id);
  });
  return shell::ok_encoded(inspection);
}

shell::Reply annotations_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::vector<events::EventRow> events = args.required<std::vector<events::EventRow>>("events");
  // Events and conditions are both required, so a caller without conditions still has to send the
  // argument.
  const std::vector<reading::AnnotationCondition> conditions =
      args.required<std::vector<reading::AnnotationCondition>>("conditions");
  // The conditions travel with the events in one store call, so both are handled under the same
  // hold of `Db`, with no other writer of this process in between.
  const reading::AnnotationCommit commit =
      with_db(call, [&](sql::Connection& conn) { return reading::mutate_annotation(conn, events, conditions); });
  return shell::ok_encoded(commit);
}

shell::Reply annotations_page(commands::CommandCall& call) {
  const reading::AnnotationPageQuery query = call.args().required<reading::AnnotationPageQuery>("input");
  const reading::AnnotationPage page =
      with_db(call, [&](sql::Connection& conn) { return reading::page_annotations(conn, query); });
  return shell::ok_encoded(page);
}

}  // namespace qm::commands
