// The database of the tests of what the assistant records about books (digests, classification, the
// book context): the library tests' database with books that have a file, digest and classification
// events built in one line, and events recorded through the log as any other writer would.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <span>
#include <string_view>

#include "events/event_log.h"
#include "events/event_row.h"
#include "support/library_test_support.h"

namespace qm::assistant::testing {

using Json = nlohmann::json;

// The payload of a minimal valid digest of chapter `index` of book `book_id`.
inline Json digest_payload(std::string_view book_id, std::int64_t index, std::string_view content_version) {
  return Json{{"bookId", book_id},   {"chapterIndex", index},           {"flavor", "narrative"},
              {"summary", "A storm"}, {"characters", Json::array()},     {"relations", Json::array()},
              {"digestVersion", 1},   {"contentVersion", content_version}};
}

inline events::EventRow book_event(std::string id, std::string type, std::string_view book_id, events::Hlc hlc,
                                   Json payload) {
  events::EventRow e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.hlc = std::move(hlc);
  e.aggregate_type = "book";
  e.aggregate_id = std::string(book_id);
  e.payload = std::move(payload);
  return e;
}

inline events::EventRow digest_event(std::string id, events::Hlc hlc, Json payload) {
  const std::string book_id = payload.is_object() ? payload.value("bookId", std::string()) : std::string();
  return book_event(std::move(id), "book.chapterDigested", book_id, std::move(hlc), std::move(payload));
}

class BookDigestDatabase : public library::testing::LibraryDatabase {
 protected:
  // A book whose live file blob has the digest `sha` (content version "sha256:" + sha).
  void book_with_file(std::string_view id, std::string_view sha = "abc") {
    insert_book(id);
    insert_blob(fmt::format("bookfile:{}", id), fmt::format("'{}'", sha), "'blobs/f'");
  }
  void record(const events::EventRow& event) { events::commit_events_tx(conn(), std::span(&event, 1)); }
  std::int64_t events_count() { return count("SELECT count(*) FROM domain_events"); }
  std::string text(std::string_view sql) {
    auto st = db::prepare_statement(conn(), sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
  }
};

}  // namespace qm::assistant::testing
