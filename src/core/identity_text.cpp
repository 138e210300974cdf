/*
 * Both checks share one size and NUL test; the stricter one also refuses text that trims to
 * nothing.
 */
#include "core/identity_text.h"

#include "core/utf8.h"

namespace qm {

bool is_aggregate_text(std::string_view text) {
  return text.size() <= kMaxIdentityTextBytes && text.find('\0') == std::string_view::npos;
}

bool is_identity_text(std::string_view text) { return is_aggregate_text(text) && !trim_unicode_white_space(text).empty(); }

}  // namespace qm
