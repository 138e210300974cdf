// TarReader: the tar layer of the archive reader, over the decrypted payload. It reports every header in
// raw form (long-name entries included), counts them, checks each checksum and type, reads sizes in octal
// or base-256, stops at the first zero block, and measures what follows it.
//
// Errors, all "backup/invalid-archive":
// - "invalid archive structure: …": a checksum mismatch, an unreadable size, a header or padding cut short;
// - "too many tar headers": the 200,002nd header, whatever it holds;
// - "backup may contain only regular files": a type other than "0", NUL and "L";
// - "invalid long-name metadata", "invalid long-name encoding", "non-UTF8 archive path": read_long_name;
// - "unexpected trailing archive data", "tar end markers are missing": finish().
// Errors of the source below (decryption, the source limit, the file system) pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "backup/byte_stream.h"
#include "backup/tar_format.h"

namespace qm::backup {

struct TarHeader {
  TarBlock block{};
  char type = kTarTypeRegular;  // kTarTypeRegular (also for the old NUL) or kTarTypeLongName
  std::uint64_t size = 0;
  // The name field up to its first NUL; for a POSIX ustar header with a prefix: prefix, "/", name. Raw
  // bytes: the caller checks them (a long name pending makes this name irrelevant).
  std::string name;
};

class TarReader {
 public:
  explicit TarReader(ByteSource& in) : in_(in) {}

  // The next header, after whatever is left of the current entry (data and padding) has been skipped;
  // nullopt when the entries end (a zero block, or the end of the stream).
  std::optional<TarHeader> next_header();
  // The current entry's data: at most out.size() bytes, 0 at the entry's end (or when the stream ends
  // early: the caller compares the count with the size).
  std::size_t read_data(std::span<std::uint8_t> out);
  // The data of the long-name entry just returned by next_header(): 1 to 8,193 bytes ("invalid long-name
  // metadata"), all read, ending in its only NUL ("invalid long-name encoding"), UTF-8 ("non-UTF8 archive
  // path"). The name without the NUL.
  std::string read_long_name();
  // After next_header() has answered nullopt: reads the stream to its end (which also checks the
  // encryption's last chunk). More than 4,096 bytes or a non-zero byte after the first zero block is
  // "unexpected trailing archive data"; fewer than 512 "tar end markers are missing".
  void finish();

  std::uint64_t headers_read() const { return headers_; }

 private:
  void skip_rest_of_entry();

  ByteSource& in_;
  std::uint64_t headers_ = 0;
  std::uint64_t data_left_ = 0;    // of the current entry
  std::size_t padding_left_ = 0;   // after it
  bool ended_by_zero_block_ = false;
  bool ended_ = false;
  bool long_name_pending_ = false;  // next_header() returned a long-name entry not yet read
};

}  // namespace qm::backup
