// The replies of the resource commands and their JSON forms: `ResourceHandle` {id, size}, the answer of
// every registration, and `CoverResourceHandle` {id, size, mimeType}, the answer of a cover open. Plain
// values, safe to share between threads; the descriptions drive the record writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace qm::resources {

struct ResourceHandle {
  std::string id;          // the resource id, a version-4 UUID in lower-case hyphenated form
  std::uint64_t size = 0;  // bytes in the resource

  friend bool operator==(const ResourceHandle&, const ResourceHandle&) = default;
};

constexpr auto describe_record(json::RecordTag<ResourceHandle>) {
  using namespace qm::json;
  return record<ResourceHandle>("ResourceHandle", Unknown::ignore, member("id", &ResourceHandle::id),
                                member("size", &ResourceHandle::size));
}

struct CoverResourceHandle {
  std::string id;
  std::uint64_t size = 0;
  std::string mime_type;  // the cover blob's MIME type, "application/octet-stream" when it has none

  friend bool operator==(const CoverResourceHandle&, const CoverResourceHandle&) = default;
};

constexpr auto describe_record(json::RecordTag<CoverResourceHandle>) {
  using namespace qm::json;
  return record<CoverResourceHandle>("CoverResourceHandle", Unknown::ignore, member("id", &CoverResourceHandle::id),
                                     member("size", &CoverResourceHandle::size),
                                     member("mimeType", &CoverResourceHandle::mime_type));
}

// {"id":…,"size":…}
std::string encode_resource_handle_json(const ResourceHandle& handle);
// "null" or the object of encode_resource_handle_json.
std::string encode_opened_resource_json(const std::optional<ResourceHandle>& handle);
// {"id":…,"size":…,"mimeType":…}
std::string encode_cover_resource_json(const CoverResourceHandle& handle);
// "null" or the object of encode_cover_resource_json.
std::string encode_opened_cover_json(const std::optional<CoverResourceHandle>& handle);

}  // namespace qm::resources
