/*
 * Checks a book id, testing UTF-8 first so that trimming and counting see only valid text.
 */
#include "library/book_id.h"

#include "core/utf8.h"

namespace qm::library {

bool is_valid_book_id(std::string_view id) {
  return is_valid_utf8(id) && !trim_unicode_white_space(id).empty() && utf16_length(id) <= kMaxBookIdUnits;
}

}  // namespace qm::library
