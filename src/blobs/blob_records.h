// The records the blob store answers with and their JSON forms: `BlobDigest` (the result of a store or
// a registration, reply of `put_blob` and `blob_write_commit`) and `BlobInfo` (the facts of one live
// blob, reply of `get_blob_info`). The descriptions drive the record writer; plain values, safe to
// share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace qm::blobs {

struct BlobDigest {
  std::string sha256;          // 64 lower-case hexadecimal digits
  std::int64_t byte_size = 0;  // written as a signed integer

  friend bool operator==(const BlobDigest&, const BlobDigest&) = default;
};

constexpr auto describe_record(json::RecordTag<BlobDigest>) {
  using namespace qm::json;
  return record<BlobDigest>("BlobDigest", Unknown::ignore, member("sha256", &BlobDigest::sha256),
                            member("byteSize", &BlobDigest::byte_size));
}

struct BlobInfo {
  std::uint64_t byte_size = 0;           // the size of the blob's file, not the stored column
  std::optional<std::string> mime_type;  // the stored MIME type
  std::string sha256;                    // stored, or computed and stored when the row had none

  friend bool operator==(const BlobInfo&, const BlobInfo&) = default;
};

constexpr auto describe_record(json::RecordTag<BlobInfo>) {
  using namespace qm::json;
  return record<BlobInfo>("BlobInfo", Unknown::ignore, member("byteSize", &BlobInfo::byte_size),
                          member("mimeType", &BlobInfo::mime_type), member("sha256", &BlobInfo::sha256));
}

// {"sha256":…,"byteSize":…}
std::string encode_blob_digest_json(const BlobDigest& digest);
// "null", or {"byteSize":…,"mimeType":…,"sha256":…}
std::string encode_blob_info_json(const std::optional<BlobInfo>& info);

}  // namespace qm::blobs
