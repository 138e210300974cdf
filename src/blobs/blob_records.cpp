/*
 * Encodes the blob replies through one shared JSON writer; names and order come from
 * describe_record.
 */
#include "blobs/blob_records.h"

#include "json/encode.h"

namespace qm::blobs {

std::string encode_blob_digest_json(const BlobDigest& digest) { return json::encode_json_text(digest); }

std::string encode_blob_info_json(const std::optional<BlobInfo>& info) { return json::encode_json_text(info); }

}  // namespace qm::blobs
