/*
 * Turns the XML of a package document into title, author, manifest, spine and one cover candidate
 * in a single forward pass. Tags fill the manifest, the spine and the cover hints; text is kept
 * only while a title or creator is open. The cover is chosen after the pass, because a hint may
 * name a manifest item that had not been read when the hint was met. An XML error or an unknown
 * entity ends the pass with an error and no partial package.
 */
#include "metadata/epub_package.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"

namespace qm::metadata {
namespace {

using xml::EventKind;

// Only `text` is lower-cased, so the needle must already be in lower case.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  return ascii_lower(text).find(lower_needle) != std::string::npos;
}

// True when one of the pieces of `text` between runs of Unicode White_Space satisfies `pred`.
template <class Pred>
bool any_word(std::string_view text, Pred pred) {
  std::size_t pos = 0, word_start = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // Decoding moves `pos` past the character while `at` stays on its start, so a word ends at
    // `at` and the next begins at `pos`. "svg cover-image" gives "svg" at 0 to 3, then
    // "cover-image" from 4; a second space in a row gives no word, as `at` equals `word_start`.
    if (is_unicode_white_space(decode_utf8_at(text, pos))) {
      if (at > word_start && pred(text.substr(word_start, at - word_start))) return true;
      word_start = pos;
    }
  }
  // The last word has no white space behind it to trigger the test in the loop.
  return text.size() > word_start && pred(text.substr(word_start));
}

bool is_image_type(std::string_view media_type) { return media_type.size() >= 6 && media_type.starts_with("image/"); }

bool is_page_type(std::string_view media_type) {
  return media_type == "text/html" || media_type == "application/xhtml+xml";
}

