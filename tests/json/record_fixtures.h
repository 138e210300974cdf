// Records shaped like the engine's own, described for the decoding-frame tests (the annotation is the
// engine's own record).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "reading/annotation_records.h"

namespace qm::json::fixture {

struct Hlc {
  std::int64_t wall_ms = 0;
  std::int64_t counter = 0;
  std::string device_id;
  friend bool operator==(const Hlc&, const Hlc&) = default;
};
// The tag argument carries a type and no data, so an unqualified call finds this overload by
// argument-dependent lookup through Hlc. Keep such functions in the namespace of the type they
// describe.
constexpr auto describe_record(RecordTag<Hlc>) {
  return record<Hlc>("Hlc", Unknown::ignore, member("wallMs", &Hlc::wall_ms), member("counter", &Hlc::counter),
                     member("deviceId", &Hlc::device_id));
}

struct EventRow {
  std::string id;
  std::string type;
  Hlc hlc;
  std::optional<std::int64_t> schema_version;
  std::optional<std::string> aggregate_type;
  std::optional<std::string> aggregate_id;
  std::optional<std::string> actor_id;
  std::optional<std::string> origin;
  std::optional<std::string> created_at;
  // Held as a parsed tree, so equality ignores key order and spacing, and nlohmann compares
  // numbers across kinds: a payload of 1 equals a payload of 1.0.
  nlohmann::json payload;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};
constexpr auto describe_record(RecordTag<EventRow>) {
  return record<EventRow>("EventRow", Unknown::ignore, member("id", &EventRow::id), member("type", &EventRow::type),
                          member("hlc", &EventRow::hlc), member("schemaVersion", &EventRow::schema_version),
                          member("aggregateType", &EventRow::aggregate_type),
                          member("aggregateId", &EventRow::aggregate_id), member("actorId", &EventRow::actor_id),
                          member("origin", &EventRow::origin), member("createdAt", &EventRow::created_at),
                          member("payload", &EventRow::payload));
}

// Optional members that the array form may leave off; four of them left out of the written form.
using Annotation = reading::Annotation;

// Handed over as a function pointer because a std::string could not sit as a literal in the
// constexpr description; inline because the header may be included by several sources.
inline std::string default_active_status() { return "active"; }
struct Memory {
  std::string id, scope, kind, content;
  // Compared with the exact == of a double, so a record whose importance is NaN is not equal even
  // to itself.
  double importance = 0;
  std::int64_t evidence_count = 0;
  bool pinned = false;
  // A Memory built in C++ starts with an empty status; "active" is supplied by the description
  // alone.
  std::string status;
  std::string created_at, updated_at;
  friend bool operator==(const Memory&, const Memory&) = default;
};
constexpr auto describe_record(RecordTag<Memory>) {
  using M = Memory;
  return record<M>("Memory", Unknown::ignore, member("id", &M::id), member("scope", &M::scope),
                   member("kind", &M::kind), member("content", &M::content), member("importance", &M::importance),
                   member("evidenceCount", &M::evidence_count), member_default("pinned", &M::pinned),
                   member_default("status", &M::status, &default_active_status), member("createdAt", &M::created_at),
                   member("updatedAt", &M::updated_at));
}

// Every integer width, refusing undeclared members.
struct Probe {
  // Optionals keep an unset member apart from a zero. The struct has no operator==, so tests have
  // to compare it member by member.
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint64_t> usize;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<double> f64;
};
constexpr auto describe_record(RecordTag<Probe>) {
  using P = Probe;
  // u64 and usize share one C++ type, so the member's type cannot tell them apart; as_usize() is
  // what marks the second one.
  return record<P>("Probe", Unknown::refuse, member("u8", &P::u8), member("u16", &P::u16), member("u32", &P::u32),
                   member("u64", &P::u64), member("usize", &P::usize).as_usize(), member("i32", &P::i32),
                   member("i64", &P::i64), member("f64", &P::f64));
}

enum class Side { source, target };
// Names pair with enumerators by position: source is 0 and takes the first name, target is 1 and
// takes the second. Reorder both together.
constexpr auto describe_enum(EnumTag<Side>) { return enum_names<Side>({"source", "target"}); }

struct PathSource {
  std::string path;
  friend bool operator==(const PathSource&, const PathSource&) = default;
};
constexpr auto describe_record(RecordTag<PathSource>) {
  return record<PathSource>("", Unknown::ignore, member("path", &PathSource::path));
}
struct ResourceSource {
  std::string id;
  friend bool operator==(const ResourceSource&, const ResourceSource&) = default;
};
constexpr auto describe_record(RecordTag<ResourceSource>) {
  // This alternative refuses undeclared members while PathSource ignores them, so one union covers
  // both policies.
  return record<ResourceSource>("", Unknown::refuse, member("id", &ResourceSource::id));
}
// With no fields, two of these are equal in every case; inside the variant, only which alternative
// is held matters.
struct BlobSource {
  friend bool operator==(const BlobSource&, const BlobSource&) = default;
};
constexpr auto describe_record(RecordTag<BlobSource>) { return unit_variant<BlobSource>(); }

using StageSource = std::variant<PathSource, ResourceSource, BlobSource>;
constexpr auto describe_union(UnionTag<StageSource>) {
  // Both name lists follow the order of the variant's alternatives: index 1 is ResourceSource,
  // "resource" and "Resource". The tag sits beside the alternative's own members, as in
  // {"kind":"path","path":"p"}.
  return internally_tagged<StageSource>("StageSource", "kind", {"path", "resource", "blob"},
                                        {"Path", "Resource", "Blob"});
}

// A record holding a union, an enum, pairs and maps.
struct Import {
  // A default Import holds the first alternative, a PathSource with an empty path.
  StageSource source;
  Side side = Side::source;
  // A vector of pairs keeps the order given and can hold a key twice, which the map below cannot;
  // a nullopt second half differs from an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  std::map<std::string, std::int64_t> counts;
  std::optional<double> ratio;
  friend bool operator==(const Import&, const Import&) = default;
};
constexpr auto describe_record(RecordTag<Import>) {
  return record<Import>("Import", Unknown::refuse, member("source", &Import::source), member("side", &Import::side),
                        member_default("entries", &Import::entries), member_default("counts", &Import::counts),
                        member_default("ratio", &Import::ratio));
}

struct NullCell {
  friend bool operator==(const NullCell&, const NullCell&) = default;
};
constexpr auto describe_record(RecordTag<NullCell>) { return unit_variant<NullCell>(); }
using Cell = std::variant<NullCell, std::string, std::int64_t>;
// Here the content has a member of its own, as in {"type":"integer","value":5}. NullCell also
// matters to lookup: it is the alternative from this namespace, and std::string and an integer
// alone would not lead here.
constexpr auto describe_union(UnionTag<Cell>) {
  return adjacently_tagged<Cell>("Cell", "type", "value", {"null", "text", "integer"}, {"Null", "Text", "Integer"});
}

}  // namespace qm::json::fixture
