#include "json/canonical_copy.h"

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::json {

namespace {

// Thrown at the first member name that does not sort after the one before it in its object.
struct NamesOutOfOrder {};

// One value from the reader to the writer, step for step as Reader::read_value reads it.
void copy_value(Reader& r, Writer& w) {
  const int c = r.peek_value_start();
  switch (c) {
    case -1: throw r.peek_error("EOF while parsing a value");
    case 'n': r.eat(); r.parse_ident("ull"); w.null(); return;
    case 't': r.eat(); r.parse_ident("rue"); w.boolean(true); return;
    case 'f': r.eat(); r.parse_ident("alse"); w.boolean(false); return;
    case '"': w.string(r.parse_string()); return;
    case '[':
      r.begin_nested();
      w.begin_array();
      for (bool first = true; r.next_element(first);) copy_value(r, w);
      r.end_seq();
      r.end_nested();
      w.end_array();
      return;
    case '{': {
      r.begin_nested();
      w.begin_object();
      std::string previous;
      bool any = false;
      for (bool first = true; r.next_key(first);) {
        // A tree writes its members in ascending byte order and keeps the last of a repeated name.
        if (any && !(previous < r.key())) throw NamesOutOfOrder{};
        any = true;
        previous.assign(r.key());
        w.key(previous);
        r.object_colon();
        copy_value(r, w);
      }
      r.end_map();
      r.end_nested();
      w.end_object();
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const Number n = r.parse_number();
        switch (n.kind) {
          case Number::Kind::unsigned_integer: w.uint64(n.u); return;
          case Number::Kind::signed_integer: w.int64(n.i); return;
          case Number::Kind::floating: w.f64(n.f); return;
        }
      }
      throw r.peek_error("expected value");
  }
}

}  // namespace

void append_canonical_json(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  try {
    Reader r(text);
    Writer w(out);
    copy_value(r, w);
    r.finish();
  } catch (const NamesOutOfOrder&) {
    out.resize(mark);
    Writer(out).value(parse_json(text));
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

}  // namespace qm::json
