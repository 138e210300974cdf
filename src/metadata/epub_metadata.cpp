#include "metadata/epub_metadata.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/percent_encoding.h"
#include "core/utf8.h"
#include "core/xml_pull_reader.h"
#include "covers/cover_normalization.h"
#include "covers/image_sniff.h"
#include "metadata/book_file.h"
#include "metadata/metadata_text.h"

namespace qm::metadata {
namespace {

constexpr std::string_view kContainerPath = "META-INF/container.xml";

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<std::string_view, std::string> strict_utf8(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text = as_text(bytes);
  if (const auto bad = first_invalid_utf8(text)) return std::unexpected(fmt::format("invalid utf-8 sequence from index {}", *bad));
  return text;
}

std::optional<covers::CoverImage> image_with_type(std::vector<std::uint8_t> bytes, std::optional<std::string> type) {
  if (const auto sniffed = covers::sniff_image_mime(bytes)) type = std::string(*sniffed);
  if (!type) return std::nullopt;
  return covers::CoverImage{std::move(bytes), std::move(*type)};
}

// The image a page shows, as an entry path resolved against the page's own path. Read failures and a page
// without an image are misses (nothing); a resolution failure is an error.
std::expected<std::optional<std::string>, std::string> page_image_path(const ZipArchive& archive,
                                                                       const std::string& page_path) {
  auto page = read_epub_entry(archive, page_path, kEpubDocumentLimit);
  if (!page) return std::optional<std::string>();
  const auto ref = find_page_image_ref(utf8_lossy(as_text(*page)));
  if (!ref) return std::optional<std::string>();
  auto image = resolve_epub_href(page_path, *ref);
  if (!image) return std::unexpected(image.error());
  return std::optional<std::string>(std::move(*image));
}

// The cover the package names. Only the two path errors fail; every other miss is nothing.
std::expected<std::optional<covers::CoverImage>, std::string> primary_cover(const ZipArchive& archive,
                                                                            std::string_view package_path,
                                                                            const CoverCandidate& candidate) {
  using Result = std::expected<std::optional<covers::CoverImage>, std::string>;
  if (const auto* image = std::get_if<ImageCoverCandidate>(&candidate)) {
    auto path = resolve_epub_href(package_path, image->href);
    if (!path) return std::unexpected(path.error());
    auto bytes = read_epub_entry(archive, *path, kEpubImageLimit);
    if (!bytes) return Result();
    return image_with_type(std::move(*bytes), image->media_type);
  }
  if (const auto* page = std::get_if<PageCoverCandidate>(&candidate)) {
    auto page_path = resolve_epub_href(package_path, page->href);
    if (!page_path) return std::unexpected(page_path.error());
    auto image_path = page_image_path(archive, *page_path);
    if (!image_path) return std::unexpected(image_path.error());
    if (!*image_path) return Result();
    auto bytes = read_epub_entry(archive, **image_path, kEpubImageLimit);
    if (!bytes) return Result();
    return image_with_type(std::move(*bytes), std::nullopt);
  }
  return Result();
}

// The first manifest item of each id, as a walk of the manifest in document order finds it. Sorted once
// and searched by halving, so every lookup costs the same whatever the ids are (a hash table could be
// made slow by ids chosen to collide).
class FirstItemById {
 public:
  explicit FirstItemById(const std::vector<ManifestItem>& manifest) {
    items_.reserve(manifest.size());
    for (const auto& item : manifest) items_.push_back(&item);
    // Stable: of the items that share an id, the first in the manifest stays first.
    std::ranges::stable_sort(items_, std::less<>(), &ManifestItem::id);
  }

  const ManifestItem* find(std::string_view id) const {
    const auto at = std::ranges::lower_bound(items_, id, std::less<>(),
                                             [](const ManifestItem* item) -> std::string_view { return item->id; });
    return at != items_.end() && (*at)->id == id ? *at : nullptr;
  }

 private:
  std::vector<const ManifestItem*> items_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_epub_entry(const ZipArchive& archive, std::string_view name,
                                                                      std::uint64_t limit) {
  auto entry = archive.find(name);
  if (!entry) return std::unexpected(fmt::format("EPUB entry {} is missing: {}", name, entry.error()));
  if (entry->declared_size > limit)
    return std::unexpected(fmt::format("EPUB entry {} exceeds the {}-byte safety limit", name, limit));
  return archive.read_bytes(*entry);
}

std::expected<std::string, std::string> resolve_epub_href(std::string_view base, std::string_view href) {
  href = href.substr(0, href.find_first_of("?#"));
  std::string decoded = utf8_lossy(percent_decode(href));
  for (char& c : decoded)
    if (c == '\\') c = '/';
  if (decoded.starts_with('/')) return std::unexpected(std::string("Absolute EPUB manifest paths are not supported"));

  auto for_each_segment = [](std::string_view path, auto&& visit) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      visit(path.substr(start, slash - start));
      start = slash + 1;
    }
  };
  std::vector<std::string_view> base_segments;
  for_each_segment(base, [&](std::string_view segment) {
    if (!segment.empty()) base_segments.push_back(segment);
  });
  if (!base_segments.empty()) base_segments.pop_back();  // the base document's own file name
  // The joined path is what is normalised, the base document's folder as much as the href: a base of
  // "a/../OPS/content.opf" resolves beside "OPS/", and one of "../content.opf" escapes the archive.

