// A pull reader for XML over text that is already decoded to UTF-8: it hands out one markup event at a
// time and builds no tree, so a caller stops wherever it has what it needs and nothing after that point
// is ever looked at. Entity references are events of their own, never resolved into the text, so each
// caller decides what a reference means to it. Events point into the caller's text, which must outlive
// them. A reader belongs to one thread; the free functions are pure.
//
// Well-formedness is checked as far as the readers of book files need it: every construct must be closed,
// end tags must match their start tags, and attribute lists are checked when they are walked. Elements
// still open at the end of the text are not an error: the end of the text is the end of the document.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::xml {

enum class EventKind {
  start_tag,               // <name attributes>
  end_tag,                 // </name>
  empty_tag,               // <name attributes/>
  text,                    // character data between markup, up to the next "<" or "&"
  cdata,                   // <![CDATA[content]]>
  entity_ref,              // &name; (numeric references too: the name is "#233" or "#xE9")
  comment,                 // <!--content-->
  processing_instruction,  // <?target content?>
  declaration,             // <?xml version="1.0"?>
  doctype,                 // <!DOCTYPE content>
  end_of_document,
};

struct Event {
  EventKind kind = EventKind::end_of_document;
  // start_tag, end_tag, empty_tag: the element's name as written; entity_ref: the text between "&" and
  // ";"; processing_instruction and declaration: the target.
  std::string_view name;
  // start_tag and empty_tag: the attribute list as written (everything after the name); text, cdata,
  // comment, processing_instruction, declaration, doctype: the content between the delimiters.
  std::string_view content;

  bool is_start_or_empty() const { return kind == EventKind::start_tag || kind == EventKind::empty_tag; }
};

// The part of a name after its first colon, or the whole name: namespaces are never resolved.
std::string_view local_name(std::string_view name);

class PullReader {
 public:
  // `document` must outlive the reader and every event it answers.
  explicit PullReader(std::string_view document) : doc_(document) {}

  // The next event, or the error text of the markup at the current position. After the end of the
  // document, and after an error, every further call answers the same again.
  std::expected<Event, std::string> next();

 private:
  std::expected<Event, std::string> markup();
  std::expected<Event, std::string> entity_ref();
  std::expected<Event, std::string> fail(std::size_t at, std::string_view what);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;  // names of the elements open at pos_
  std::optional<std::string> error_;
};

struct Attribute {
  std::string_view name;       // as written, prefix included
  std::string_view raw_value;  // between the quotes, references not resolved (see `unescape`)
};

// Walks the attribute list of a start or empty-element tag in document order. Each step answers the next
// attribute, an error for a malformed or repeated one (the walk can go on after it), or nothing at the end.
// The repeat check costs the same for every step however long the list is: the names seen are searched
// one by one only while they are few, and through an open-addressing hash table (one array, no node per
// name) after that.
class AttributeReader {
 public:
  // `tag` is a start or empty-element event; its text must outlive the reader.
  explicit AttributeReader(const Event& tag) : list_(tag.content) {}

  std::optional<std::expected<Attribute, std::string>> next();

 private:
  // Whether `name` was seen before; remembers it either way.
  bool repeats(std::string_view name);

  std::string_view list_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> seen_;  // the names while they are few; then the table's slots (empty: free)
  std::size_t table_names_ = 0;          // names in the table; 0 while `seen_` is a plain list
};

// What a single walk of an attribute list finds for several local names: the raw value of the first
// attribute of each name (by its index among the names asked for), pointing into the tag's text.
// A malformed or repeated attribute either ends the walk, kept as `error`, or is passed over.
enum class OnAttributeError { stop, skip };
struct FirstAttributes {
  std::vector<std::optional<std::string_view>> values;
  std::optional<std::string> error;  // the one that ended the walk (OnAttributeError::stop)
};
// The walk ends as soon as every name is found.
FirstAttributes first_attributes(const Event& tag, std::span<const std::string_view> names, OnAttributeError on_error);

// The value with the five predefined entities and numeric character references replaced; any other
// reference, or an "&" without a name and ";", is an error.
std::expected<std::string, std::string> unescape(std::string_view raw);

// The character of a numeric character reference, given the name between "&" and ";" ("#233", "#xE9");
// an error text for anything else, for U+0000, surrogates and values above U+10FFFF.
std::expected<char32_t, std::string> character_reference(std::string_view name);

// The character that one of the five predefined entities ("lt", "gt", "amp", "apos", "quot") stands for.
std::optional<char> predefined_entity(std::string_view name);

}  // namespace qm::xml
