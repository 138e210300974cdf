/*
 * Splits XML text into a stream of events whose names and texts are views into the document, so it
 * has to outlive them. Each call of PullReader::next() looks at one character to choose text, a
 * reference or markup, moves the position past what it read, and keeps a stack of open element
 * names to match end tags. Tags carry their attribute list unparsed; AttributeReader takes it
 * apart on demand, also as views. References are never resolved along the way: a caller passes
 * attribute values to unescape(), and the names of reference events to predefined_entity() or
 * character_reference().
 */
#include "core/xml_pull_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/utf8.h"

namespace qm::xml {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a name in a tag: white space and the markup delimiters.
bool ends_name(char c) { return is_xml_space(c) || c == '/' || c == '>' || c == '='; }

// Checks only that the name is not empty and holds no delimiter, not which characters XML allows
// in names.
bool is_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::none_of(name, [](char c) {
    return is_xml_space(c) || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '=' || c == '/';
  });
}

// Characters that may stand in an entity name; anything else ends the reference as malformed.
bool is_reference_char(char c) {
  return !(is_xml_space(c) || c == '<' || c == '>' || c == '&' || c == ';' || c == '"' || c == '\'');
}

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Cuts at the first colon, so "w:p" gives "p". The prefix is dropped, not resolved to a namespace.
std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Stores the message in error_, which makes the failure final: next() returns the same error from
// then on.
std::expected<Event, std::string> PullReader::fail(std::size_t at, std::string_view what) {
  // Line and column are counted only here, so the reader pays nothing for them on the way.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < doc_.size(); ++i) {
    if (doc_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(doc_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  error_ = fmt::format("XML error at line {}, column {}: {}", line, column, what);
  return std::unexpected(*error_);
}

std::expected<Event, std::string> PullReader::next() {
  if (error_) return std::unexpected(*error_);
  // A default Event stands for the end of the document; the position stays put, so further calls
  // return it again.
  if (pos_ >= doc_.size()) return Event{};
  const char c = doc_[pos_];
  if (c == '<') return markup();
  if (c == '&') return entity_ref();
  // Text runs to the next "<" or "&"; two memchr scans keep long runs (embedded Base64) cheap.
  const char* begin = doc_.data() + pos_;
  const std::size_t left = doc_.size() - pos_;
  const void* lt = std::memchr(begin, '<', left);
  const std::size_t span = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - begin) : left;
  // Searches only up to the "<" already found. In "ab&c<d" the first scan gives 4 and this one 2,
  // so the event is "ab" and the next call starts at "&". The length is at least 1, because the
  // first character is neither delimiter.
  const void* amp = std::memchr(begin, '&', span);
  const std::size_t len = amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - begin) : span;
  pos_ += len;
  return Event{EventKind::text, {}, std::string_view(begin, len)};
}

// The event holds the bare name: "&amp;" gives "amp" and "&#65;" gives "#65".
std::expected<Event, std::string> PullReader::entity_ref() {
  const std::size_t start = pos_;
  std::size_t i = start + 1;
  while (i < doc_.size() && is_reference_char(doc_[i])) ++i;
  // The last condition refuses "&;", which has no name.
  if (i >= doc_.size() || doc_[i] != ';' || i == start + 1)
    return fail(start, "\"&\" is not followed by a reference name and \";\"");
  pos_ = i + 1;
  return Event{EventKind::entity_ref, doc_.substr(start + 1, i - start - 1), {}};
}

