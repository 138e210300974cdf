/*
 * Passes a book id and an optional content version to the digest store and answers the list it
 * returns.
 */
#include "commands/chapter_digest_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "assistant/chapter_digests.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply chapter_digests_list(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto book_id = args.required<std::string>("bookId");
  const auto content_version = args.optional<std::string>("contentVersion");
  const std::vector<assistant::ChapterDigest> digests = with_db(call, [&](sql::Connection& conn) {
    // An absent version stays nullopt, while an empty string is passed on as a version. The view
    // points into content_version, which outlives the body because with_db waits for it.
    return assistant::list_chapter_digests(conn, book_id,
                                           content_version ? std::optional<std::string_view>(*content_version)
                                                           : std::nullopt);
  });
  return shell::ok_encoded(digests);
}

}  // namespace qm::commands
