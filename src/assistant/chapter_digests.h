// The chapter digest list: every stored chapter digest of one book (a chapter's summary with its
// characters and relations), optionally only those of one content version, read under a budget that is
// measured before any digest is loaded: at most 10,000 digests and 8 MiB of summary, characters and
// relations text.
//
// Store function: runs on the caller's connection under its `Db` lock, inside a read transaction of its
// own that it ends with "ROLLBACK"; the table belongs to the book digest store and is only read here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

inline constexpr std::int64_t kDigestListRowBudget = 10000;
inline constexpr std::int64_t kDigestListByteBudget = 8388608;

struct ChapterDigest {
  std::optional<std::string> content_version;
  std::string book_id;
  std::int64_t chapter_index = 0;
  std::optional<std::string> chapter_href;
  std::string summary;
  std::string characters_json;  // the stored JSON text, answered as a string
  std::string relations_json;   // likewise
  std::int64_t digest_version = 1;
  std::optional<std::string> flavor;
  std::string updated_at;
  friend bool operator==(const ChapterDigest&, const ChapterDigest&) = default;
};

constexpr auto describe_record(json::RecordTag<ChapterDigest>) {
  using namespace qm::json;
  return record<ChapterDigest>("ChapterDigest", Unknown::ignore,
                               member("contentVersion", &ChapterDigest::content_version),
                               member("bookId", &ChapterDigest::book_id),
                               member("chapterIndex", &ChapterDigest::chapter_index),
                               member("chapterHref", &ChapterDigest::chapter_href),
                               member("summary", &ChapterDigest::summary),
                               member("charactersJson", &ChapterDigest::characters_json),
                               member("relationsJson", &ChapterDigest::relations_json),
                               member("digestVersion", &ChapterDigest::digest_version),
                               member("flavor", &ChapterDigest::flavor),
                               member("updatedAt", &ChapterDigest::updated_at));
}

// The book's digests by chapter index; no content version lists every version, those without one
// included. More than kDigestListRowBudget digests or kDigestListByteBudget bytes is
// "memory/input-budget-exceeded" "Digest collection exceeds its read budget"; a value of the wrong
// storage class is the frame's conversion error ("db/error"). No test of the book's existence is made.
std::vector<ChapterDigest> list_chapter_digests(sql::Connection& conn, std::string_view book_id,
                                                std::optional<std::string_view> content_version);

}  // namespace qm::assistant
