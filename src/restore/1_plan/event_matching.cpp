#include "restore/1_plan/event_matching.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "backup/capture_checkpoint.h"
#include "events/event_rules.h"
#include "core/ascii.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/temporary_setting.h"
#include "json/decode_error.h"
#include "json/number_format.h"
#include "json/value.h"
#include "restore/base/value_digest.h"

namespace qm::restore {

namespace {

// 2^53 - 1: the largest schema version, wall time and counter an envelope may carry.
constexpr std::int64_t kMaxEnvelopeInteger = json::kExactIntegerBound - 1;
constexpr std::size_t kEnvelopeTextLimit = events::kMaxEventTextBytes;
constexpr std::size_t kEnvelopePayloadLimit = 64 * 1024 * 1024;
constexpr int kEnvelopeColumnCount = 12;

CommandError invalid_stored_envelope() {
  return CommandError::db("event identity planning encountered an invalid stored envelope");
}

// A stored text column as a view into the row: TEXT, within the limit, UTF-8, without a zero byte and,
// where required, not blank.
std::string_view envelope_text_view(const sql::Statement& row, int column, std::size_t limit) {
  if (column < 0 || column >= row.column_count()) throw db::column_index_out_of_range_error(column);
  if (row.column_type(column) != SQLITE_TEXT) throw invalid_stored_envelope();
  std::string_view text = row.column_text(column);
  if (text.size() > limit || !is_valid_utf8(text)) throw invalid_stored_envelope();
  return text;
}

// A text column held to one of the event text rules that the open's preflight checks too.
std::string_view checked_envelope_text(const sql::Statement& row, int column, bool (*rule)(std::string_view)) {
  std::string_view text = envelope_text_view(row, column, kEnvelopeTextLimit);
  if (!rule(text)) throw invalid_stored_envelope();
  return text;
}

std::int64_t envelope_integer(const db::Row& row, int column, std::int64_t min) {
  const std::int64_t v = row.integer(column);
  if (v < min || v > kMaxEnvelopeInteger) throw invalid_stored_envelope();
  return v;
}

// Reads the optional "-" and digits of an exponent.
std::int64_t parse_exponent(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) throw invalid_stored_envelope();
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) throw invalid_stored_envelope();
    const int d = c - '0';
    // Accumulate on the side of the sign so that the most negative exponent still fits.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, negative ? -d : d, &value)) {
      throw invalid_stored_envelope();
    }
  }
  return value;
}

}  // namespace

CommandError invalid_event_envelope_error(const std::exception& /*cause*/) { return invalid_stored_envelope(); }

// ---- canonical numbers --------------------------------------------------------------------------------

std::string canonical_json_number_text(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::int64_t exponent = 0;
  const std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  if (e != std::string_view::npos) exponent = parse_exponent(text.substr(e + 1));
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_digits = mantissa.substr(0, dot);
  const std::string_view frac_digits = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  if (__builtin_sub_overflow(exponent, static_cast<std::int64_t>(frac_digits.size()), &exponent)) {
    throw invalid_stored_envelope();
  }
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits).append(frac_digits);
  for (char c : digits)
    if (!is_ascii_digit(c)) throw invalid_stored_envelope();
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0e0";
  const std::size_t last = digits.find_last_not_of('0');
  if (__builtin_add_overflow(exponent, static_cast<std::int64_t>(digits.size() - 1 - last), &exponent)) {
    throw invalid_stored_envelope();
  }
  std::string out;
  out.reserve(last - first + 24);
  if (negative) out.push_back('-');
  out.append(digits, first, last - first + 1);
  out.push_back('e');
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exponent);
  out.append(buf, end);
  return out;
}