std::expected<Event, std::string> PullReader::markup() {
  const std::size_t start = pos_;
  const std::string_view rest = doc_.substr(start);
  // Returns an offset into the whole document, not into `rest`. `from` skips the opening
  // delimiter, so that "<!-->" is not closed by its own dashes.
  auto closed_by = [&](std::size_t from, std::string_view close) -> std::size_t {
    return doc_.find(close, start + from);
  };

  if (rest.starts_with("<?")) {
    const std::size_t end = closed_by(2, "?>");
    if (end == std::string_view::npos) return fail(start, "processing instruction is not closed");
    const std::string_view body = doc_.substr(start + 2, end - start - 2);
    // Without white space the target is the whole body, and the substr below starts at its end and
    // yields an empty text.
    const auto target_end = static_cast<std::size_t>(std::ranges::find_if(body, is_xml_space) - body.begin());
    const std::string_view target = body.substr(0, target_end);
    if (target.empty()) return fail(start, "processing instruction has no target");
    pos_ = end + 2;
    // For <?xml version="1.0"?> the event is a declaration named "xml" with the text
    // version="1.0". The comparison is case-sensitive.
    const auto kind = target == "xml" ? EventKind::declaration : EventKind::processing_instruction;
    return Event{kind, target, trim_xml_space(body.substr(target_end))};
  }
  if (rest.starts_with("<!--")) {
    const std::size_t end = closed_by(4, "-->");
    if (end == std::string_view::npos) return fail(start, "comment is not closed");
    pos_ = end + 3;
    return Event{EventKind::comment, {}, doc_.substr(start + 4, end - start - 4)};
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = closed_by(9, "]]>");
    if (end == std::string_view::npos) return fail(start, "CDATA section is not closed");
    pos_ = end + 3;
    return Event{EventKind::cdata, {}, doc_.substr(start + 9, end - start - 9)};
  }
  // Has to come after the comment and CDATA branches, whose openers begin with the same two
  // characters.
  if (rest.starts_with("<!")) {
    if (ascii_lower(rest.substr(2, 7)) != "doctype")
      return fail(start, "unknown markup declaration after \"<!\"");
    // The internal subset may hold ">" inside brackets and quoted literals.
    int depth = 0;
    // The quote character that opened the current literal, or 0 outside one. The other kind of
    // quote does not end it.
    char quote = 0;
    for (std::size_t i = start + 9; i < doc_.size(); ++i) {
      const char ch = doc_[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++depth;
      } else if (ch == ']') {
        // An unmatched "]" is ignored, so the depth never goes below zero and the closing ">" can
        // still be found.
        if (depth > 0) --depth;
      } else if (ch == '>' && depth == 0) {
        pos_ = i + 1;
        // The nine characters skipped are "<!DOCTYPE". The text includes any internal subset,
        // whose entity declarations are not interpreted.
        return Event{EventKind::doctype, {}, trim_xml_space(doc_.substr(start + 9, i - start - 9))};
      }
    }
    return fail(start, "document type declaration is not closed");
  }
  if (rest.starts_with("</")) {
    const std::size_t end = closed_by(2, ">");
    if (end == std::string_view::npos) return fail(start, "end tag is not closed");
    // Only trailing white space is dropped: "</a >" is accepted, while "</ a>" fails the name
    // check.
    std::string_view name = doc_.substr(start + 2, end - start - 2);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    if (!is_name(name)) return fail(start, "malformed end tag");
    if (open_.empty()) return fail(start, fmt::format("end tag </{}> has no start tag", name));
    // Names are compared with their prefixes, so </b:x> does not close <a:x>.
    if (open_.back() != name)
      return fail(start, fmt::format("end tag </{}> does not match the start tag <{}>", name, open_.back()));
    open_.pop_back();
    pos_ = end + 1;
    return Event{EventKind::end_tag, name, {}};
  }

  // A start or empty-element tag: it ends at the first ">" outside a quoted attribute value.
  char quote = 0;
  // In <a t="x>y"> the first ">" is inside quotes, so the tag ends at the second.
  std::size_t end = std::string_view::npos;
  for (std::size_t i = start + 1; i < doc_.size(); ++i) {
    const char ch = doc_[i];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      end = i;
      break;
    } else if (ch == '<') {
      // Stopping here reports "<a <b>" at the unclosed tag instead of swallowing the next one.
      return fail(start, "start tag is not closed before the next \"<\"");
    }
  }
  if (end == std::string_view::npos) return fail(start, "start tag is not closed");
  std::string_view inner = doc_.substr(start + 1, end - start - 1);
  // A slash counts only as the last character before ">". In <a t="/"> that character is the
  // quote, so this is a start tag.
  const bool empty = !inner.empty() && inner.back() == '/';
  if (empty) inner.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < inner.size() && !ends_name(inner[name_end])) ++name_end;
  const std::string_view name = inner.substr(0, name_end);
  if (!is_name(name)) return fail(start, "malformed start tag: no element name");
  // The name may also have stopped at "=" or "/", so "<a=b>" and "<a/b>" are refused here.
  if (name_end < inner.size() && !is_xml_space(inner[name_end]))
    return fail(start, fmt::format("malformed start tag <{}>", name));
  pos_ = end + 1;
  // An empty-element tag has no end tag to match, so it must not go on the stack.
  if (!empty) open_.push_back(name);
  // The attribute list is passed on unchecked; its errors come from AttributeReader and do not
  // stop this reader.
  return Event{empty ? EventKind::empty_tag : EventKind::start_tag, name, inner.substr(name_end)};
}

