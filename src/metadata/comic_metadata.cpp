/*
 * Picks the cover of a zip of page images by collecting the image entry names, sorting them and
 * reading the first one's bytes. Names alone decide which entry is read; the cover's type is then
 * taken from the bytes. Failing to open, find or read is an error, while finding no usable image
 * is an answer with empty fields.
 */
#include "metadata/comic_metadata.h"

#include <algorithm>
#include <array>

#include "core/ascii.h"
#include "covers/image_sniff.h"
#include "metadata/book_file.h"
#include "metadata/natural_name_order.h"

namespace qm::metadata {

bool is_comic_image_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSuffixes = {".jpg", ".jpeg", ".png", ".gif", ".bmp",
                                                                 ".webp", ".svg", ".jxl", ".avif"};
  if (name.size() < 4) return false;
  const std::string lower = ascii_lower(name);
  return std::ranges::any_of(kSuffixes, [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

std::optional<std::string> next_comic_image_name(const ZipArchive& archive, std::uint64_t& position) {
  while (position < archive.entry_count()) {
    // Moves on before the entry is tested, so the next call resumes behind the name returned here,
    // and an entry that cannot be opened is skipped once instead of ending the walk.
    auto entry = archive.entry_at(position++);
    if (entry && !entry->name.empty() && is_comic_image_name(entry->name)) return std::move(entry->name);
  }
  return std::nullopt;
}

std::optional<covers::CoverImage> cover_from_image_bytes(std::vector<std::uint8_t> bytes) {
  const auto mime = covers::sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  return covers::CoverImage{std::move(bytes), std::string(*mime)};
}

MetadataResult read_comic_metadata(const std::filesystem::path& path) {
  auto fd = open_book_file(path);
  if (!fd) return std::unexpected(fd.error());
  auto archive = ZipArchive::open(std::move(*fd));
  if (!archive) return std::unexpected(archive.error());

  std::vector<std::string> names;
  std::uint64_t position = 0;
  while (auto name = next_comic_image_name(*archive, position)) names.push_back(std::move(*name));
  if (names.empty()) return BookMetadata{};
  std::ranges::stable_sort(names, [](const std::string& a, const std::string& b) { return natural_name_order(a, b) < 0; });

  auto entry = archive->find(names.front());
  if (!entry) return std::unexpected(entry.error());
  // An oversized first image costs the book its cover, not its import, and no later page is tried.
  if (entry->declared_size > kComicCoverLimit) return BookMetadata{};
  auto bytes = archive->read_bytes(*entry);
  if (!bytes) return std::unexpected(bytes.error());
  return BookMetadata{std::nullopt, std::nullopt, cover_from_image_bytes(std::move(*bytes))};
}

}  // namespace qm::metadata