  std::vector<std::string_view> stack;
  bool escapes = false;
  const auto visit = [&](std::string_view segment) {
    if (escapes || segment.empty() || segment == ".") return;
    if (segment == "..") {
      if (stack.empty()) escapes = true;
      else stack.pop_back();
      return;
    }
    stack.push_back(segment);
  };
  for (const std::string_view segment : base_segments) visit(segment);
  for_each_segment(decoded, visit);
  if (escapes) return std::unexpected(std::string("EPUB manifest path escapes the archive root"));

  std::string out;
  for (const auto segment : stack) {
    if (!out.empty()) out += '/';
    out.append(segment);
  }
  return out;
}

std::optional<std::string> find_page_image_ref(std::string_view page) {
  xml::PullReader reader(page);
  while (true) {
    auto event = reader.next();
    if (!event || event->kind == xml::EventKind::end_of_document) return std::nullopt;
    if (!event->is_start_or_empty()) continue;
    const std::string_view name = xml::local_name(event->name);
    const std::string_view wanted = name == "img" ? "src" : name == "image" ? "href" : "";
    if (wanted.empty()) continue;
    auto value = epub_attribute(*event, wanted);
    if (value && *value && !(*value)->empty()) return std::move(**value);
  }
}

std::optional<covers::CoverImage> try_cover_candidate(std::set<std::string>& tried, const ZipArchive& archive,
                                                      const std::string& path) {
  if (!tried.insert(path).second) return std::nullopt;
  auto bytes = read_epub_entry(archive, path, kEpubImageLimit);
  if (!bytes || !covers::is_usable_cover_image(*bytes)) return std::nullopt;
  return image_with_type(std::move(*bytes), std::string("image/jpeg"));
}

std::optional<covers::CoverImage> find_fallback_epub_cover(const ZipArchive& archive, std::string_view package_path,
                                                           const EpubPackage& package) {
  std::set<std::string> tried;
  int pages_left = kEpubPageBudget;
  // A ref that names no page spends none of the budget, so the spine may be walked whole: each ref is
  // looked up, not searched for.
  const FirstItemById items(package.manifest);
  for (const auto& idref : package.spine) {
    if (pages_left == 0) break;
    const ManifestItem* item = items.find(idref);
    if (!item || (item->media_type != "text/html" && item->media_type != "application/xhtml+xml")) continue;
    --pages_left;
    auto page_path = resolve_epub_href(package_path, item->href);
    if (!page_path) continue;
    auto image_path = page_image_path(archive, *page_path);
    if (!image_path || !*image_path) continue;
    if (auto cover = try_cover_candidate(tried, archive, **image_path)) return cover;
  }
  int images_left = kEpubImageBudget;
  for (const auto& item : package.manifest) {
    if (images_left == 0) break;
    if (item.media_type.size() < 6 || !item.media_type.starts_with("image/")) continue;
    --images_left;
    auto path = resolve_epub_href(package_path, item.href);
    if (!path) continue;
    if (auto cover = try_cover_candidate(tried, archive, *path)) return cover;
  }
  return std::nullopt;
}

MetadataResult read_epub_metadata(const std::filesystem::path& path) {
  auto fd = open_book_file(path, "Failed to open EPUB ");
  if (!fd) return std::unexpected(fd.error());
  auto archive = ZipArchive::open(std::move(*fd));
  if (!archive) return std::unexpected(archive.error());

  auto container_bytes = read_epub_entry(*archive, kContainerPath, kEpubDocumentLimit);
  if (!container_bytes) return std::unexpected(container_bytes.error());
  auto container = strict_utf8(*container_bytes);
  if (!container) return std::unexpected(container.error());
  std::optional<std::string> package_path;
  xml::PullReader reader(*container);
  while (!package_path) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (event->kind == xml::EventKind::end_of_document)
      return std::unexpected(std::string("EPUB container has no package document"));
    if (!event->is_start_or_empty() || xml::local_name(event->name) != "rootfile") continue;
    auto full_path = epub_attribute(*event, "full-path");
    if (!full_path) return std::unexpected(full_path.error());
    package_path = std::move(*full_path);
  }

  auto package_bytes = read_epub_entry(*archive, *package_path, kEpubDocumentLimit);
  if (!package_bytes) return std::unexpected(package_bytes.error());
  // The package's texts are the book's own, in whatever bytes its maker wrote: each ill-formed sequence
  // reads as U+FFFD, so a title in another encoding keeps its place. The container only names a path and
  // stays strict.
  const std::string package_text = utf8_lossy(as_text(*package_bytes));
  auto package = read_epub_package(package_text);
  if (!package) return std::unexpected(package.error());

  auto cover = primary_cover(*archive, *package_path, package->cover);
  if (!cover) return std::unexpected(cover.error());
  if (!*cover) *cover = find_fallback_epub_cover(*archive, *package_path, *package);
  return BookMetadata{bound_metadata_text(std::move(package->title)), bound_metadata_text(std::move(package->author)),
                      std::move(*cover)};
}

}  // namespace qm::metadata
