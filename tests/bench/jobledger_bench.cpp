// The task index: one page over 100,000 indexed tasks, and a full rebuild
// from 10,000 task folders.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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

void BM_QueryPage(benchmark::State& state) {
  static sonara::testing::TempDir tmp;
  static std::unique_ptr<TaskIndexStore> store;
  if (!store) {
    store = std::make_unique<TaskIndexStore>(TaskIndexOptions{tmp / "tasks.db", tmp / "output", nullptr});
    store->ensure_initialized();
    // Filled in one transaction: the figure is the page read, not the fill.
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
      sqlite3_bind_text(st, 5, i % 2 ? "microphone" : "loopback", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const long long page = state.range(0);
  const char* source = state.range(1) ? "microphone" : "all";
  for (auto _ : state) {
    auto result = store->query_tasks("all", source, "", page, 20);
    benchmark::DoNotOptimize(result);
  }
}
// First page, a middle page and the last page; every source, then one source.
BENCHMARK(BM_QueryPage)->Args({1, 0})->Args({2500, 0})->Args({5000, 0})->Args({1, 1})->Args({2500, 1})
    ->Unit(benchmark::kMillisecond);

void BM_QuerySearch(benchmark::State& state) {
  sonara::testing::TempDir tmp;
  TaskIndexStore store(TaskIndexOptions{tmp / "tasks.db", tmp / "output", nullptr});
  store.ensure_initialized();
  sqlite3* db = nullptr;
  sqlite3_open((tmp / "tasks.db").string().c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tasks (task_id, description, created_at) VALUES (?, ?, ?)", -1, &st, nullptr);
  for (int i = 0; i < 100000; ++i) {
    std::string id = "t" + std::to_string(i), desc = "meeting " + std::to_string(i), created = created_at(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, desc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (auto _ : state) {
    auto result = store.query_tasks("all", "all", "99", 1, 20);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_QuerySearch)->Unit(benchmark::kMillisecond);

void BM_Rebuild10k(benchmark::State& state) {
  sonara::testing::TempDir tmp;
  fs::path out = tmp / "output";
  for (int i = 0; i < 10000; ++i) {
    std::string id = "20250101_1200_" + std::to_string(100000 + i);
    fs::create_directories(out / id);
    std::ofstream(out / id / "session.json")
        << R"({"task_id": ")" << id << R"(", "description": "任务 )" << i << R"(", "created_at": ")"
        << created_at(i) << R"(", "ended_at": null, "duration": 61.5, "status": "completed", "config": )"
        << R"({"audio_source": "microphone", "source_lang": "en", "target_lang": "zh", "model_id": "whisper", )"
        << R"("distribution": "ggml", "engine": "whisper.cpp", "keep_audio": true}, "audio_file": "audio.wav", )"
        << R"("sample_rate": 16000, "chunk_count": 40, "realtime_results": [{"index": 0, "text": "hello"}], )"
        << R"("result_count": 1, "retranscribe_status": null})";
  }
  TaskIndexStore store(TaskIndexOptions{tmp / "tasks.db", out, nullptr});
  for (auto _ : state) store.rebuild();
}
BENCHMARK(BM_Rebuild10k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
