// Helpers of the archive codec tests: memory sinks and sources, the codecs run over bytes, the real
// peers (the age command through a pseudo-terminal, the npm age-encryption peer, GNU tar) and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age_format.h"
#include "backup/byte_stream.h"

namespace qm::backup::testing {

using Bytes = std::vector<std::uint8_t>;

class VectorSink final : public ByteSink {
 public:
  void write(std::span<const std::uint8_t> bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
  Bytes data;
};

// Hands out `data`, at most `piece` bytes per read (so that readers meet short reads).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data, std::size_t piece = SIZE_MAX) : data_(data), piece_(piece) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// A cheap stand-in for scrypt (SHA-256 of passphrase, salt and factor) where a test needs many files and
// no peer reads them; and a wrapper that counts the calls of another derivation.
AeadKey fake_scrypt(std::string_view passphrase, std::span<const std::uint8_t> salt, int work_factor);
ScryptFunction counting(int& calls, ScryptFunction inner = age_scrypt);

// The codecs over bytes.
Bytes age_encrypt(std::span<const std::uint8_t> plain, std::string_view passphrase, int work_factor = kScryptWorkFactor,
                  const ScryptFunction& scrypt = age_scrypt);
// Decrypts all of `file` (the whole payload read, so that its end is checked).
Bytes age_decrypt(std::span<const std::uint8_t> file, std::string_view passphrase,
                  const ScryptFunction& scrypt = age_scrypt);

// `size` bytes of a fixed pseudo-random pattern, different for each seed.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct PeerRun {
  int exit_code = -1;
  std::string output;  // what the peer printed (the terminal for age, standard error for the others)
};

// `age` with `args`, its passphrase prompts ("Enter passphrase", "Confirm passphrase") answered with
// `passphrase` from the master side of a pseudo-terminal: one prompt for -d, two for -p.
PeerRun run_age(const std::vector<std::string>& args, std::string_view passphrase);
// The npm peer (tests/backup/age_peer): "encrypt LOGN IN OUT" or "decrypt IN OUT"; the passphrase in
// its environment.
PeerRun run_npm_peer(const std::vector<std::string>& args, std::string_view passphrase);
// A program with `args` in the directory `cwd`, its standard output into `stdout_path` (when not empty).
PeerRun run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    const std::filesystem::path& stdout_path = {});

}  // namespace qm::backup::testing
