// Content: the buffered tree value into which a tagged union is read while its tag is sought (and from
// which the chosen variant is then decoded). It keeps what the JSON was: unsigned and negative integers
// and floats apart, map members in the order received with repeated names kept, so the variant decoder
// can say what a repeat means. Built from an in-memory value (members in name order) or from JSON text
// (document order, positions on the reader's errors).
// Plain values; one thread at a time per value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

class Reader;
struct ContentEntry;

struct Content {
  enum class Kind : std::uint8_t { unit, boolean, unsigned_integer, signed_integer, floating, text, seq, map };
  Kind kind = Kind::unit;
  bool boolean = false;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (negative)
  double f = 0;         // floating
  std::string text;
  std::vector<Content> seq;
  std::vector<ContentEntry> map;

  // The value as failure texts name it ("integer `5`", "map", …).
  std::string describe() const;
};

struct ContentEntry {
  std::string key;
  Content value;
};

Content content_from_value(const nlohmann::json& v);
// Reads one value at the reader's position (whitespace before it skipped).
Content content_from_json(Reader& r);

}  // namespace qm::json
