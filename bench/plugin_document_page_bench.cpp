// Paging a plugin's document collection against the least the same read could cost, on a collection of
// 10,000 documents (about 300 bytes of JSON each) beside another collection and another plugin:
//   BM_PluginDocumentPage50of10k: one page of 50, newest first (the checks, the generation read, the
//     keyset statement on the page index, the row conversion and the next cursor), against stepping a
//     raw SELECT of the same 51 rows by the page index, every column read in its stored class. Counters
//     page_vs_raw (the goal is at most 1.5) and reply_vs_raw, which adds the encoding of the page into
//     the command's reply text.
//   BM_PluginDocumentPageSearch50of10k: the same page with a search that one document in ten matches,
//     against the same raw SELECT with the same match function. Reported, no goal.
//   BM_PluginDocumentPageDeep50of10k: the page of 50 after a cursor 9,800 documents in, against the raw
//     SELECT that starts at the same place of the page index. Reported: a page deep in the collection
//     should cost what the first one does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "bench_dir.h"
#include "bench_clock.h"
#include "raw_statement.h"
#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_document_pages.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;

constexpr int kDocuments = 10'000;

struct BenchDocuments {
  std::filesystem::path dir = qm::bench::bench_dir("plugin-pages");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");

  BenchDocuments() {
    qm::sql::Connection& conn = db.connection;
    conn.exec("BEGIN");
    auto st = qm::db::prepare_statement(
        conn,
        "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)");
    const auto fill = [&](std::string_view plugin, std::string_view collection, int count) {
      for (int i = 0; i < count; ++i) {
        // One document in ten holds "oolong"; the rest hold other words only.
        const std::string json = fmt::format(R"({{"term":"{} {}","note":"{}","tags":["drink","leaf"]}})",
                                             i % 10 == 0 ? "oolong" : "sencha", i, std::string(240, 'n'));
        qm::db::execute(st, {plugin, collection, fmt::format("word-{:05}", i), json,
                                  fmt::format("book-{}", i % 50),
                                  fmt::format("2024-{:02}-{:02}T10:{:02}:{:02}.{:03}Z", i % 12 + 1, i % 28 + 1,
                                              i % 60, i % 59, i % 1000)});
      }
    };
    fill("bench", "words", kDocuments);
    fill("bench", "notes", kDocuments / 4);
    fill("other", "words", kDocuments / 4);
    conn.exec("COMMIT");
    conn.exec("ANALYZE");
  }
  ~BenchDocuments() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

BenchDocuments& bench_documents() {
  static BenchDocuments documents;
  return documents;
}

// The cursor after the first `skip` documents of the collection, newest first, and the updated_at and
// id of the last of them.
struct Skipped {
  std::string cursor;
  std::string updated_at;
  std::string id;
};
Skipped skip_documents(qm::sql::Connection& conn, int skip) {
  Skipped out;
  std::optional<std::string> cursor;
  for (int done = 0; done < skip;) {
    qm::plugin_data::PluginDocumentPageQuery query;
    query.limit = std::min(200, skip - done);
    query.cursor = cursor;
    auto page = std::get<qm::plugin_data::PluginDocumentPageReady>(
        qm::plugin_data::page_plugin_documents(conn, "bench", "words", std::move(query)));
    done += static_cast<int>(page.items.size());
    out.updated_at = page.items.back().updated_at;
    out.id = page.items.back().id;
    cursor = page.next_cursor;
  }
  out.cursor = cursor.value_or("");
  return out;
}

void run_page(benchmark::State& state, const std::optional<std::string>& search, int skip) {
  qm::sql::Connection& conn = bench_documents().db.connection;
  const Skipped skipped = skip > 0 ? skip_documents(conn, skip) : Skipped{};
  std::string where = "plugin_id='bench' AND collection='words'";
  if (search) where += fmt::format(" AND qm_plugin_document_matches(json, '{}')", *search);
  if (skip > 0) where += fmt::format(" AND (updated_at, id) < ('{}', '{}')", skipped.updated_at, skipped.id);
  qm::sql::Statement raw = conn.prepare(fmt::format(
      "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents INDEXED BY "
      "ix_plugin_documents_page WHERE {} ORDER BY updated_at DESC, id DESC LIMIT 51",
      where));
  double page_seconds = 0, reply_seconds = 0, raw_seconds = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    qm::plugin_data::PluginDocumentPageQuery query;
    query.query = search;
    if (skip > 0) query.cursor = skipped.cursor;
    const auto t0 = Clock::now();
    const qm::plugin_data::PluginDocumentPage page =
        qm::plugin_data::page_plugin_documents(conn, "bench", "words", std::move(query));
    const double s = seconds_since(t0);
    const std::string reply = qm::plugin_data::encode_plugin_document_page(page);
    const double r = seconds_since(t0);
    benchmark::DoNotOptimize(reply.data());
    items = std::get<qm::plugin_data::PluginDocumentPageReady>(page).items.size();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(qm::bench::step_raw(raw));
    raw_seconds += seconds_since(t1);
    page_seconds += s;
    reply_seconds += r;
    state.SetIterationTime(s);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["page_vs_raw"] = page_seconds / raw_seconds;
  state.counters["reply_vs_raw"] = reply_seconds / raw_seconds;
}

void BM_PluginDocumentPage50of10k(benchmark::State& state) { run_page(state, std::nullopt, 0); }
BENCHMARK(BM_PluginDocumentPage50of10k)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_PluginDocumentPageSearch50of10k(benchmark::State& state) { run_page(state, "oolong", 0); }
BENCHMARK(BM_PluginDocumentPageSearch50of10k)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_PluginDocumentPageDeep50of10k(benchmark::State& state) { run_page(state, std::nullopt, 9800); }
BENCHMARK(BM_PluginDocumentPageDeep50of10k)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
