// The read encodings of the file-system plugin: a file read answers the bytes read followed by their
// count as 8 bytes of unsigned big-endian integer (count 0: the end of the file), and a line reader
// answers one line's bytes followed by the marker byte 0, or the single marker byte 1 when the file has no
// further line. FileHandle and LineReader are the resources those reads come from.
//
// The encoders are pure functions. A FileHandle or LineReader is used by one call at a time (its own lock
// serialises reads); each owns its descriptor or stream and closes it with the resource.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/unique_fd.h"
#include "shell/invoke.h"
#include "shell/resource_table.h"

namespace qm::shell {

// `bytes` followed by bytes.size() as 8 bytes big-endian.
Bytes encode_file_read(Bytes bytes);
// A line and marker 0; nothing: the single marker 1.
Bytes encode_text_line(std::optional<Bytes> line);

// An open file that reads answer from. Throws CommandError (map_io_error / map_errno) on failure.
class FileHandle final : public Resource {
 public:
  explicit FileHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  static std::shared_ptr<FileHandle> open_read(const std::filesystem::path& path);

  // Reads up to `len` bytes from the current position; the answer of "read" (encode_file_read).
  Bytes read(std::size_t len);

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

// Reads a text file line by line: a line ends at "\n" (a "\r" before it is dropped); the last line needs
// no "\n", and a file that ends with "\n" has no empty line after it.
class LineReader final : public Resource {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  static std::shared_ptr<LineReader> open(const std::filesystem::path& path);

  // The next line, nothing at the end; the answer of "read_text_file_lines_next" (encode_text_line).
  std::optional<Bytes> next();

 private:
  std::mutex mu_;
  UniqueFd fd_;
  Bytes pending_;        // read from the file; the bytes from pending_pos_ on are not handed out yet
  std::size_t pending_pos_ = 0;
  bool eof_ = false;
};

}  // namespace qm::shell
