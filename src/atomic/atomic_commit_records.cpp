/*
 * Binds the records to the JSON codec. Renaming or reordering a described request member changes
 * the hash, so resent requests no longer match their stored receipts.
 */
#include "atomic/atomic_commit_records.h"

#include "json/decode.h"
#include "json/encode.h"

namespace qm::atomic {

std::string encode_atomic_commit_request(const AtomicCommitInput& input) { return json::encode_json_text(input); }

std::string encode_atomic_commit_result_json(const AtomicCommitResult& result) {
  return json::encode_json_text(result);
}

AtomicCommitResult decode_stored_atomic_commit_result(std::string_view text) {
  return json::decode_json<AtomicCommitResult>(text);
}

}  // namespace qm::atomic