// An empty optional means the list is finished, while an error is a value inside the optional.
// Every error leaves the position further on, so a caller may keep calling after one and still
// reach the end.
std::optional<std::expected<Attribute, std::string>> AttributeReader::next() {
  auto skip_space = [&] {
    while (pos_ < list_.size() && is_xml_space(list_[pos_])) ++pos_;
  };
  auto skip_token = [&] {
    while (pos_ < list_.size() && !is_xml_space(list_[pos_])) ++pos_;
  };
  skip_space();
  if (pos_ >= list_.size()) return std::nullopt;
  using Result = std::expected<Attribute, std::string>;
  const std::size_t name_start = pos_;
  while (pos_ < list_.size() && !is_xml_space(list_[pos_]) && list_[pos_] != '=') ++pos_;
  const std::string_view name = list_.substr(name_start, pos_ - name_start);
  if (!is_name(name)) {
    // Moves past at least one character even when the name is empty, as with a leading "=".
    skip_token();
    return Result(std::unexpect, fmt::format("malformed attribute list: bad attribute name near \"{}\"",
                                             list_.substr(name_start, pos_ - name_start)));
  }
  skip_space();
  if (pos_ >= list_.size() || list_[pos_] != '=')
    return Result(std::unexpect, fmt::format("malformed attribute list: attribute \"{}\" has no value", name));
  ++pos_;
  skip_space();
  if (pos_ >= list_.size() || (list_[pos_] != '"' && list_[pos_] != '\'')) {
    skip_token();
    return Result(std::unexpect,
                  fmt::format("malformed attribute list: the value of attribute \"{}\" is not quoted", name));
  }
  const char quote = list_[pos_];
  const std::size_t close = list_.find(quote, pos_ + 1);
  if (close == std::string_view::npos) {
    // Without a closing quote there is no point to resume from, so the rest of the list is given
    // up and the next call reports the end.
    pos_ = list_.size();
    return Result(std::unexpect,
                  fmt::format("malformed attribute list: the value of attribute \"{}\" is not closed", name));
  }
  // The value stays raw, with its references undecoded.
  const std::string_view value = list_.substr(pos_ + 1, close - pos_ - 1);
  // Moves on before the duplicate check, so a repeated attribute is passed over once reported.
  pos_ = close + 1;
  if (repeats(name))
    return Result(std::unexpect, fmt::format("malformed attribute list: attribute \"{}\" is repeated", name));
  return Result(Attribute{name, value});
}

// Records the name and tells whether it was there before. seen_ has two layouts: while
// table_names_ is 0 it is a plain list of up to 16 names, and the seventeenth distinct name turns
// it into a hash table, where table_names_ counts the used slots. This keeps a tag with very many
// attributes from costing quadratic time.
bool AttributeReader::repeats(std::string_view name) {
  // Tags rarely carry more than a handful of attributes; a short search beats hashing them.
  constexpr std::size_t kLinearNames = 16;
  if (table_names_ == 0) {
    if (std::ranges::find(seen_, name) != seen_.end()) return true;
    if (seen_.size() < kLinearNames) {
      seen_.push_back(name);
      return false;
    }
  }
  // Linear probing over a power-of-two table kept at most half full. Names are never empty, so an
  // empty view marks a free slot.
  const auto insert = [](std::vector<std::string_view>& slots, std::string_view key) {
    const std::size_t mask = slots.size() - 1;
    // The loop has no bound of its own; it ends because a table at most half full has a free slot.
    for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
      if (slots[i].empty()) {
        slots[i] = key;
        return true;
      }
      if (slots[i] == key) return false;
    }
  };
  // The first table has 64 slots. With 32 names in it, the next one gives 2 * 33 = 66 > 64, and
  // the table doubles to 128. Every name is inserted anew, since its slot depends on the table's
  // size.
  if (table_names_ == 0 || 2 * (table_names_ + 1) > seen_.size()) {
    std::vector<std::string_view> grown(table_names_ == 0 ? 4 * kLinearNames : 2 * seen_.size());
    for (const std::string_view old : seen_)
      if (!old.empty()) insert(grown, old);
    // Has to precede the move: seen_.size() is the number of names only while seen_ is still the
    // list, and the slot count afterwards.
    if (table_names_ == 0) table_names_ = seen_.size();
    seen_ = std::move(grown);
  }
  if (!insert(seen_, name)) return true;
  ++table_names_;
  return false;
}

