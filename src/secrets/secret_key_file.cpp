#include "secrets/secret_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unique_fd.h"

namespace qm::secrets {
namespace {

// The key lock: a fault (anything but a CommandError) while it is held marks it poisoned for good.
struct KeyLock {
  std::mutex mu;
  bool poisoned = false;
};
KeyLock& key_lock() {
  static KeyLock* lock = new KeyLock;  // never destroyed: a pool thread may take it while the process exits
  return *lock;
}

template <class F>
auto with_key_lock(F&& f) {
  KeyLock& lock = key_lock();
  std::unique_lock guard(lock.mu);
  if (lock.poisoned) throw CommandError::secrets_unavailable("secret store: secret key lock poisoned");
  try {
    return f();
  } catch (const CommandError&) {
    throw;
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

CommandError unreadable_key(const std::error_code& ec) {
  return CommandError::secrets_unavailable("existing secret key: " + io_error_text(ec));
}

// Up to 33 bytes of the key file: enough to tell a 32-byte key from any other length without reading a
// large file whole. nullopt when the file does not exist. The read goes through `fs`; the open does not,
// so that the seam's opens are those of a key's creation.
std::optional<std::vector<std::uint8_t>> read_key_bytes(FileSystem& fs, const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const std::error_code ec(errno, std::generic_category());
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw unreadable_key(ec);
  }
  std::vector<std::uint8_t> bytes(kSecretKeyBytes + 1);
  std::size_t got = 0;
  if (const auto ec = fs.pread(fd.get(), 0, bytes, got)) throw unreadable_key(ec);
  bytes.resize(got);
  return bytes;
}

class WipedBytes {
 public:
  explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~WipedBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::span<const std::uint8_t, kSecretKeyBytes> key() const {
    return std::span<const std::uint8_t, kSecretKeyBytes>(bytes_.data(), kSecretKeyBytes);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

UniqueFd open_directory(FileSystem& fs, const std::filesystem::path& dir) {
  UniqueFd fd;
  if (const auto ec = fs.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, fd))
    throw io_error_with_context("key file", ec);
  return fd;
}

// A key file of the wrong length keeps the secrets it once sealed recoverable by hand: it is renamed,
// never overwritten.
void move_invalid_key_aside(FileSystem& fs, int dir, std::size_t length) {
  const std::string aside = fmt::format("{}.invalid-{}", kSecretKeyFileName, unix_millis_now());
  if (const auto ec = fs.rename(dir, std::string(kSecretKeyFileName).c_str(), dir, aside.c_str()))
    throw io_error_with_context("key file rename", ec);
  log::warn(kSecretsTarget, "secret key file has invalid length {}; moved aside to {} and replaced by a new key",
            length, aside);
}

// "key.tmp" is made afresh (a leftover is unlinked, then the name is created exclusively without
// following a link), written, flushed and renamed onto "secret.key"; the directory is flushed after.
void write_new_key(FileSystem& fs, int dir, std::span<const std::uint8_t> key) {
  const std::string tmp(kSecretKeyTempName);
  const std::string target(kSecretKeyFileName);
  if (const auto ec = fs.unlink(dir, tmp.c_str()); ec && ec != std::errc::no_such_file_or_directory)
    throw io_error_with_context("key file", ec);
  UniqueFd fd;
  if (const auto ec = fs.open(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd))
    throw io_error_with_context("key file", ec);
  const auto fail = [&](std::string_view context, const std::error_code& ec) {
    if (fd.get() >= 0) fd.close();
    (void)fs.unlink(dir, tmp.c_str());
    return io_error_with_context(context, ec);
  };
  // The umask may only take bits away; the key is the owner's alone whatever it is.
  if (::fchmod(fd.get(), 0600) != 0) throw fail("key file", std::error_code(errno, std::generic_category()));
  if (const auto ec = fs.write(fd.get(), key)) throw fail("key file", ec);
  if (const auto ec = fs.fsync(fd.get())) throw fail("key file sync", ec);
  if (fd.close() != 0) throw fail("key file", std::error_code(errno, std::generic_category()));
  if (const auto ec = fs.rename(dir, tmp.c_str(), dir, target.c_str())) throw fail("key file rename", ec);
  if (const auto ec = fs.sync_directory(dir)) throw io_error_with_context("key file sync", ec);
}

}  // namespace

SecretCipher::SecretCipher(std::span<const std::uint8_t, kSecretKeyBytes> key) {
  std::copy(key.begin(), key.end(), key_.begin());
}

SecretCipher::SecretCipher(SecretCipher&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

SecretCipher::~SecretCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

SecretCipher load_or_create_secret_key(const std::filesystem::path& data_dir, FileSystem& fs) {
  return with_key_lock([&] {
    auto existing = read_key_bytes(fs, data_dir / kSecretKeyFileName);
    std::optional<std::size_t> invalid_length;
    if (existing) {
      const WipedBytes bytes(std::move(*existing));
      if (bytes.bytes().size() == kSecretKeyBytes) return SecretCipher(bytes.key());
      invalid_length = bytes.bytes().size();
    }
    const UniqueFd dir = open_directory(fs, data_dir);
    if (invalid_length) move_invalid_key_aside(fs, dir.get(), *invalid_length);
    const WipedBytes fresh(random_bytes(kSecretKeyBytes));
    write_new_key(fs, dir.get(), fresh.bytes());
    return SecretCipher(fresh.key());
  });
}

SecretCipher read_existing_secret_key(const std::filesystem::path& dir, FileSystem& fs) {
  auto existing = read_key_bytes(fs, dir / kSecretKeyFileName);
  if (!existing) throw unreadable_key(std::make_error_code(std::errc::no_such_file_or_directory));
  const WipedBytes bytes(std::move(*existing));
  if (bytes.bytes().size() != kSecretKeyBytes)
    throw CommandError::secrets_unavailable("existing secret key has invalid length");
  return SecretCipher(bytes.key());
}

}  // namespace qm::secrets
