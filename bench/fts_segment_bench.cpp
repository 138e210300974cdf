// Throughput of qm_fts_segment, which every annotation write and the index rebuild run over the
// annotation text: called through SQL on Latin prose (words, accents, punctuation) and on CJK prose
// (runs of ideographs and kana broken by punctuation), in bytes of input per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "core/sqlite.h"
#include "reading/fts_segment.h"
#include "db/sql_functions.h"

namespace {

// Whole repetitions of `unit`, at least `bytes` long.
std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

constexpr std::string_view kLatinProse =
    "The café's old façade, half-hidden by ivy, faced the square; naïve visitors (and a few "
    "regulars) lingered there until 11:45 p.m. — Über-tired, they said. ";
constexpr std::string_view kCjkProse =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。我们在学习中文，"
    "한국어 문장도 섞여 있다。";

// The argument is the text's size: an annotation of about 1 KiB, and a long one of 64 KiB.
void segment_through_sql(benchmark::State& state, std::string_view prose) {
  const std::string text = repeat_to(prose, static_cast<std::size_t>(state.range(0)));
  auto conn = qm::sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  qm::db::register_sql_functions(conn);
  auto st = conn.prepare("SELECT length(qm_fts_segment(?1))");
  for (auto _ : state) {
    st.bind(1, text);
    st.step();
    benchmark::DoNotOptimize(st.column_int64(0));
    st.reset();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_FtsSegmentSqlLatin(benchmark::State& state) { segment_through_sql(state, kLatinProse); }
BENCHMARK(BM_FtsSegmentSqlLatin)->Arg(1 << 10)->Arg(64 << 10);

void BM_FtsSegmentSqlCjk(benchmark::State& state) { segment_through_sql(state, kCjkProse); }
BENCHMARK(BM_FtsSegmentSqlCjk)->Arg(1 << 10)->Arg(64 << 10);

void BM_FtsQueryBuilderCjk(benchmark::State& state) {
  const std::string search = "吾輩は猫である 名前";
  for (auto _ : state) benchmark::DoNotOptimize(qm::reading::segment_fts_text(search));
}
BENCHMARK(BM_FtsQueryBuilderCjk);

}  // namespace
