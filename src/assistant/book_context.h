// The book context snapshot: everything the assistant is told about one book, read in one consistent
// state — the book's reading status, position href, format and classification, the active memories of
// its scope ("book:" + id), its annotations, the chapter digests of one content version, and the
// digests of its file and extracted text blobs. The whole is measured before any list is read and
// refused above kContextRowBudget rows or kContextByteBudget bytes of text. Nothing is written.
//
// Store functions: they run on the connection of `Db` with its lock held by the caller.
// read_book_context opens its own read transaction; measure_book_context runs inside its caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "assistant/book_context_queries.h"

namespace qm::assistant {

inline constexpr std::int64_t kContextRowBudget = 8192;
inline constexpr std::int64_t kContextByteBudget = 8388608;

// Rows and text bytes of the scope's active memories, the book's annotations and its digests of the
// content version (none counts no digest).
assistant::ContextUsage measure_book_context(sql::Connection& conn, std::string_view scope, std::string_view book_id,
                                           std::optional<std::string_view> content_version);

// The snapshot as compact JSON text, members in ascending byte order of their names at every level:
// {annotations, bookId, contentHash, digests, flavor, format, href, memories, readingStatus,
// spoilerSensitive, textHash}. A non-virtual book given a content version must have exactly that one
// ("memory/conflict" "Context source changed"); a virtual book's digests are those of the version given.
std::string read_book_context(sql::Connection& conn, std::string_view book_id,
                              const std::optional<std::string>& content_version);

}  // namespace qm::assistant