// The EPUB metadata reader: opens the book as a zip archive, follows "META-INF/container.xml" to the
// package document, reads title and author from it and loads the cover, first the candidate the package
// names, then by a bounded search through the first spine pages and the manifest's images. Two guards
// hold for every access: entries are read only through `read_epub_entry`, which refuses an entry larger
// than its limit before reading any of it, and every href becomes an entry path only through
// `resolve_epub_href`, which refuses absolute paths and paths that climb out of the archive.
// Plain blocking functions that keep nothing after they return.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip_archive.h"
#include "metadata/book_metadata.h"
#include "metadata/epub_package.h"

namespace qm::metadata {

inline constexpr std::uint64_t kEpubDocumentLimit = 2'097'152;  // container, package document, pages
inline constexpr std::uint64_t kEpubImageLimit = 20'971'520;    // every image read as a cover
inline constexpr int kEpubPageBudget = 8;    // spine pages the fallback search examines
inline constexpr int kEpubImageBudget = 12;  // manifest images the fallback search tries

// The reader for the format word "epub".
MetadataResult read_epub_metadata(const std::filesystem::path& path);

// The bytes of the entry named exactly `name`, refused without reading when its declared size exceeds
// `limit`: "EPUB entry <name> is missing: …", "EPUB entry <name> exceeds the <limit>-byte safety limit",
// or the read's own error text.
std::expected<std::vector<std::uint8_t>, std::string> read_epub_entry(const ZipArchive& archive, std::string_view name,
                                                                      std::uint64_t limit);

// The entry path of `href` as written in the document at `base`: query and fragment cut, percent escapes
// decoded, backslashes read as "/", "." and ".." applied to the base document's folder joined with it. Fails with "Absolute EPUB manifest paths are not
// supported" or "EPUB manifest path escapes the archive root".
std::expected<std::string, std::string> resolve_epub_href(std::string_view base, std::string_view href);

// The first non-empty `img` "src" or `image` "href" of an HTML or XHTML page; nothing when the page has
// none before its end or before an XML error.
std::optional<std::string> find_page_image_ref(std::string_view page);

// The cover found by the bounded search through spine pages and manifest images; never fails.
std::optional<covers::CoverImage> find_fallback_epub_cover(const ZipArchive& archive, std::string_view package_path,
                                                           const EpubPackage& package);

// The image at `path` when it was not tried before in this search, reads within the image limit and is
// fit to be a cover; never fails.
std::optional<covers::CoverImage> try_cover_candidate(std::set<std::string>& tried, const ZipArchive& archive,
                                                      const std::string& path);

}  // namespace qm::metadata