// Looks up several attributes in one pass by local name; values[i] answers names[i] and stays
// empty when that attribute is not found.
FirstAttributes first_attributes(const Event& tag, std::span<const std::string_view> names, OnAttributeError on_error) {
  FirstAttributes found{std::vector<std::optional<std::string_view>>(names.size()), std::nullopt};
  std::size_t missing = names.size();
  AttributeReader attributes(tag);
  // Stops once every name has a value, so errors further along the list are not noticed. With no
  // names nothing is read.
  while (missing > 0) {
    auto attribute = attributes.next();
    if (!attribute) break;
    if (!*attribute) {
      if (on_error == OnAttributeError::skip) continue;
      found.error = std::move(attribute->error());
      break;
    }
    const std::string_view local = local_name((*attribute)->name);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The first match wins: for "id", the list a:id="1" b:id="2" gives "1". The loop goes on
      // after a match, so a name requested twice is filled in both places.
      if (found.values[i] || names[i] != local) continue;
      found.values[i] = (*attribute)->raw_value;
      --missing;
    }
  }
  return found;
}

std::optional<char> predefined_entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

// Takes the name as a reference event gives it, without "&" and ";": "#65" and "#x41" both give
// U+0041.
std::expected<char32_t, std::string> character_reference(std::string_view name) {
  auto bad = [&] {
    return std::unexpected(fmt::format("invalid character reference &{};", name));
  };
  if (name.size() < 2 || name[0] != '#') return bad();
  std::string_view digits = name.substr(1);
  // Only a lower-case "x" marks hexadecimal; in "#X41" the "X" is refused as a digit.
  const bool hex = digits[0] == 'x';
  if (hex) digits.remove_prefix(1);
  // Eight digits cannot overflow 32 bits, as the largest value is 0xFFFFFFFF. Leading zeros count
  // towards the limit.
  if (digits.empty() || digits.size() > 8) return bad();
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int d = hex ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
    if (d < 0) return bad();
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  // Refuses zero, surrogates and values above the Unicode range, so append_utf8() is given only
  // scalar values.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return bad();
  return static_cast<char32_t>(value);
}

// Resolves the references of a raw attribute value: "a&lt;b&#33;" gives "a<b!". One bad reference
// fails the whole value, and no partial text is returned.
std::expected<std::string, std::string> unescape(std::string_view raw) {
  std::string out;
  // Enough for the whole result, since a reference is always longer than the UTF-8 form of its
  // character.
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t end = amp + 1;
    while (end < raw.size() && is_reference_char(raw[end])) ++end;
    if (end >= raw.size() || raw[end] != ';' || end == amp + 1)
      return std::unexpected(std::string("malformed attribute value: \"&\" is not followed by a reference name and \";\""));
    const std::string_view name = raw.substr(amp + 1, end - amp - 1);
    if (name.front() == '#') {
      const auto c = character_reference(name);
      if (!c) return std::unexpected(c.error());
      append_utf8(out, *c);
    } else if (const auto p = predefined_entity(name)) {
      out += *p;
    } else {
      return std::unexpected(fmt::format("malformed attribute value: unknown entity &{};", name));
    }
    // Continues behind the ";", so decoded text is not read again: "&amp;lt;" gives "&lt;", not
    // "<".
    i = end + 1;
  }
  return out;
}

}  // namespace qm::xml
