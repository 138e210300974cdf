// TarWriter: the GNU tar layer of the backup archive, written into a sink (the encryption layer). A
// member is its header (after a long-name entry when the path is over 100 bytes), exactly the declared
// count of data bytes, then the padding to the next block; finish() writes the two zero blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "backup/byte_stream.h"
#include "backup/tar_format.h"

namespace qm::backup {

// The header of a regular member: its path in the name field (over 100 bytes: the first 100, cut back
// to the last whole UTF-8 character), mode 600, owner and time 0, `size` in octal or base-256.
TarBlock tar_member_header(std::string_view path, std::uint64_t size);
// The header of the long-name entry that carries a path of `path_size` bytes (its size field: the path
// and one NUL).
TarBlock tar_long_name_header(std::size_t path_size);

class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // Starts a member of `size` bytes; the previous one must be complete.
  void begin_member(std::string_view path, std::uint64_t size);
  // Member data; more than the declared size is refused ("internal").
  void write(std::span<const std::uint8_t> bytes);
  // Ends the member with its padding; fewer bytes than declared are refused ("internal").
  void end_member();
  // The end of the archive: two zero blocks.
  void finish();

 private:
  ByteSink& out_;
  std::uint64_t remaining_ = 0;
  std::uint64_t size_ = 0;
  bool in_member_ = false;
};

}  // namespace qm::backup
