/*
 * Turns resource and cover handles into JSON text through one shared encoder; the optional forms
 * carry the case where an open found nothing, which is written as null.
 */
#include "resources/resource_records.h"

#include "json/encode.h"

namespace qm::resources {

std::string encode_resource_handle_json(const ResourceHandle& handle) { return json::encode_json_text(handle); }

std::string encode_opened_resource_json(const std::optional<ResourceHandle>& handle) {
  return json::encode_json_text(handle);
}

std::string encode_cover_resource_json(const CoverResourceHandle& handle) { return json::encode_json_text(handle); }

std::string encode_opened_cover_json(const std::optional<CoverResourceHandle>& handle) {
  return json::encode_json_text(handle);
}

}  // namespace qm::resources
