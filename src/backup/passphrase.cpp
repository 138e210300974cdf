#include "backup/passphrase.h"

#include <openssl/crypto.h>

#include "core/command_error.h"
#include "core/utf8.h"

namespace qm::backup {

Passphrase::Passphrase(std::string text) : text_(std::move(text)) {
  // The moved-from string keeps its own buffer (the bytes of a short text among them).
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Passphrase::wipe() noexcept {
  // The whole capacity: a shorter text may have been assigned over a longer one.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

void check_passphrase_policy(std::string_view passphrase) {
  std::size_t characters = 0;
  if (passphrase.size() <= kMaxPassphraseBytes && is_valid_utf8(passphrase)) {
    for (const char c : passphrase)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters < kMinPassphraseCharacters)
    throw CommandError::backup_password_policy(
        "backup passphrase must contain at least 12 characters and at most 1024 UTF-8 bytes");
}

}  // namespace qm::backup
