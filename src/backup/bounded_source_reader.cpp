/*
 * Shortens each read to the room left under a movable ceiling.
 */
#include "backup/bounded_source_reader.h"

#include <algorithm>

#include "core/command_error.h"

namespace qm::backup {

std::size_t BoundedSourceReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (consumed_ >= limit_) throw CommandError::backup_invalid_archive("encrypted backup exceeds limit");
  const std::uint64_t room = limit_ - consumed_;
  // With limit 100 and 90 consumed, a 64-byte buffer is cut to 10 bytes.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room));
  const std::size_t n = inner_.read(out.first(want));
  consumed_ += n;
  return n;
}

}  // namespace qm::backup
