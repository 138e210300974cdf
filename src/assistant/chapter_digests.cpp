/*
 * Measures a book's digests and loads them only when both their row count and their bytes fit the
 * budget. Measuring and loading share one transaction, so the rows loaded are the rows measured.
 * Usage exactly at a limit passes.
 */
#include "assistant/chapter_digests.h"

#include "assistant/book_context_queries.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"

namespace qm::assistant {

std::vector<ChapterDigest> list_chapter_digests(sql::Connection& conn, std::string_view book_id,
                                                std::optional<std::string_view> content_version) {
  return sql::in_rolled_back_transaction(conn, [&] {
    // Measured first, so that the rows are loaded only when the whole collection fits.
    const ContextUsage usage = query_chapter_digests_usage(conn, book_id, content_version);
    if (usage.rows > kDigestListRowBudget || usage.bytes > kDigestListByteBudget)
      throw CommandError::memory_input_budget_exceeded("Digest collection exceeds its read budget");
    auto st = db::prepare_statement(conn,
                                    "SELECT book_id,chapter_index,chapter_href,summary,characters_json,relations_json,"
                                    "digest_version,flavor,updated_at,content_version FROM chapter_digests WHERE "
                                    "book_id = ?1 AND (?2 IS NULL OR content_version = ?2) ORDER BY chapter_index");
    return db::query_rows(
        st, {book_id, content_version},
        [](const db::Row& r) {
          // The fields are filled by position: content_version comes first in the struct but is
          // column 9 of the SELECT. Changing the order of either one means changing these indexes,
          // and swapped text columns would still compile.
          return ChapterDigest{r.optional_text(9), r.text(0), r.integer(1),        r.optional_text(2), r.text(3),
                               r.text(4),          r.text(5), r.integer(6),        r.optional_text(7), r.text(8)};
        },
        static_cast<std::size_t>(usage.rows));
  });
}

}  // namespace qm::assistant
