// ZipArchive: read-only access to one zip archive (EPUB, zipped FictionBook, comic archive, plugin
// package) over libzip. Entries are listed in central-directory order and looked up by exact name or by
// index; each answers the uncompressed size its directory declares before any byte of it is read.
// Reading an entry is capped at that declared size, so an entry whose header lies cannot make the reader
// inflate more than the caller accepted: callers compare `declared_size` with their own limit first.
// Every failure is an error text. An archive belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/function_ref.h"
#include "core/unique_fd.h"

struct zip;  // libzip's archive handle (zip_t)

namespace qm {

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;                 // the stored name (UTF-8, or CP437 converted when not flagged UTF-8)
  std::uint64_t declared_size = 0;  // uncompressed size from the central directory
};

class ZipArchive {
 public:
  // Reads the central directory of the archive behind `fd` (opened for reading). On failure the error is
  // the zip reader's own text, for example "Not a zip archive".
  static std::expected<ZipArchive, std::string> open(UniqueFd fd);

  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;
  ~ZipArchive();

  std::uint64_t entry_count() const;

  // The entry at `index` in directory order; fails for an index out of range and for an entry that
  // cannot be opened (encrypted, or compressed with an unsupported method).
  std::expected<ZipEntry, std::string> entry_at(std::uint64_t index) const;
  // The entry whose stored name is exactly `name` (byte for byte, case-sensitive); fails like `entry_at`
  // and with the zip reader's "No such file" when there is none.
  std::expected<ZipEntry, std::string> find(std::string_view name) const;

  // The entry's whole content, read into a buffer of its declared size. Fails with the zip reader's text
  // for damaged data or a checksum mismatch, and when the data is shorter or longer than declared (at most
  // one byte beyond the declared size is ever inflated).
  std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const ZipEntry& entry) const;
  // The same, with the bytes in a string (documents, which the readers then decode as text).
  std::expected<std::string, std::string> read_string(const ZipEntry& entry) const;
  // The same checks with the content handed to `sink` a chunk at a time, so that an entry of any size is
  // copied through a small buffer (extraction into files). A sink failure ends the read with its text.
  using ChunkSink = FunctionRef<std::expected<void, std::string>(std::span<const char> chunk)>;
  std::expected<void, std::string> read_chunks(const ZipEntry& entry, ChunkSink sink) const;

 private:
  struct Discard {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : zip_(archive) {}
  std::expected<void, std::string> read_exact(const ZipEntry& entry, char* out) const;
  // The one read loop: fills `window` (at most `declared_size` bytes in all) and hands each filled part to
  // `sink`; `window` null reads straight into `out`, which then holds the whole declared size.
  std::expected<void, std::string> read_entry(const ZipEntry& entry, char* out, std::size_t window_size,
                                              ChunkSink* sink) const;

  std::unique_ptr<zip, Discard> zip_;
};

}  // namespace qm
