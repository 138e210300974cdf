// The blob keys that the web application's whole-blob writes may not touch. Private plugin asset bytes
// ("pluginasset:" keys) are written and removed only by the plugin asset store, which keeps them in step
// with their metadata; put_blob, delete_blob and blob_write_open refuse them the way the blob store
// refuses other unusable keys. A pure function; safe from any thread.
#pragma once

#include <string_view>

namespace qm::blobs {

// invalid_managed_blob_path(key) ("internal" "Invalid managed blob path for <key>") for a key beginning
// with "pluginasset:".
void check_writable_blob_key(std::string_view key);

}  // namespace qm::blobs
