// Throughput of the core encodings that hot paths lean on: SHA-256 of blob content and Base64 of chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "core/base64.h"
#include "core/sha256.h"

namespace {

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(qm::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

void BM_Base64RoundTrip(benchmark::State& state) {
  const std::string data(1 << 20, '\x5a');
  for (auto _ : state) {
    auto text = qm::base64_encode(qm::as_bytes(data));
    benchmark::DoNotOptimize(qm::base64_decode(text));
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Base64RoundTrip);

}  // namespace
