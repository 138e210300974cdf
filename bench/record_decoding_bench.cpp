// Decoding the arguments of commit_events with 10k events, the heaviest common IPC call: on the
// parsed-value path (what the shell hands a command) and straight from JSON text, plus encoding them
// back in declaration order.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/command_args.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "json/value.h"

namespace bench_records {

// Shaped like the event log's EventRow and Hlc (members, kinds and policies alike).
struct Hlc {
  std::int64_t wall_ms = 0;
  std::int64_t counter = 0;
  std::string device_id;
};
constexpr auto describe_record(qm::json::RecordTag<Hlc>) {
  using namespace qm::json;
  return record<Hlc>("Hlc", Unknown::ignore, member("wallMs", &Hlc::wall_ms), member("counter", &Hlc::counter),
                     member("deviceId", &Hlc::device_id));
}

struct EventRow {
  std::string id;
  std::string type;
  Hlc hlc;
  // The generated text fills in each of these optional members, so the benchmarks time rows with
  // nothing absent; the cost of a missing member does not show in the figures.
  std::optional<std::int64_t> schema_version;
  std::optional<std::string> aggregate_type, aggregate_id, actor_id, origin, created_at;
  nlohmann::json payload;
};
constexpr auto describe_record(qm::json::RecordTag<EventRow>) {
  using namespace qm::json;
  using E = EventRow;
  return record<E>("EventRow", Unknown::ignore, member("id", &E::id), member("type", &E::type),
                   member("hlc", &E::hlc), member("schemaVersion", &E::schema_version),
                   member("aggregateType", &E::aggregate_type), member("aggregateId", &E::aggregate_id),
                   member("actorId", &E::actor_id), member("origin", &E::origin),
                   member("createdAt", &E::created_at), member("payload", &E::payload));
}

// Only digits vary between events, so plain concatenation needs no JSON escaping. With n = 2 the
// ids are evt-0 and evt-1 and wallMs runs 1700000000000, 1700000000001; n = 0 gives an empty but
// valid events array.
std::string commit_events_text(std::size_t n) {
  std::string s = R"({"events":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    const std::string k = std::to_string(i);
    // A string value that ends in the counter opens its quote in one raw literal and closes it in
    // the next, so the pieces must be edited in pairs. The page value is a bare number, which is
    // why the last piece holds only the braces that close payload and event.
    s += R"({"id":"evt-)" + k + R"(","type":"annotation.created","hlc":{"wallMs":)" +
         std::to_string(1700000000000 + i) + R"(,"counter":0,"deviceId":"3f2c9a64-8a1b-4c55-9d2e-1b7e5d0c9f11"},)"
         R"("schemaVersion":1,"aggregateType":"annotation","aggregateId":"ann-)" + k +
         R"(","actorId":"local","origin":"user","createdAt":"2024-05-01T12:00:00.000Z",)"
         R"("payload":{"bookId":"book-1","text":"a highlighted passage of some length","color":"yellow","page":)" +
         k + "}}";
  }
  s += "]}";
  return s;
}

void BM_DecodeCommitEventsArgs10k(benchmark::State& state) {
  const std::string text = commit_events_text(10000);
  // Parsed once ahead of the loop, so the timing covers building the arguments and converting the
  // value tree, not reading text.
  const nlohmann::json payload = qm::json::parse_json(text);
  for (auto _ : state) {
    const qm::json::CommandArgs args("commit_events", payload);
    benchmark::DoNotOptimize(args.required<std::vector<EventRow>>("events"));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  // The loop never touches the text; its length is used so that this byte rate can be set beside
  // that of the text benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCommitEventsArgs10k)->Unit(benchmark::kMillisecond);

// Decoding straight from text needs a record for the outer object, where CommandArgs takes
// "events" by name.
struct CommitEventsArgs {
  std::vector<EventRow> events;
};
constexpr auto describe_record(qm::json::RecordTag<CommitEventsArgs>) {
  using namespace qm::json;
  return record<CommitEventsArgs>("CommitEventsArgs", Unknown::ignore, member("events", &CommitEventsArgs::events));
}

void BM_DecodeCommitEventsText10k(benchmark::State& state) {
  const std::string text = commit_events_text(10000);
  // The decoded result is a temporary that dies within the iteration, so freeing 10,000 rows is
  // timed too.
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::decode_json<CommitEventsArgs>(text));
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCommitEventsText10k)->Unit(benchmark::kMillisecond);

void BM_EncodeEvents10k(benchmark::State& state) {
  const auto args = qm::json::decode_json<CommitEventsArgs>(commit_events_text(10000));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = qm::json::encode_json_text(args.events);
    // Each pass encodes the same rows, so the last size stands for all of them in the byte total.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeEvents10k)->Unit(benchmark::kMillisecond);

}  // namespace bench_records
