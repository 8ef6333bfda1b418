// The task root over 10,000 saved tasks: what the task table (listing), the
// history view's description edit and a task load cost per task.
// Run by hand: build/tests/bench/jobbook_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sonara_engine/jobbook.h"
#include "support/testutil.h"
#include "taskcopies.h"

namespace {

namespace fs = std::filesystem;
constexpr int kTasks = 10000;

// 10,000 finished tasks of 12 results each (about 5 KB of session.json), made
// from one real task with its id and creation time changed.
class TaskRoot {
 public:
  TaskRoot() {
    sonara::FakeClock clock;
    fs::path seed_root = dir_ / "seed";
    sonara::TaskManager seed(seed_root, clock);
    auto task = seed.create_task(sonara::Json{{"model_id", "whisper-small"}, {"engine", "pywhispercpp"},
                                              {"source_lang", "en"}, {"target_lang", "zh"}, {"keep_audio", false}});
    for (int i = 0; i < 12; ++i) {
      task->add_audio_chunk(std::string(32000, '\0'));
      task->add_result("Sentence number " + std::to_string(i) + " of the talk, as recognised.", "transcription", "en",
                       {.translation = "演讲的第 " + std::to_string(i) + " 句，识别结果。", .timestamp = i * 2.5});
    }
    seed.finish_current_task();
    const std::string seed_id = task->task_id;
    const std::string state = sonara::testing::read_file(seed_root / seed_id / "session.json");
    const std::string script = sonara::testing::read_file(seed_root / seed_id / "script.txt");

    root_ = dir_ / "output";
    ids_ = sonara::bench::copy_task(state, script, seed_id, root_, kTasks).ids;
  }
  const fs::path& root() const { return root_; }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  sonara::testing::TempDir dir_;
  fs::path root_;
  std::vector<std::string> ids_;
};

const TaskRoot& task_root() {
  static const TaskRoot r;
  return r;
}

// Seconds per task, shown as the counter "per_task".
void per_task(benchmark::State& state, int64_t tasks_per_iteration) {
  state.counters["per_task"] = benchmark::Counter(static_cast<double>(state.iterations() * tasks_per_iteration),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ListTasks(benchmark::State& state) {
  sonara::TaskManager tasks(task_root().root());
  for (auto _ : state) {
    auto list = tasks.list_tasks();
    if (list.size() != kTasks) state.SkipWithError("listing lost tasks");
    benchmark::DoNotOptimize(list);
  }
  per_task(state, kTasks);
}
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration describes the next task (read, change one key, atomic rewrite).
void BM_DescribeTask(benchmark::State& state) {
  sonara::TaskManager tasks(task_root().root());
  const auto& ids = task_root().ids();
  size_t next = 0;
  for (auto _ : state) {
    tasks.set_task_description(ids[next], "第 " + std::to_string(next) + " 次会议");
    next = (next + 1) % ids.size();
  }
  per_task(state, 1);
}
BENCHMARK(BM_DescribeTask)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadTask(benchmark::State& state) {
  sonara::TaskManager tasks(task_root().root());
  const auto& ids = task_root().ids();
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tasks.load_task(ids[next]));
    next = (next + 1) % ids.size();
  }
  per_task(state, 1);
}
BENCHMARK(BM_LoadTask)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