std::optional<std::string> trimmed_or_absent(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The order of the steps is the ranking: a declared cover image, the image the meta names, an
// image that mentions "cover", and only then pages. If the meta names "cover.xhtml" and the
// manifest also holds the image "cover.jpg", the image wins.
CoverCandidate choose_cover(const std::vector<ManifestItem>& manifest, const std::optional<std::string>& cover_id,
                            const std::optional<std::string>& guide_href) {
  for (const auto& item : manifest)
    if (any_word(item.properties, [](std::string_view w) { return w == "cover-image"; }))
      return ImageCoverCandidate{item.href, item.media_type};

  const ManifestItem* meta_item = nullptr;
  if (cover_id) {
    for (const auto& item : manifest)
      if (item.id == *cover_id) {
        meta_item = &item;
        break;
      }
    // The meta's content is tried as an href only when no item has it as id.
    if (!meta_item)
      for (const auto& item : manifest)
        if (item.href == *cover_id) {
          meta_item = &item;
          break;
        }
  }
  if (meta_item && is_image_type(meta_item->media_type))
    return ImageCoverCandidate{meta_item->href, meta_item->media_type};
  for (const auto& item : manifest)
    if (is_image_type(item.media_type) && mentions_cover(item)) return ImageCoverCandidate{item.href, item.media_type};
  if (meta_item && is_page_type(meta_item->media_type)) return PageCoverCandidate{meta_item->href};
  if (guide_href) return PageCoverCandidate{*guide_href};
  for (const auto& item : manifest)
    if (is_page_type(item.media_type) && mentions_cover(item)) return PageCoverCandidate{item.href};
  return NoCoverCandidate{};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> epub_attribute(const xml::Event& tag,
                                                                      std::string_view wanted) {
  return EpubAttributes(tag, std::span(&wanted, 1)).value(0);
}

EpubAttributes::EpubAttributes(const xml::Event& tag, std::span<const std::string_view> names)
    : found_(xml::first_attributes(tag, names, xml::OnAttributeError::stop)) {}

// `index` is the name's position in the list given to the constructor. An absent attribute is an
// empty optional, not an error.
std::expected<std::optional<std::string>, std::string> EpubAttributes::value(std::size_t index) const {
  // A name met before the walk's first error is read as epub_attribute reads it; one not met by then
  // would have run that lookup into the error.
  if (const std::optional<std::string_view>& raw = found_.values[index]) {
    auto value = xml::unescape(*raw);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  if (found_.error) return std::unexpected(*found_.error);
  return std::optional<std::string>();
}

std::expected<ManifestItem, std::string> read_manifest_item(const xml::Event& tag) {
  ManifestItem item;
  static constexpr std::string_view kNames[] = {"id", "href", "media-type", "properties"};
  // Must stay in the order of `kNames`, since both are indexed by `i`. An absent attribute leaves
  // its field an empty string.
  std::string* const fields[] = {&item.id, &item.href, &item.media_type, &item.properties};
  const EpubAttributes attributes(tag, kNames);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    auto value = attributes.value(i);
    if (!value) return std::unexpected(value.error());
    if (*value) *fields[i] = std::move(**value);
  }
  return item;
}

std::expected<std::optional<std::string>, std::string> read_guide_cover_reference(const xml::Event& tag) {
  static constexpr std::string_view kNames[] = {"type", "href"};
  const EpubAttributes attributes(tag, kNames);
  auto type = attributes.value(0);
  if (!type) return std::unexpected(type.error());
  const bool names_cover = any_word(type->value_or(std::string()),
                                    [](std::string_view w) { return ascii_lower(w) == "cover"; });
  // Returns before the href is looked at, so a bad href on a reference of another type does not
  // fail the package.
  if (!names_cover) return std::optional<std::string>();
  auto href = attributes.value(1);
  if (!href) return std::unexpected(href.error());
  // An empty href counts as none, which leaves the place free for a later cover reference.
  if (*href && href->value().empty()) return std::optional<std::string>();
  return std::move(*href);
}

// A plain substring test: "bookcover1" counts as much as "cover".
bool mentions_cover(const ManifestItem& item) {
  return contains_ignoring_ascii_case(item.id, "cover") || contains_ignoring_ascii_case(item.href, "cover");
}

std::expected<EpubPackage, std::string> read_epub_package(std::string_view document) {
  enum class Capture { none, title, author };
  EpubPackage package;
  std::string title, author;
  Capture capture = Capture::none;
  std::optional<std::string> cover_id, guide_href;
  // The text being gathered, or null outside a title or creator, where text is dropped.
  auto captured = [&]() -> std::string* {
    return capture == Capture::title ? &title : capture == Capture::author ? &author : nullptr;
  };

  xml::PullReader reader(document);
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    const xml::Event& e = *event;
    if (e.kind == EventKind::end_of_document) break;
    switch (e.kind) {
      case EventKind::start_tag:
      case EventKind::empty_tag: {
        // Elements are matched by local name wherever they stand, so "dc:title" is read as
        // "title".
        const std::string_view name = xml::local_name(e.name);
        if (name == "item") {
          auto item = read_manifest_item(e);
          if (!item) return std::unexpected(item.error());
          package.manifest.push_back(std::move(*item));
        } else if (name == "itemref") {
          auto idref = epub_attribute(e, "idref");
          if (!idref) return std::unexpected(idref.error());
          // Keeps document order, which the fallback cover search follows.
          if (*idref) package.spine.push_back(std::move(**idref));
        } else if (name == "meta") {
          static constexpr std::string_view kMetaNames[] = {"name", "content"};
          const EpubAttributes attributes(e, kMetaNames);
          auto meta_name = attributes.value(0);
          if (!meta_name) return std::unexpected(meta_name.error());
          if (*meta_name == "cover") {
            auto content = attributes.value(1);
            if (!content) return std::unexpected(content.error());
            // The last cover meta counts, even one without content, which clears the id; of the
            // guide references the first counts.
            cover_id = std::move(*content);
          }
        } else if (name == "reference") {
          auto href = read_guide_cover_reference(e);
          if (!href) return std::unexpected(href.error());
          if (*href && !guide_href) guide_href = std::move(*href);
        } else if (e.kind == EventKind::start_tag && name == "title") {
          // Capture starts only on a start tag, as an empty tag has no end tag to stop it. Once
          // some text is gathered, later titles are ignored.
          if (title.empty()) capture = Capture::title;
        } else if (e.kind == EventKind::start_tag && name == "creator") {
          if (author.empty()) capture = Capture::author;
        }
        break;
      }
      case EventKind::end_tag: {
        const std::string_view name = xml::local_name(e.name);
        // Other end tags leave the capture on, so text inside and after an element nested in a
        // title is still gathered.
        if (name == "title" || name == "creator") capture = Capture::none;
        break;
      }
      case EventKind::text:
      case EventKind::cdata:
        if (auto* target = captured()) target->append(e.content);
        break;
      // References arrive apart from the text around them: "A&amp;B" comes as "A", the entity and
      // "B", and is joined to "A&B". They are resolved outside a capture too, so an unknown entity
      // anywhere in the document's text fails the package.
      case EventKind::entity_ref: {
        std::string character;
        if (e.name.starts_with('#')) {
          auto c = xml::character_reference(e.name);
          if (!c) return std::unexpected(c.error());
          append_utf8(character, *c);
        } else if (auto p = xml::predefined_entity(e.name)) {
          character = *p;
        } else {
          return std::unexpected(fmt::format("Unsupported XML entity &{};", e.name));
        }
        if (auto* target = captured()) target->append(character);
        break;
      }
      default:
        break;
    }
  }
  package.title = trimmed_or_absent(title);
  package.author = trimmed_or_absent(author);
  package.cover = choose_cover(package.manifest, cover_id, guide_href);
  return package;
}

}  // namespace qm::metadata
