// The projector on the replay path: a page of 2000 events applied inside one transaction, as a catch-up
// or rebuild does it. Positions (the guarded UPDATE with qm_progress_compare) and notes (the upsert with
// the annotation index triggers) stand for the two heaviest common families; a merge shows the
// fourteen-statement worst case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "events/projector.h"
#include "db/database.h"

namespace {

using Json = nlohmann::json;
using qm::events::EventRow;

EventRow make_event(std::string id, std::string type, std::int64_t wall_ms, Json payload) {
  EventRow e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.hlc = {wall_ms, 0, "d"};
  e.payload = std::move(payload);
  return e;
}

struct BenchDb {
  explicit BenchDb(const char* name)
      : dir(qm::bench::bench_dir(name)), opened(qm::db::open_database(dir)) {
    qm::events::apply_domain_event(
        opened.connection,
        make_event("import", "book.imported", 1, {{"bookId", "b1"}, {"title", "T"}, {"format", "epub"}, {"fileName", "f"}}));
  }
  ~BenchDb() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  qm::db::OpenedDatabase opened;
};

void apply_page(qm::sql::Connection& conn, const std::vector<EventRow>& page) {
  conn.exec("BEGIN");
  for (const auto& e : page) qm::events::apply_domain_event(conn, e);
  conn.exec("ROLLBACK");  // every iteration starts from the same rows
}

void BM_ApplyProgressPage(benchmark::State& state) {
  BenchDb db("projector-progress");
  std::vector<EventRow> page;
  for (int i = 0; i < 2000; ++i) {
    page.push_back(make_event("p" + std::to_string(i), "book.progressed", 1000 + i,
                              {{"bookId", "b1"}, {"progressPercent", i / 20.0}, {"locator", "epubcfi(/6/4!/4/2:0)"}}));
  }
  for (auto _ : state) apply_page(db.opened.connection, page);
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ApplyProgressPage)->Unit(benchmark::kMillisecond);

void BM_ApplyNotePage(benchmark::State& state) {
  BenchDb db("projector-notes");
  std::vector<EventRow> page;
  for (int i = 0; i < 2000; ++i) {
    page.push_back(make_event("n" + std::to_string(i), "note.created", 1000 + i,
                              {{"noteId", "n" + std::to_string(i)}, {"bookId", "b1"}, {"quotedText", "a quoted passage"},
                               {"body", "a note about it"}, {"anchor", "epubcfi(/6/4!/4/2:0)"}}));
  }
  for (auto _ : state) apply_page(db.opened.connection, page);
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ApplyNotePage)->Unit(benchmark::kMillisecond);

void BM_ApplyMerge(benchmark::State& state) {
  BenchDb db("projector-merge");
  std::vector<EventRow> page;
  for (int i = 0; i < 200; ++i) {
    page.push_back(make_event("m" + std::to_string(i), "book.merged", 1000 + i,
                              {{"keepId", "b1"}, {"mergedId", "x" + std::to_string(i)}}));
  }
  for (auto _ : state) apply_page(db.opened.connection, page);
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ApplyMerge)->Unit(benchmark::kMillisecond);

}  // namespace
