/*
 * Turns a FictionBook file into title, author and cover in three stages: the bytes are fetched
 * from a plain file or a zip entry, decoded into one UTF-8 string, and fed event by event to
 * `DocumentWalk`. The walk is a small state machine whose flags remember which element is open, so
 * text is routed to the title, a name piece or a binary. An event answer of true ends the loop,
 * and `result()` then assembles what was gathered. An error at any stage drops everything gathered
 * so far.
 */
#include "metadata/fictionbook_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/single_byte_text.h"
#include "core/utf8.h"
#include "core/zip_archive.h"
#include "covers/cover_normalization.h"
#include "covers/image_sniff.h"
#include "metadata/book_file.h"
#include "metadata/metadata_text.h"

namespace qm::metadata {
namespace {

using xml::EventKind;

// The raw values of the first attributes whose local names are `names`, from one walk of the list that
// skips what the XML reader cannot parse (a tag may carry any number of attributes).
std::vector<std::optional<std::string>> fictionbook_attributes(const xml::Event& tag,
                                                               std::span<const std::string_view> names) {
  const xml::FirstAttributes found = xml::first_attributes(tag, names, xml::OnAttributeError::skip);
  std::vector<std::optional<std::string>> values;
  // The result runs parallel to `names`: one slot per name in the same order, empty where the tag
  // has no such attribute, so callers may index it by position.
  values.reserve(names.size());
  for (const std::optional<std::string_view>& raw : found.values)
    values.push_back(raw ? std::optional(utf8_lossy(*raw)) : std::nullopt);
  return values;
}

// One text for three checks: the reported size of a plain file, a plain file that grew while being
// read, and the declared size of a zip entry.
constexpr std::string_view kTooLarge = "FictionBook exceeds the size limit for metadata extraction";

// Reads the file from offset 0 into a buffer one byte larger than its reported size, so that a file that
// grew since its size was checked is noticed and still refused above the limit. The buffer is not
// zero-filled first: at 96 MiB that would cost as much as the read.
std::expected<std::string, std::string> read_plain_file(int fd, std::uint64_t size) {
  // The caller must have checked `size` against the limit. With a reported size of 1000, `want` is
  // 1001; getting 1000 bytes proves the end was reached. Had the file grown to 5000, the passes
  // would ask for 1001, 2002, 4004 and 8008 bytes, and the last would come back short.
  std::string bytes;
  std::size_t got = 0;
  int error = 0;
  std::size_t want = size + 1;
  while (true) {
    // Bytes from earlier passes survive the resize, so each pass reads only from `got` onward. The
    // callback returns `got`, which trims the string to what was really read. It must not throw,
    // so an error is carried out in `error` and examined afterwards.
    bytes.resize_and_overwrite(want, [&](char* out, std::size_t n) {
      std::size_t more = 0;
      const std::error_code ec =
          pread_full(fd, got, std::span(reinterpret_cast<std::uint8_t*>(out) + got, n - got), more);
      got += more;
      if (ec) error = ec.value();
      return got;
    });
    if (error != 0) return std::unexpected(system_error_text(error));
    if (got < want) return bytes;
    if (got > kFictionBookSizeLimit) return std::unexpected(std::string(kTooLarge));
    // The cap of limit + 1 lets a file of exactly the limit end with a short read, while one byte
    // more fills the buffer and is refused by the check above. That also bounds the loop.
    want = std::min<std::uint64_t>(2 * want, kFictionBookSizeLimit + 1);
  }
}

// Takes over the descriptor and picks the first entry in archive order whose name ends in ".fb2"
// in any ASCII case. Entries that cannot be read or have no name are passed over instead of
// failing the archive.
std::expected<std::string, std::string> read_zipped_document(UniqueFd fd) {
  auto archive = ZipArchive::open(std::move(fd));
  if (!archive) return std::unexpected(archive.error());
  std::optional<std::string> chosen;
  for (std::uint64_t i = 0; i < archive->entry_count() && !chosen; ++i) {
    auto entry = archive->entry_at(i);
    if (!entry || entry->name.empty()) continue;
    if (ascii_lower(entry->name).ends_with(".fb2")) chosen = entry->name;
  }
  if (!chosen) return std::unexpected(std::string("Zipped FictionBook holds no .fb2 entry"));
  auto entry = archive->find(*chosen);
  if (!entry) return std::unexpected(entry.error());
  // Checked before the entry is read, so an entry that declares too much is refused without
  // extracting it.
  if (entry->declared_size > kFictionBookSizeLimit) return std::unexpected(std::string(kTooLarge));
  return archive->read_string(*entry);
}

std::expected<std::string, std::string> read_document_bytes(const std::filesystem::path& path) {
  auto opened = open_book_file(path);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  // The first four bytes, not the file name, decide between zip and plain. This read moves the
  // file position, which does no harm to the plain path because that reads by explicit offset from
  // 0. A file shorter than four bytes is plain, and testing `n == 4` first keeps unset bytes of
  // `magic` from being compared.
  unsigned char magic[4];
  ssize_t n;
  do n = ::read(fd.get(), magic, sizeof magic);
  while (n < 0 && errno == EINTR);
  const bool packed = n == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04;
  if (packed) return read_zipped_document(std::move(fd));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kFictionBookSizeLimit) return std::unexpected(std::string(kTooLarge));
  return read_plain_file(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

// UTF-8 with replacement, keeping the buffer when it is already valid (the common case, and the one that
// matters for a document near the size limit).
std::string utf8_lossy_in_place(std::string bytes) {
  if (!first_invalid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

std::string decode_document(std::string bytes) {
  // The window may hold windows-1251 bytes or end inside a character, so it is made valid UTF-8
  // before the search. "utf-8" anywhere in it wins over "windows-1251", and the latter counts only
  // when "encoding=" is present too. Any other declared encoding is read as UTF-8 with replacement
  // characters.
  const std::string window =
      ascii_lower(utf8_lossy(std::string_view(bytes).substr(0, kFictionBookEncodingWindow)));
  if (window.find("encoding=") == std::string::npos || window.find("utf-8") != std::string::npos)
    return utf8_lossy_in_place(std::move(bytes));
  if (window.find("windows-1251") != std::string::npos) return decode_windows_1251(bytes);
  return utf8_lossy_in_place(std::move(bytes));
}

// The bytes of a Base64 text with its white space removed, when they decode and fit the binary limit.
std::optional<std::vector<std::uint8_t>> decode_binary(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      if (!is_unicode_white_space(b)) compact += static_cast<char>(b);
      continue;
    }
    // A non-ASCII character is decoded only to test for white space such as U+00A0;
    // `decode_utf8_at` advances `pos`, and the original bytes are copied when it is kept.
    const std::size_t start = pos;
    if (!is_unicode_white_space(decode_utf8_at(text, pos))) compact.append(text.substr(start, pos - start));
  }
  // The decoded size is known before decoding; an oversized binary is not worth decoding.
  if (compact.size() / 4 * 3 > kFictionBookBinaryLimit + 2) return std::nullopt;
  auto bytes = base64_decode(compact);
  // The estimate above counts padding as data, hence its allowance of 2. A binary of exactly
  // 20,971,520 bytes takes 27,962,028 characters with one "=", which is estimated at 20,971,521
  // and must pass. The exact limit is enforced here.
  if (!bytes || bytes->size() > kFictionBookBinaryLimit) return std::nullopt;
  return bytes;
}

// Holds the state of one pass over one document. Events must arrive in document order, and
// `result()` is called once after the last, since it moves the cover bytes out.
class DocumentWalk {
 public:
  // The walk's answer: nothing more to read (true), or go on (false); an error ends the read.
  std::expected<bool, std::string> on(const xml::Event& e) {
    switch (e.kind) {
      case EventKind::start_tag:
        start_tag(e);
        break;
      case EventKind::end_tag:
        end_tag(xml::local_name(e.name));
        break;
      case EventKind::empty_tag:
        // The first image with an href inside the title information names the cover; later ones
        // are ignored. "#cover.jpg" is stored as "cover.jpg", the form `binary_id_matches` expects
        // of its second argument.
        if (xml::local_name(e.name) == "image" && in_title_info_ && !cover_id_) {
          if (auto href = fictionbook_attribute(e, "href")) {
            const std::size_t hashes = href->find_first_not_of('#');
            cover_id_ = hashes == std::string::npos ? std::string() : href->substr(hashes);
          }
        }
        break;
      case EventKind::text:
        if (text(e.content)) return true;
        break;
      case EventKind::entity_ref:
        // Numeric references that do not resolve fail the read. A named reference other than the
        // predefined ones adds nothing to the captured text and is no error.
        if (e.name.starts_with('#')) {
          auto c = xml::character_reference(e.name);
          if (!c) return std::unexpected(c.error());
          std::string character;
          append_utf8(character, *c);
          append_captured(character);
        } else if (const auto p = xml::predefined_entity(e.name)) {
          append_captured(std::string_view(&*p, 1));
        }
        break;
      case EventKind::end_of_document:
        return true;
      default:
        break;
    }
    // With no cover named, the first usable image is good enough and the walk ends. With a cover
    // named, it goes on past a substitute, which then serves only if the named binary never
    // decodes.
    return !cover_id_ && substitute_.has_value();
  }

  BookMetadata result() {
    // Flushes a name piece still open if the events ended inside a name element.
    set_capture(Capture::none);
    std::string names;
    // The pieces of all authors go into one text: "Ivan", "Petrov", "Anna", "Orlova" become "Ivan
    // Petrov Anna Orlova".
    for (const auto& fragment : fragments_) {
      if (!names.empty()) names += ' ';
      names += fragment;
    }
    BookMetadata metadata{bound_metadata_text(collapse_whitespace(title_)),
                          bound_metadata_text(collapse_whitespace(names)), std::nullopt};
    // The named cover goes before the substitute. The MIME type comes from the bytes and not from
    // "content-type"; if they are not recognised, the book has no cover.
    auto& chosen = cover_ ? cover_ : substitute_;
    if (chosen) {
      if (const auto mime = covers::sniff_image_mime(*chosen))
        metadata.cover = covers::CoverImage{std::move(*chosen), std::string(*mime)};
    }
    return metadata;
  }

 private:
  enum class Capture { none, title, author };

  void start_tag(const xml::Event& e) {
    const std::string_view name = xml::local_name(e.name);
    if (name == "title-info") {
      in_title_info_ = true;
    } else if (name == "author") {
      // Only authors inside the title information count, so an author element elsewhere in the
      // document is not mixed into the book's names.
      if (in_title_info_) in_author_ = true;
    } else if (name == "book-title") {
      if (in_title_info_) set_capture(Capture::title);
    } else if (name == "first-name" || name == "middle-name" || name == "last-name" || name == "nickname") {
      if (in_author_) set_capture(Capture::author);
    } else if (name == "binary") {
      // The order fixes the indexes used below: 0 is the id, 1 the content type.
      static constexpr std::string_view kNames[] = {"id", "content-type"};
      auto values = fictionbook_attributes(e, kNames);
      const std::string id = std::move(values[0]).value_or(std::string());
      const std::string type = std::move(values[1]).value_or(std::string());
      // A binary is opened as the cover or as a substitute, never both. Once a substitute is held
      // no other is opened, while an unusable one leaves the slot free for the next image.
      if (cover_id_ && binary_id_matches(id, *cover_id_)) cover_open_ = true;
      else if (!substitute_ && type.size() >= 6 && type.starts_with("image/")) image_open_ = true;
    }
  }

  void end_tag(std::string_view name) {
    if (name == "title-info") {
      in_title_info_ = false;
    } else if (name == "binary") {
      cover_open_ = image_open_ = false;
    } else {
      if (name == "author") in_author_ = false;
      set_capture(Capture::none);
    }
  }

  // True once the cover binary is decoded: reading stops there.
  bool text(std::string_view content) {
    append_captured(content);
    if (cover_open_) {
      // The cover is accepted as soon as it decodes within the limit; the stricter usability test
      // applies only to substitutes, which nothing in the document vouches for.
      if (auto bytes = decode_binary(content)) {
        cover_ = std::move(bytes);
        return true;
      }
    } else if (image_open_ && !substitute_) {
      auto bytes = decode_binary(content);
      if (bytes && covers::is_usable_cover_image(*bytes)) substitute_ = std::move(bytes);
    }
    return false;
  }

  void append_captured(std::string_view text) {
    if (capture_ == Capture::title) title_.append(text);
    else if (capture_ == Capture::author) name_piece_.append(text);
  }

  // A name element's text, references included, makes one piece, so a reference inside a word keeps the
  // word whole; its white space is collapsed when the capture ends.
  void set_capture(Capture next) {
    // Runs when one name element follows another as well as when capture stops, so each element
    // gives its own piece. A piece of nothing but white space is dropped.
    if (capture_ == Capture::author) {
      if (auto piece = collapse_whitespace(name_piece_)) fragments_.push_back(std::move(*piece));
      name_piece_.clear();
    }
    capture_ = next;
  }

  bool in_title_info_ = false;
  bool in_author_ = false;
  Capture capture_ = Capture::none;
  std::string title_;
  std::string name_piece_;
  std::vector<std::string> fragments_;
  // Set, even to an empty text, once an image with an href is met; unset means the document has
  // named no cover so far.
  std::optional<std::string> cover_id_;
  bool cover_open_ = false;
  bool image_open_ = false;
  // The binary whose id matched `cover_id_`.
  std::optional<std::vector<std::uint8_t>> cover_;
  // The first usable image binary, kept as a fallback.
  std::optional<std::vector<std::uint8_t>> substitute_;
};

}  // namespace

std::optional<std::string> fictionbook_attribute(const xml::Event& tag, std::string_view wanted) {
  // One name in gives exactly one slot out, so `front()` is always valid.
  return std::move(fictionbook_attributes(tag, std::span(&wanted, 1)).front());
}

bool binary_id_matches(std::string_view id, std::string_view cover_id) {
  // Only `id` is stripped here; `cover_id` must come without its leading "#". So "##c1" matches
  // "c1", and an id made of "#" alone counts as empty.
  const std::size_t hashes = id.find_first_not_of('#');
  return (hashes == std::string_view::npos ? std::string_view() : id.substr(hashes)) == cover_id;
}

MetadataResult fictionbook_metadata_from_bytes(std::string bytes) {
  // A named local because the reader works on this text until the loop ends.
  const std::string document = decode_document(std::move(bytes));
  xml::PullReader reader(document);
  DocumentWalk walk;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    auto done = walk.on(*event);
    if (!done) return std::unexpected(done.error());
    if (*done) break;
  }
  return walk.result();
}

MetadataResult read_fictionbook_metadata(const std::filesystem::path& path) {
  auto bytes = read_document_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return fictionbook_metadata_from_bytes(std::move(*bytes));
}

}  // namespace qm::metadata
