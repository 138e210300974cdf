// The records of a staged import: the request the page sends to library_stage_import (the book's id,
// its format word, media type, external-open epoch and where its bytes are) and the result it gets back
// (digest, size, the duplicate found, what was read and what became of the cover), with their
// descriptions. Plain values; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/record.h"

namespace qm::import {

// A file path or "file:" URL the user chose.
struct PathSource {
  std::string path;
  friend bool operator==(const PathSource&, const PathSource&) = default;
};
// A sealed temporary resource, handed over as a file.
struct ResourceSource {
  std::string id;
  friend bool operator==(const ResourceSource&, const ResourceSource&) = default;
};
// The bytes already lie in the blob store under "bookfile:" followed by the book id.
struct BlobSource {
  friend bool operator==(const BlobSource&, const BlobSource&) = default;
};
using StageSource = std::variant<PathSource, ResourceSource, BlobSource>;

struct StageImportRequest {
  std::string book_id;  // used unchanged in the blob keys
  std::string format;   // selects the metadata reader, compared exactly
  std::optional<std::string> mime_type;
  std::optional<std::string> external_open_epoch;
  StageSource source;
  friend bool operator==(const StageImportRequest&, const StageImportRequest&) = default;
};

// What became of the cover: stored as "cover:" + book id, none usable, or no decision made natively.
enum class StagedCoverState { ready, none, deferred };

struct StageImportResult {
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::optional<std::string> duplicate_of;
  std::optional<std::string> title;
  std::optional<std::string> author;
  StagedCoverState cover = StagedCoverState::deferred;
  bool metadata_deferred = false;
  friend bool operator==(const StageImportResult&, const StageImportResult&) = default;
};

constexpr auto describe_record(json::RecordTag<PathSource>) {
  using namespace qm::json;
  return record<PathSource>("", Unknown::ignore, member("path", &PathSource::path));
}
constexpr auto describe_record(json::RecordTag<ResourceSource>) {
  using namespace qm::json;
  return record<ResourceSource>("", Unknown::ignore, member("id", &ResourceSource::id));
}
constexpr auto describe_record(json::RecordTag<BlobSource>) { return json::unit_variant<BlobSource>(); }
constexpr auto describe_union(json::UnionTag<StageSource>) {
  return json::internally_tagged<StageSource>("StageSource", "kind", {"path", "resource", "blob"},
                                              {"Path", "Resource", "Blob"});
}

constexpr auto describe_record(json::RecordTag<StageImportRequest>) {
  using namespace qm::json;
  return record<StageImportRequest>("StageImportRequest", Unknown::ignore,
                                    member("bookId", &StageImportRequest::book_id),
                                    member("format", &StageImportRequest::format),
                                    member_default("mimeType", &StageImportRequest::mime_type),
                                    member_default("externalOpenEpoch", &StageImportRequest::external_open_epoch),
                                    member("source", &StageImportRequest::source));
}

constexpr auto describe_enum(json::EnumTag<StagedCoverState>) {
  return json::enum_names<StagedCoverState>({"ready", "none", "deferred"});
}

constexpr auto describe_record(json::RecordTag<StageImportResult>) {
  using namespace qm::json;
  return record<StageImportResult>("StageImportResult", Unknown::ignore,
                                   member("sha256", &StageImportResult::sha256),
                                   member("byteSize", &StageImportResult::byte_size),
                                   member("duplicateOf", &StageImportResult::duplicate_of),
                                   member("title", &StageImportResult::title),
                                   member("author", &StageImportResult::author),
                                   member("cover", &StageImportResult::cover),
                                   member("metadataDeferred", &StageImportResult::metadata_deferred));
}

// The reply of library_stage_import: the result as a compact JSON object, keys in declaration order,
// absent values as null.
std::string encode_staged_import_json(const StageImportResult& result);

// "Ready", "None" or "Deferred": the cover state as log lines write it.
std::string_view staged_cover_log_name(StagedCoverState cover);

}  // namespace qm::import
