/*
 * Converts the journal's manifest record to JSON text and back, both directions driven by the
 * record descriptions in the header.
 */
#include "restore/files/journal_manifest.h"

#include "json/decode.h"
#include "json/encode.h"

namespace qm::restore {

std::string encode_restore_file_manifest(const RestoreFileManifest& manifest) {
  return json::encode_json_text(manifest);
}

RestoreFileManifest decode_entries_manifest_json(std::string_view text) {
  return json::decode_json<RestoreFileManifest>(text);
}

}  // namespace qm::restore
