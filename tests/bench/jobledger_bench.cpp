// The task index: one page over 100,000 indexed tasks (first, middle and last
// page; every source, one source, both system-audio sources; no time range
// and the last year), a text search, the first page after a write (nothing
// cached), and a full rebuild from 10,000 task folders.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "sonara_gui/core/jobledger.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using sonara::gui::TaskIndexOptions;
using sonara::gui::TaskIndexStore;

std::string created_at(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, (i / 24) % 60,
                (i / 1440) % 60);
  return buf;
}

// Local 2026-01-15T12:00:00, a millisecond later on every reading: each query's
// time bound differs from the one before, as with the real clock.
class TickingClock : public sonara::Clock {
 public:
  TickingClock() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    start_ = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  std::chrono::system_clock::time_point now() const override {
    return start_ + std::chrono::milliseconds(ticks_.fetch_add(1));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }

 private:
  std::chrono::system_clock::time_point start_;
  mutable std::atomic<long long> ticks_{0};
};

const char* source_of(int i) { return i % 2 ? "microphone" : i % 4 ? "screencapture" : "loopback"; }

// 100,000 rows, filled in one transaction: the figures are the reads, not the fill.
TaskIndexStore& big_store() {
  static sonara::testing::TempDir tmp;
  static TickingClock clock;
  static std::unique_ptr<TaskIndexStore> store;
  if (!store) {
    store = std::make_unique<TaskIndexStore>(TaskIndexOptions{tmp / "tasks.db", tmp / "output", &clock});
    store->ensure_initialized();
    sqlite3* db = nullptr;
    sqlite3_open((tmp / "tasks.db").string().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tasks (task_id, description, created_at, ended_at, duration, status, "
                       "result_count, audio_source, model_id) VALUES (?, ?, ?, ?, 12.5, 'completed', 7, ?, 'm')",
                       -1, &st, nullptr);
    for (int i = 0; i < 100000; ++i) {
      std::string id = "20250101_1200_" + std::to_string(100000 + i);
      std::string desc = "会议记录 meeting " + std::to_string(i);
      std::string created = created_at(i);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, desc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, created.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, created.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, source_of(i), -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  return *store;
}

const char* const kSources[] = {"all", "microphone", "loopback"};
const char* const kRanges[] = {"all", "year"};

// Args: where (0 first page, 1 middle, 2 last), source (kSources), time range (kRanges).
void BM_QueryPage(benchmark::State& state) {
  TaskIndexStore& store = big_store();
  const char* source = kSources[state.range(1)];
  const char* range = kRanges[state.range(2)];
  const long long pages = store.query_tasks(range, source, "", 1, 20)["totalPages"].get<long long>();
  const long long page = state.range(0) == 0 ? 1 : state.range(0) == 1 ? (pages + 1) / 2 : pages;
  for (auto _ : state) {
    auto result = store.query_tasks(range, source, "", page, 20);
    benchmark::DoNotOptimize(result);
  }
  state.counters["page"] = static_cast<double>(page);
  state.counters["total"] = static_cast<double>(store.query_tasks(range, source, "", 1, 20)["total"].get<long long>());
}
BENCHMARK(BM_QueryPage)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"where", "source", "range"})
    ->Unit(benchmark::kMillisecond);

// "99" is in 3,691 tasks, "9999" in 20.
const char* const kWords[] = {"99", "9999"};

// The same search again. Args: where (0 first page, 1 middle, 2 last), word (kWords).
void BM_QuerySearch(benchmark::State& state) {
  TaskIndexStore& store = big_store();
  const char* word = kWords[state.range(1)];
  const long long pages = store.query_tasks("all", "all", word, 1, 5)["totalPages"].get<long long>();
  const long long page = state.range(0) == 0 ? 1 : state.range(0) == 1 ? (pages + 1) / 2 : pages;
  for (auto _ : state) {
    auto result = store.query_tasks("all", "all", word, page, 5);
    benchmark::DoNotOptimize(result);
  }
  state.counters["page"] = static_cast<double>(page);
}
BENCHMARK(BM_QuerySearch)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"where", "word"})
    ->Unit(benchmark::kMillisecond);

// A description edit, then the first page: the write, then the page with its
// total counted afresh. Args: source (kSources; 3 and 4 = every source and the
// words of kWords), time range.
void BM_QueryAfterWrite(benchmark::State& state) {
  TaskIndexStore& store = big_store();
  const bool search = state.range(0) >= 3;
  const char* source = search ? "all" : kSources[state.range(0)];
  const char* word = search ? kWords[state.range(0) - 3] : "";
  const char* range = kRanges[state.range(1)];
  long long n = 0;
  for (auto _ : state) {
    store.update_description("20250101_1200_100007", "会议记录 meeting " + std::to_string(n++));
    auto result = store.query_tasks(range, source, word, 1, 20);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_QueryAfterWrite)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"source", "range"})
    ->Unit(benchmark::kMillisecond);

// The description edit alone, for the difference.
void BM_Write(benchmark::State& state) {
  TaskIndexStore& store = big_store();
  long long n = 0;
  for (auto _ : state) store.update_description("20250101_1200_100007", "会议记录 meeting " + std::to_string(n++));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Rebuild10k(benchmark::State& state) {
  sonara::testing::TempDir tmp;
  fs::path out = tmp / "output";
  for (int i = 0; i < 10000; ++i) {
    std::string id = "20250101_1200_" + std::to_string(100000 + i);
    fs::create_directories(out / id);
    std::ofstream(out / id / "session.json")
        << R"({"task_id": ")" << id << R"(", "description": "任务 )" << i << R"(", "created_at": ")"
        << created_at(i) << R"(", "ended_at": null, "duration": 61.5, "status": "completed", "config": )"
        << R"({"audio_source": ")" << source_of(i) << R"(", "source_lang": "en", "target_lang": "zh", )"
        << R"("model_id": "whisper", "distribution": "ggml", "engine": "whisper.cpp", "keep_audio": true}, )"
        << R"("audio_file": "audio.wav", "sample_rate": 16000, "chunk_count": 40, )"
        << R"("realtime_results": [{"index": 0, "text": "hello"}], "result_count": 1, "retranscribe_status": null})";
  }
  TaskIndexStore store(TaskIndexOptions{tmp / "tasks.db", out, nullptr});
  for (auto _ : state) store.rebuild();
}
BENCHMARK(BM_Rebuild10k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
