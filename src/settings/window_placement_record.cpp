/*
 * Converts the window placement between its record and JSON text; member names come from the
 * describe_record functions, so renaming one there changes the stored format.
 */
#include "settings/window_placement_record.h"

#include "json/decode.h"
#include "json/encode.h"

namespace qm::settings {

Placement decode_window_placement_json(std::string_view text) {
  return json::decode_json<Placement>(text);
}

Bounds decode_window_bounds_json(json::Reader& reader) {
  return json::decode_json<Bounds>(reader);
}

std::string window_placement_json_text(const Placement& placement) {
  return json::encode_json_text(placement);
}

}  // namespace qm::settings
