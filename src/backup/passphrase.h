// A backup passphrase: the secret text the user typed, owned by whoever holds this object and overwritten
// with zeros when it goes (or when wipe() is called), on every path.
#pragma once

#include <string>
#include <string_view>

namespace qm::backup {

inline constexpr std::size_t kMinPassphraseCharacters = 12;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;

class Passphrase {
 public:
  // A short text lives inside the string object itself, so a move copies its bytes and leaves them in
  // `text`: those are wiped too.
  explicit Passphrase(std::string text);
  ~Passphrase() { wipe(); }
  Passphrase(Passphrase&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Passphrase& operator=(Passphrase&& other) noexcept;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;

  std::string_view view() const { return text_; }
  // Overwrites the bytes with zeros and empties the text.
  void wipe() noexcept;

 private:
  std::string text_;
};

// At least 12 characters (Unicode scalar values) and at most 1,024 bytes of UTF-8: else
// "backup/password-policy" "backup passphrase must contain at least 12 characters and at most 1024 UTF-8
// bytes".
void check_passphrase_policy(std::string_view passphrase);

}  // namespace qm::backup
