#include "core/system_error_text.h"

#include <string.h>

namespace qm {
namespace {

// The C locale, made once and kept for the process (glibc hands it out without allocating).
locale_t c_locale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

bool is_errno_code(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

std::string system_error_message(int err) {
  const locale_t c = c_locale();
  if (c == static_cast<locale_t>(nullptr)) return "Unknown error " + std::to_string(err);
  return ::strerror_l(err, c);
}

std::string system_error_message(const std::error_code& ec) {
  return is_errno_code(ec) ? system_error_message(ec.value()) : ec.message();
}

std::string with_own_words(std::string text, const std::string& local, const std::string& own) {
  if (local == own || local.empty()) return text;
  if (const std::size_t at = text.find(local); at != std::string::npos) text.replace(at, local.size(), own);
  return text;
}

std::string exception_text(const std::exception& e) {
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (system == nullptr || !is_errno_code(system->code())) return e.what();
  // The standard library put code().message() into what() as it threw, under the same process locale.
  return with_own_words(e.what(), system->code().message(), system_error_message(system->code().value()));
}

CMessagesScope::CMessagesScope() : previous_(::uselocale(static_cast<locale_t>(nullptr))) {
  const locale_t copy = ::duplocale(previous_);
  if (copy == static_cast<locale_t>(nullptr)) return;
  own_ = ::newlocale(LC_MESSAGES_MASK, "C", copy);
  if (own_ == static_cast<locale_t>(nullptr)) {
    // Left as the thread had it: its texts then come in its own words, which only a lack of memory causes.
    ::freelocale(copy);
    return;
  }
  ::uselocale(own_);
}

CMessagesScope::~CMessagesScope() {
  if (own_ == static_cast<locale_t>(nullptr)) return;
  ::uselocale(previous_);
  ::freelocale(own_);
}

}  // namespace qm
