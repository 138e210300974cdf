// The loopback API under load, side by side with its baseline.
//   BM_LocalApiRequestP99: 8 clients, each on a kept-alive connection, send requests that a stub page
//     answers at once through local_api_complete; the baseline calls the same stub and writes its body
//     in process, on 8 threads. Counters: http_p99_ms, direct_p99_ms, added_p99_ms (goal < 5) and
//     http_vs_direct_p99 (ratio of the two p99 figures).
//   BM_LocalApiBusy429: with 8 requests waiting on the page, the time until a ninth is answered 429.
//     Counters: busy_p99_ms (goal < 10), busy_max_ms.
// The server is driven through the local API's own operations with in-memory credentials and a page
// stand-in that is woken by each emitted request (no polling), so the figures are the server's, the
// guard's and the bridge's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_clock.h"
#include "json/writer.h"
#include "local_api/local_api_service.h"
#include "support/http_probe.h"

namespace {

using qm::bench::Clock;
using Json = nlohmann::json;
namespace la = qm::local_api;

constexpr int kClients = 8;
constexpr const char* kSession = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

la::Reply stub_reply(const Json& request) {
  return la::Reply{200, Json{{"path", request["path"]}, {"items", Json::array({1, 2, 3})}, {"ok", true}}};
}

// A running local API with a page that answers every request with stub_reply (or holds them).
struct BenchApi {
  la::LocalApi api{la::LocalApiOptions{qm::testing_support::free_loopback_port(), std::chrono::seconds(30)}};
  la::LocalApiEnvironment env;
  std::optional<std::string> stored;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> inbox;
  std::vector<Json> held;
  bool hold = false;
  bool stop = false;
  std::thread page;
  std::string token;

  BenchApi() {
    env.port = *api.options().port;
    env.reply_timeout = api.options().reply_timeout;
    env.read_credentials = [this] { return stored; };
    env.write_credentials = [this](const std::string& text) { stored = text; };
    env.emit_request = [this](std::string payload) {
      {
        std::lock_guard lock(mu);
        inbox.push_back(Json::parse(payload));
      }
      cv.notify_one();
    };
    page = std::thread([this] { answer(); });
    la::local_api_attach(api, env, kSession);
    la::local_api_set_enabled(api, env, true);
    token = la::local_api_token(api, env);
  }
  ~BenchApi() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_one();
    page.join();
    la::local_api_set_enabled(api, env, false);
  }

  void answer() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stop || !inbox.empty(); });
      if (stop) return;
      Json request = std::move(inbox.front());
      inbox.pop_front();
      if (hold) {
        held.push_back(std::move(request));
        continue;
      }
      lock.unlock();
      la::local_api_complete(api, request["session"].get<std::string>(), request["id"].get<std::string>(),
                             stub_reply(request));
      lock.lock();
    }
  }
  std::size_t held_count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::string request_text(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(env.port) +
           "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  }
};

double p99_ms(std::vector<double>& seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)] * 1000.0;
}

void BM_LocalApiRequestP99(benchmark::State& state) {
  BenchApi bench;
  const int per_client = static_cast<int>(state.range(0));
  double http_p99 = 0, direct_p99 = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> http(kClients), direct(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        qm::testing_support::RawConnection connection(bench.env.port);
        const std::string request = bench.request_text("/books?client=" + std::to_string(c));
        for (int i = 0; i < per_client; ++i) {
          const auto t0 = Clock::now();
          connection.send(request);
          const auto answer = connection.read_response();
          http[c].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
          if (answer.status != 200) std::abort();
        }
      });
    }
    for (auto& t : clients) t.join();
    clients.clear();
    // The baseline: the handler itself, called directly on as many threads.
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const Json request{
            {"id", "x"}, {"session", kSession}, {"path", "/books"}, {"query", "client=" + std::to_string(c)}};
        for (int i = 0; i < per_client; ++i) {
          const auto t0 = Clock::now();
          const la::Reply reply = stub_reply(request);
          benchmark::DoNotOptimize(qm::json::write_json(reply.body));
          direct[c].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    std::vector<double> all_http, all_direct;
    for (int c = 0; c < kClients; ++c) {
      all_http.insert(all_http.end(), http[c].begin(), http[c].end());
      all_direct.insert(all_direct.end(), direct[c].begin(), direct[c].end());
    }
    http_p99 = p99_ms(all_http);
    direct_p99 = p99_ms(all_direct);
  }
  state.counters["http_p99_ms"] = http_p99;
  state.counters["direct_p99_ms"] = direct_p99;
  state.counters["added_p99_ms"] = http_p99 - direct_p99;
  state.counters["http_vs_direct_p99"] = direct_p99 > 0 ? http_p99 / direct_p99 : 0;
}
BENCHMARK(BM_LocalApiRequestP99)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalApiBusy429(benchmark::State& state) {
  BenchApi bench;
  {
    std::lock_guard lock(bench.mu);
    bench.hold = true;
  }
  std::vector<std::unique_ptr<qm::testing_support::RawConnection>> waiting;
  for (int c = 0; c < kClients; ++c) {
    waiting.push_back(std::make_unique<qm::testing_support::RawConnection>(bench.env.port));
    waiting.back()->send(bench.request_text("/held"));
  }
  while (bench.held_count() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> seconds;
  qm::testing_support::RawConnection ninth(bench.env.port);
  const std::string request = bench.request_text("/ninth");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ninth.send(request);
    const auto answer = ninth.read_response();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (answer.status != 429) std::abort();
  }
  const double max_ms = *std::max_element(seconds.begin(), seconds.end()) * 1000.0;
  state.counters["busy_p99_ms"] = p99_ms(seconds);
  state.counters["busy_max_ms"] = max_ms;
}
BENCHMARK(BM_LocalApiBusy429)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
