/*
 * Validates the source range in an annotation's payload, from its set of keys to its single values
 * and the quoted text, then returns it serialised. The first breach throws, so a returned text has
 * passed every check; the payload itself is never changed.
 */
#include "reading/annotation_source.h"

#include <nlohmann/json.hpp>

#include "core/command_error.h"
#include "core/utf8.h"
#include "json/writer.h"

namespace qm::reading {

namespace {

// A missing member and one of another type both give nullptr, so callers refuse them alike. The
// pointer refers into `object` and lives no longer than it.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

}  // namespace

// Must not return: the checks below dereference pointers right after testing them for nullptr.
void invalid_annotation_source() { throw CommandError::annotations_invalid_input(std::string(kInvalidAnnotationSource)); }

std::optional<std::string> parse_annotation_source(const nlohmann::json& payload, std::string_view book_id) {
  if (!payload.is_object()) return std::nullopt;
  const auto range_it = payload.find("range");
  if (range_it == payload.end() || range_it->is_null()) return std::nullopt;
  const nlohmann::json& range = *range_it;
  if (!range.is_object()) invalid_annotation_source();
  for (const auto& [key, value] : range.items()) {
    if (key != "bookId" && key != "contentVersion" && key != "cfi" && key != "textQuote") invalid_annotation_source();
  }

  const std::string* source_book = text_member(range, "bookId");
  const std::string* content_version = text_member(range, "contentVersion");
  const std::string* cfi = text_member(range, "cfi");
  if (source_book == nullptr || *source_book != book_id || content_version == nullptr || cfi == nullptr)
    invalid_annotation_source();
  if (content_version->size() > 1024 || is_blank(*content_version)) invalid_annotation_source();
  // Sizes are in bytes. The shortest text to pass is "epubcfi()" with 9, since the 8 bytes of
  // "epubcfi(" lack the closing bracket.
  if (cfi->size() < 8 || cfi->size() > 32768 || !cfi->starts_with("epubcfi(") || !cfi->ends_with(")"))
    invalid_annotation_source();
  const std::string* anchor = text_member(payload, "anchor");
  if (anchor == nullptr || *anchor != *cfi) invalid_annotation_source();

  // Unlike a null range, a null textQuote counts as present and is refused as a non-object.
  if (const auto quote_it = range.find("textQuote"); quote_it != range.end()) {
    const nlohmann::json& quote = *quote_it;
    if (!quote.is_object()) invalid_annotation_source();
    for (const auto& [key, value] : quote.items()) {
      if (key != "exact" && key != "prefix" && key != "suffix") invalid_annotation_source();
      if (!value.is_string()) invalid_annotation_source();
    }
    const std::string* exact = text_member(quote, "exact");
    if (exact == nullptr || exact->size() > 48000 || is_blank(*exact)) invalid_annotation_source();
  }
  return json::write_json(range);
}

}  // namespace qm::reading
