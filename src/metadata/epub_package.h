// The EPUB package document (the OPF file the container names) read into an `EpubPackage`: manifest,
// spine, title, first author and the one cover candidate the document points to. A pure function of the
// document text; it opens no files. Element and attribute names are compared by local name only and
// namespaces are never resolved, so an element counts wherever it stands.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/xml_pull_reader.h"

namespace qm::metadata {

// One `item` element; absent attributes give the defaults below, never an error.
struct ManifestItem {
  std::string id;                                       // "id", else empty
  std::string href;                                     // "href", else empty
  std::string media_type = "application/octet-stream";  // "media-type"
  std::string properties;                               // "properties", else empty
};

// Where the cover is to be found.
struct NoCoverCandidate {
  friend bool operator==(const NoCoverCandidate&, const NoCoverCandidate&) = default;
};
struct ImageCoverCandidate {  // an image entry, as its manifest item gives it
  std::string href;
  std::string media_type;
  friend bool operator==(const ImageCoverCandidate&, const ImageCoverCandidate&) = default;
};
struct PageCoverCandidate {  // an HTML or XHTML page that shows the cover
  std::string href;
  friend bool operator==(const PageCoverCandidate&, const PageCoverCandidate&) = default;
};
using CoverCandidate = std::variant<NoCoverCandidate, ImageCoverCandidate, PageCoverCandidate>;

struct EpubPackage {
  std::vector<ManifestItem> manifest;  // every item in document order, duplicates kept
  std::vector<std::string> spine;      // the idref of every itemref in document order
  std::optional<std::string> title;    // the first captured title, trimmed; absent when empty
  std::optional<std::string> author;   // the first captured creator, trimmed; absent when empty
  CoverCandidate cover;
};

// Fails with the XML reader's error text, or "Unsupported XML entity &name;" for an entity reference
// other than the five predefined ones anywhere in the text; no partial result.
std::expected<EpubPackage, std::string> read_epub_package(std::string_view document);

// The value of the first attribute of a start or empty-element tag whose local name is `wanted`, with
// predefined entities and character references resolved; nothing when there is none. A malformed or
// repeated attribute met before it, or a value that cannot be unescaped, is an error.
std::expected<std::optional<std::string>, std::string> epub_attribute(const xml::Event& tag,
                                                                      std::string_view wanted);

// Several attributes of one tag from a single walk of its list (a tag may carry any number of them):
// `value(i)` answers exactly what `epub_attribute(tag, names[i])` would. The walk stops once every name
// is found or at the first malformed or repeated attribute; the tag's text must outlive the lookup.
class EpubAttributes {
 public:
  EpubAttributes(const xml::Event& tag, std::span<const std::string_view> names);

  std::expected<std::optional<std::string>, std::string> value(std::size_t index) const;

 private:
  xml::FirstAttributes found_;  // the first value of each name met before an error, and that error
};

// An `item` tag as a manifest item; an attribute error fails.
std::expected<ManifestItem, std::string> read_manifest_item(const xml::Event& tag);

// The href of a guide `reference` whose type holds the word "cover" (any ASCII case), when present and
// not empty.
std::expected<std::optional<std::string>, std::string> read_guide_cover_reference(const xml::Event& tag);

// The item's id, else its href, contains "cover" in any ASCII case.
bool mentions_cover(const ManifestItem& item);

}  // namespace qm::metadata
