/*
 * Throws for keys with one reserved, case-sensitive prefix; others return normally.
 */
#include "blobs/private_blob_keys.h"

#include "blobs/blob_key.h"

namespace qm::blobs {

void check_writable_blob_key(std::string_view key) {
  if (key.starts_with("pluginasset:")) throw invalid_managed_blob_path(key);
}

}  // namespace qm::blobs
