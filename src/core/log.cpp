#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/teardown_elsewhere.h"

namespace qm::log {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<int, Sink>> sinks;
  int next_id = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: logging may happen during static teardown
  return *r;
}

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_line(const Record& r) {
  const std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string out = stamp;
  out += '[';
  out += level_name(r.level);
  out += "][";
  out += r.target;
  out += "] ";
  out += r.message;
  return out;
}

int add_sink(Sink sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  const int id = reg.next_id++;
  reg.sinks.emplace_back(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  std::erase_if(reg.sinks, [id](const auto& s) { return s.first == id; });
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) >= g_max_level.load(std::memory_order_relaxed); }

namespace {
void write_locked(Registry& reg, const Record& rec) {
  if (reg.sinks.empty()) {
    const std::string line = format_line(rec) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  // A sink runs under the registry's lock, which any thread that logs takes: what a sink lets go of must
  // not end anything that waits for other threads (they may be logging) or logs itself.
  const TeardownElsewhere no_teardown_here;
  for (auto& [id, sink] : reg.sinks) sink(rec);
}
}  // namespace

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return;
  const Record rec{level, std::string(target), std::move(message), std::chrono::system_clock::now()};
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  write_locked(reg, rec);
}

bool try_write(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return false;
  const Record rec{level, std::string(target), std::move(message), std::chrono::system_clock::now()};
  auto& reg = registry();
  std::unique_lock lock(reg.mu, std::try_to_lock);
  // Without a sink the record would go to the standard error, whose write can block for good.
  if (!lock.owns_lock() || reg.sinks.empty()) return false;
  write_locked(reg, rec);
  return true;
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  id_ = add_sink([s = state_](const Record& r) {
    std::lock_guard lock(s->mu);
    s->records.push_back(r);
  });
}

Capture::~Capture() { remove_sink(id_); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

}  // namespace qm::log
