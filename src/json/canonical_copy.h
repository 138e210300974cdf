// Stored JSON text rewritten in its canonical form without building a value tree: the same bytes as
// Writer::value(parse_json(text)), and exactly the texts parse_json accepts are accepted, with the same
// errors. A text this system wrote is canonical already, and a strict one-pass check that recognises
// nearly all such texts lets them be copied as they are. Any other goes token by token from the strict
// Reader to the Writer while every object's member names come in ascending byte order, and only a text
// with an object out of order (or a name given twice) is read into a tree and written from there.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::json {

// Appends the canonical text of the one JSON value `text` holds (white space may surround it). Throws
// DecodeError as parse_json does, with `out` as it was.
void append_canonical_json(std::string& out, std::string_view text);

}  // namespace qm::json
