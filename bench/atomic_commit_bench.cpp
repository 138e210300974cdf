// The request path of an atomic commit at its size limit: an 8 MiB request decoded from its parsed
// argument into an AtomicCommitInput, written back canonically and hashed, which every commit does
// before it takes the write lock.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sha256.h"
#include "json/decode.h"
#include "json/value.h"
#include "atomic/atomic_commit_records.h"

namespace {

// 100 events of about 80 KiB of payload each, guarded, with a journal: close to the 8 MiB request limit.
std::string request_8mib() {
  std::string text = R"({"journal":{"id":"t1","owner":"plugin:bench","metadata":{"note":"bench"}},"guards":[)";
  for (int i = 0; i < 100; ++i) {
    text += (i ? "," : "") + std::string(R"({"aggregateType":"book","aggregateId":"b)") + std::to_string(i) +
            R"(","revision":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";
  }
  text += R"(],"events":[)";
  const std::string words(83000, 'w');
  for (int i = 0; i < 100; ++i) {
    text += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i) +
            R"(","type":"note.updated","hlc":{"wallMs":1700000000000,"counter":)" + std::to_string(i) +
            R"(,"deviceId":"3f2c9a64-8a1b-4c55-9d2e-1b7e5d0c9f11"},"aggregateType":"book","aggregateId":"b)" +
            std::to_string(i) + R"(","payload":{"text":")" + words + R"(","n":)" + std::to_string(i) + "}}";
  }
  text += R"(],"settings":[],"documents":[]})";
  return text;
}

void BM_AtomicCommitRequestDecodeEncodeHash8MiB(benchmark::State& state) {
  const nlohmann::json argument = qm::json::parse_json(request_8mib());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto input = qm::json::decode_value<qm::atomic::AtomicCommitInput>(argument);
    const std::string written = qm::atomic::encode_atomic_commit_request(input);
    bytes = written.size();
    benchmark::DoNotOptimize(qm::sha256_hex(written));
  }
  state.counters["request_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AtomicCommitRequestDecodeEncodeHash8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
