/*
 * Makes a SecretCipher from an existing key file or from new random bytes. Either way the bytes
 * pass through a WipedKeyBuffer, and the cipher is built from its first 32 bytes before the buffer
 * is wiped.
 */
#include "secrets/prepared_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/command_error.h"
#include "core/random.h"
#include "core/unique_fd.h"

namespace qm::secrets {

namespace {

CommandError unusable_key_file() {
  return CommandError::secrets_unavailable("backup credential cannot be opened with its owning key");
}

// A fixed buffer that is wiped however the read ends.
struct WipedKeyBuffer {
  // One byte larger than a key, so a file that grew after its size was checked is noticed: the
  // read then gives 33 bytes, not 32, and is refused.
  std::array<std::uint8_t, kSecretKeyBytes + 1> bytes{};
  ~WipedKeyBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::optional<SecretCipher> read_secret_key_file(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kSecretKeyFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const std::error_code ec(errno, std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw map_io_error(ec);
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSecretKeyBytes)) throw unusable_key_file();
  // The entry can change between lstat and open. O_NOFOLLOW makes a link put there meanwhile fail
  // with ELOOP, which is reported like a link found by lstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) throw unusable_key_file();
    throw map_io_error(std::error_code(err, std::generic_category()));
  }
  WipedKeyBuffer buffer;
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the end of the file or a full buffer.
  while (got < buffer.bytes.size()) {
    const ssize_t n = ::read(fd.get(), buffer.bytes.data() + got, buffer.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_io_error(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kSecretKeyBytes) throw unusable_key_file();
  return std::optional<SecretCipher>(std::in_place,
                                     std::span<const std::uint8_t, kSecretKeyBytes>(buffer.bytes.data(), kSecretKeyBytes));
}

SecretCipher generate_random_key() {
  WipedKeyBuffer buffer;
  random_bytes(std::span(buffer.bytes.data(), kSecretKeyBytes));
  return SecretCipher(std::span<const std::uint8_t, kSecretKeyBytes>(buffer.bytes.data(), kSecretKeyBytes));
}

}  // namespace qm::secrets