std::string canonical_json_number(const nlohmann::json& number) {
  char buf[40];
  std::to_chars_result r{};
  switch (number.type()) {
    case nlohmann::json::value_t::number_unsigned:
      r = std::to_chars(buf, buf + sizeof buf, number.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      r = std::to_chars(buf, buf + sizeof buf, number.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      // The shortest digits that read back to the same double (scientific, so that a large value is
      // not written out in full).
      r = std::to_chars(buf, buf + sizeof buf, number.get<double>(), std::chars_format::scientific);
      break;
    default: throw invalid_stored_envelope();
  }
  return canonical_json_number_text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// ---- the digest ---------------------------------------------------------------------------------------

void digest_event_envelope_tag(Sha256& hash) {
  static constexpr std::string_view kTag("quiremark.backup.event-envelope.v1\0", 35);
  hash.update(kTag);
}

void digest_json_value(Sha256& hash, const nlohmann::json& value, const backup::Checkpoint& checkpoint) {
  checkpoint();
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: digest_u8(hash, 0); return;
    case Type::boolean:
      digest_u8(hash, 1);
      digest_u8(hash, value.get<bool>() ? 1 : 0);
      return;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      digest_u8(hash, 2);
      digest_sized_bytes(hash, canonical_json_number(value), checkpoint);
      return;
    case Type::string:
      digest_u8(hash, 3);
      digest_sized_bytes(hash, value.get_ref<const std::string&>(), checkpoint);
      return;
    case Type::array:
      digest_u8(hash, 4);
      digest_u64_le(hash, value.size());
      for (const auto& element : value) digest_json_value(hash, element, checkpoint);
      return;
    case Type::object:
      // The object's map orders its keys as std::string does, byte by byte as unsigned values, with a
      // key that is a prefix of another first: the canonical member order.
      digest_u8(hash, 5);
      digest_u64_le(hash, value.size());
      for (const auto& [key, member] : value.items()) {
        digest_sized_bytes(hash, key, checkpoint);
        digest_json_value(hash, member, checkpoint);
      }
      return;
    default: throw invalid_stored_envelope();
  }
}

std::string read_event_text(const sql::Statement& row, int column, std::size_t limit) {
  return std::string(envelope_text_view(row, column, limit));
}

EventEnvelope read_event_envelope(const sql::Statement& row, const backup::Checkpoint& checkpoint) {
  checkpoint();
  const db::Row r(row);
  const std::int64_t integers[3] = {envelope_integer(r, 2, 1), envelope_integer(r, 3, 0), envelope_integer(r, 4, 0)};

  Sha256 hash;
  digest_event_envelope_tag(hash);
  for (int column = 0; column < kEnvelopeColumnCount; ++column) {
    digest_u8(hash, static_cast<std::uint8_t>(column));
    switch (column) {
      case 2:
      case 3:
      case 4:
        digest_u8(hash, 1);
        digest_u64_le(hash, static_cast<std::uint64_t>(integers[column - 2]));
        break;
      case 6:
      case 7:
        if (row.column_type(column) == SQLITE_NULL) {
          digest_u8(hash, 0);
        } else {
          digest_u8(hash, 2);
          digest_sized_bytes(hash, checked_envelope_text(row, column, is_aggregate_text), checkpoint);
        }
        break;
      case 8: {
        const std::string_view text = envelope_text_view(row, column, kEnvelopePayloadLimit);
        if (text.find('\0') != std::string_view::npos) throw invalid_stored_envelope();
        nlohmann::json payload;
        try {
          payload = json::parse_json(text);
        } catch (const json::DecodeError& e) {
          throw invalid_event_envelope_error(e);
        }
        if (!payload.is_object()) throw invalid_stored_envelope();
        digest_json_value(hash, payload, checkpoint);
        break;
      }
      default:
        digest_u8(hash, 2);
        digest_sized_bytes(hash, checked_envelope_text(row, column, is_identity_text), checkpoint);
        break;
    }
  }
  EventEnvelope envelope;
  envelope.id = read_event_text(row, 0, kEnvelopeTextLimit);
  envelope.hlc_device = read_event_text(row, 5, kEnvelopeTextLimit);
  envelope.digest = hash.finish_hex();
  envelope.hlc_wall_ms = integers[1];
  envelope.hlc_counter = integers[2];
  return envelope;
}

// ---- matching -----------------------------------------------------------------------------------------

namespace {

// The envelope's digest is a function of the twelve stored values alone, so a target row that holds the
// very values of a row already read (byte for byte, storage class included) has that row's digest. The
// common case of a restore into the library the backup came from is then one comparison, not a digest.
bool same_envelope_values(const sql::Statement& a, const sql::Statement& b) {
  for (int i = 0; i < kEnvelopeColumnCount; ++i) {
    const int type = a.column_type(i);
    if (type != b.column_type(i)) return false;
    switch (type) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER:
        if (a.column_int64(i) != b.column_int64(i)) return false;
        break;
      case SQLITE_TEXT:
        if (a.column_text(i) != b.column_text(i)) return false;
        break;
      default: return false;  // never a valid envelope: let the full read refuse it
    }
  }
  return true;
}

struct TargetMatch {
  std::string id;
  std::string digest;
  std::int64_t wall_ms = 0;
  std::int64_t counter = 0;
  std::string device;
};

// The one target row of a lookup already bound: none, or its id and digest; a second row is an invalid
// envelope. The row may repeat an envelope already read: the source row (`source_row`, read as `source`)
// or the target event the id lookup found (`same_id`), whose digests are then taken as they are.
std::optional<TargetMatch> lookup_target(sql::Statement& lookup, const sql::Statement& source_row,
                                         const EventEnvelope& source, const std::optional<TargetMatch>& same_id,
                                         const backup::Checkpoint& checkpoint) {
  db::detail::ResetOnExit reset{lookup};
  if (!lookup.step()) return std::nullopt;
  std::optional<TargetMatch> found;
  if (same_id && lookup.column_type(0) == SQLITE_TEXT && lookup.column_text(0) == same_id->id) {
    found = same_id;  // ids are unique in the log: the row the id lookup found
  } else if (same_envelope_values(lookup, source_row)) {
    found = TargetMatch{source.id, source.digest, source.hlc_wall_ms, source.hlc_counter, source.hlc_device};
  } else {
    EventEnvelope read = read_event_envelope(lookup, checkpoint);
    found = TargetMatch{std::move(read.id), std::move(read.digest), read.hlc_wall_ms, read.hlc_counter,
                        std::move(read.hlc_device)};
  }
  if (lookup.step()) throw invalid_stored_envelope();
  return found;
}

EventMatchKind classify(const EventEnvelope& source, const std::optional<TargetMatch>& by_id,
                        const std::optional<TargetMatch>& by_stamp) {
  return decide_event_match_kind(source.id, source.digest,
                                 by_id ? std::optional<std::string>(by_id->digest) : std::nullopt,
                                 by_stamp ? std::optional<std::string>(by_stamp->id) : std::nullopt);
}

void count_kind(EventMatchCounts& counts, EventMatchKind kind) {
  switch (kind) {
    case EventMatchKind::New: ++counts.new_events; break;
    case EventMatchKind::Existing: ++counts.existing_events; break;
    case EventMatchKind::IdConflict:
      ++counts.conflicting_events;
      ++counts.id_conflicts;
      break;
    case EventMatchKind::ClockConflict:
      ++counts.conflicting_events;
      ++counts.clock_conflicts;
      break;
    case EventMatchKind::IdAndClockConflict:
      ++counts.conflicting_events;
      ++counts.id_conflicts;
      ++counts.clock_conflicts;
      break;
  }
}

// Whether the target's log keeps its stamps unique by an index on exactly (hlc_wall_ms, hlc_counter,
// hlc_device), as the live schema does: then the event found by id that carries the source's stamp is the
// only event with that stamp.
bool target_stamps_are_unique(sql::Connection& target) {
  sql::Statement st = db::prepare_statement(
      target,
      "SELECT 1 FROM pragma_index_list('domain_events') l WHERE l.\"unique\"=1 AND (SELECT group_concat(name,',') "
      "FROM (SELECT name FROM pragma_index_info(l.name) ORDER BY seqno))='hlc_wall_ms,hlc_counter,hlc_device'");
  return st.step();
}

EventMatchCounts match_events(sql::Connection& source, sql::Connection& target, sql::Connection& plan,
                              const backup::Checkpoint& checkpoint) {
  const bool unique_stamps = target_stamps_are_unique(target);
  const std::string columns(kEventEnvelopeColumns);
  sql::Statement source_events =
      db::prepare_statement(source, "SELECT " + columns + " FROM domain_events ORDER BY id");
  sql::Statement by_id = db::prepare_statement(target, "SELECT " + columns + " FROM domain_events WHERE id=?1 LIMIT 2");
  sql::Statement by_stamp = db::prepare_statement(
      target,
      "SELECT " + columns + " FROM domain_events WHERE hlc_wall_ms=?1 AND hlc_counter=?2 AND hlc_device=?3 LIMIT 2");
  sql::Statement insert = db::prepare_statement(plan, "INSERT INTO event_matches VALUES (?1,?2,?3,?4,?5,?6)");

  EventMatchCounts counts;
  db::detail::ResetOnExit reset_source{source_events};
  while (source_events.step()) {
    const EventEnvelope s = read_event_envelope(source_events, checkpoint);

    by_id.bind(1, s.id);
    const std::optional<TargetMatch> i = lookup_target(by_id, source_events, s, std::nullopt, checkpoint);
    std::optional<TargetMatch> c;
    if (unique_stamps && i && i->wall_ms == s.hlc_wall_ms && i->counter == s.hlc_counter && i->device == s.hlc_device) {
      c = i;  // the stamp lookup could only find this same event
    } else {
      by_stamp.bind(1, s.hlc_wall_ms).bind(2, s.hlc_counter).bind(3, s.hlc_device);
      c = lookup_target(by_stamp, source_events, s, i, checkpoint);
    }

    const EventMatchKind kind = classify(s, i, c);
    db::execute(insert, {s.id, static_cast<std::int64_t>(kind), s.digest,
                         i ? std::optional<std::string_view>(i->digest) : std::nullopt,
                         c ? std::optional<std::string_view>(c->id) : std::nullopt,
                         c ? std::optional<std::string_view>(c->digest) : std::nullopt});
    count_kind(counts, kind);
  }
  return counts;
}

}  // namespace

namespace {

// A transaction on a connection for the length of the matching, unless its holder already has one: the
// plan's one row per backup event would otherwise each be a commit of the plan file, and each of the
// reads of the two logs would take and give back its own read lock.
class MatchingTransaction {
 public:
  explicit MatchingTransaction(sql::Connection& conn) : conn_(conn), owned_(!conn.in_transaction()) {
    if (owned_) conn_.exec("BEGIN");
  }
  ~MatchingTransaction() {
    if (owned_) sql::rollback_if_open(conn_);
  }
  MatchingTransaction(const MatchingTransaction&) = delete;
  MatchingTransaction& operator=(const MatchingTransaction&) = delete;
  void commit() {
    if (owned_) conn_.exec("COMMIT");
  }

 private:
  sql::Connection& conn_;
  bool owned_;
};

// The two logs are read through memory maps for the length of the matching (the source is walked in id
// order and the target probed per event, at random places of files far larger than a page cache, where a
// read call per page would cost more than the matching itself), and the plan's one transaction keeps its
// pages in memory instead of spilling them to the file row by row.
constexpr std::int64_t kMatchingMapBytes = std::int64_t{1} << 30;

}  // namespace

EventMatchCounts record_event_matches(sql::Connection& source, sql::Connection& target, sql::Connection& plan,
                                      const backup::Checkpoint& checkpoint) {
  const db::TemporarySetting source_map(source, "mmap_size", kMatchingMapBytes);
  const db::TemporarySetting target_map(target, "mmap_size", kMatchingMapBytes);
  const db::TemporarySetting plan_cache = db::wide_page_cache(plan);
  MatchingTransaction source_read(source);
  MatchingTransaction target_read(target);
  MatchingTransaction plan_write(plan);
  EventMatchCounts counts = match_events(source, target, plan, checkpoint);
  plan_write.commit();
  target_read.commit();
  source_read.commit();
  return counts;
}

EventMatchEntry map_event_match_row(const db::Row& row) {
  EventMatchEntry entry;
  entry.source_id = row.text(0);
  const std::int64_t kind = row.integer(1);
  if (kind < 0 || kind > 4) throw db::query_rejected_error();
  entry.kind = static_cast<EventMatchKind>(kind);
  entry.source_digest = row.text(2);
  entry.id_target_digest = row.optional_text(3);
  entry.clock_target_id = row.optional_text(4);
  entry.clock_target_digest = row.optional_text(5);
  return entry;
}

std::vector<EventMatchEntry> query_event_match_page(sql::Connection& plan, std::string_view after_source_id,
                                                    std::int64_t limit) {
  sql::Statement st = db::prepare_statement(
      plan,
      "SELECT source_id,kind,source_digest,id_target_digest,clock_target_id,clock_target_digest FROM event_matches "
      "WHERE source_id>?1 ORDER BY source_id LIMIT ?2");
  return db::query_rows(st, {after_source_id, limit}, map_event_match_row);
}

}  // namespace qm::restore
