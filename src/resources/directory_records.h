// The records of a directory listing: the query of one page (`DirectoryQuery`, read from the call's
// "query" argument in object or array form), one entry (`DirectoryEntry`) and the page
// (`DirectoryListingPage`). The written form of an entry is also what the listing digest hashes, so its
// key order and value forms are part of every cursor. Plain values, safe to share between threads; the
// descriptions drive the record reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace qm::resources {

struct DirectoryQuery {
  std::optional<std::string> relative_path;  // the folder to list; absent, null or empty: the granted one
  std::optional<std::string> cursor;         // the nextCursor of the previous page; absent: the first page
  std::optional<std::uint64_t> limit;        // 1 to 100 entries; absent: 50

  friend bool operator==(const DirectoryQuery&, const DirectoryQuery&) = default;
};

constexpr auto describe_record(json::RecordTag<DirectoryQuery>) {
  using namespace qm::json;
  return record<DirectoryQuery>("Query", Unknown::refuse, member("relativePath", &DirectoryQuery::relative_path),
                                member("cursor", &DirectoryQuery::cursor),
                                member("limit", &DirectoryQuery::limit).as_usize());
}

enum class DirectoryEntryKind { directory, file };

constexpr auto describe_enum(json::EnumTag<DirectoryEntryKind>) {
  return json::enum_names<DirectoryEntryKind>({"directory", "file"});
}

struct DirectoryEntry {
  std::string name;
  std::string relative_path;  // from the granted folder
  DirectoryEntryKind kind = DirectoryEntryKind::file;
  std::optional<std::uint64_t> size;  // a file's size; none for a folder

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

constexpr auto describe_record(json::RecordTag<DirectoryEntry>) {
  using namespace qm::json;
  return record<DirectoryEntry>("DirectoryEntry", Unknown::ignore, member("name", &DirectoryEntry::name),
                                member("relativePath", &DirectoryEntry::relative_path),
                                member("kind", &DirectoryEntry::kind), member("size", &DirectoryEntry::size));
}

struct DirectoryListingPage {
  std::vector<DirectoryEntry> entries;
  std::optional<std::string> next_cursor;  // none on the last page
  std::uint64_t omitted_count = 0;         // entries of the whole folder left out of the listing

  friend bool operator==(const DirectoryListingPage&, const DirectoryListingPage&) = default;
};

constexpr auto describe_record(json::RecordTag<DirectoryListingPage>) {
  using namespace qm::json;
  return record<DirectoryListingPage>("DirectoryListingPage", Unknown::ignore,
                                      member("entries", &DirectoryListingPage::entries),
                                      member("nextCursor", &DirectoryListingPage::next_cursor),
                                      member("omittedCount", &DirectoryListingPage::omitted_count));
}

}  // namespace qm::resources
