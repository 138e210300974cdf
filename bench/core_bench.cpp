// Throughput of the core encodings that hot paths lean on: SHA-256 of blob content and Base64 of chunks.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_clock.h"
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

// Decoding an upload-sized chunk against OpenSSL's block decoder on the same text, in one run. OpenSSL's
// is the lenient form (no canonical checks), so a ratio near 1 means the strict checks cost little.
void BM_Base64DecodeAgainstOpenSsl(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 8));
  const std::string text = qm::base64_encode(qm::as_bytes(data));
  std::vector<unsigned char> out(text.size());
  using qm::bench::Clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::base64_decode(text));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    theirs += Clock::now() - t1;
    ours += t1 - t0;
  }
  state.counters["decode_vs_openssl"] =
      std::chrono::duration<double>(theirs).count() / std::chrono::duration<double>(ours).count();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64DecodeAgainstOpenSsl)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace
