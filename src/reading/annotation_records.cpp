#include "reading/annotation_records.h"

#include "json/encode.h"

namespace qm::reading {

std::string encode_annotation_json(const Annotation& annotation) { return json::encode_json_text(annotation); }

json::RawJson json_form(const AnnotationWithRevision& item) {
  // The annotation's own object always ends in its last member, so the revision joins it before the
  // closing brace.
  std::string text = encode_annotation_json(item.annotation);
  text.pop_back();
  text += ",\"revision\":";
  text += json::encode_json_text(item.revision);
  text += '}';
  return json::RawJson{std::move(text)};
}

}  // namespace qm::reading
