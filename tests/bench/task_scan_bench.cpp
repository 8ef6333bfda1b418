// What saved tasks cost every command: the scan for killed runs that each
// command start makes (recover_interrupted_tasks over the output root), and
// the task table (list_tasks), over 1,000 tasks of a one-hour live run each
// (1,800 results of one recognised segment and a translation, some 480 KB of
// session.json a task). The same tasks in the layout the program writes
// (indented) and written compactly on one line, as another program or a
// hand edit leaves them.
// Run by hand: build/tests/bench/task_scan_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/jsonio.h"
#include "sonara_engine/jobbook.h"
#include "support/testutil.h"
#include "taskcopies.h"

namespace {

namespace fs = std::filesystem;
constexpr int kTasks = 1000;
constexpr int kResults = 1800;  // one result every 2 seconds for an hour

// 1,000 finished one-hour tasks in one layout, made from one real task with
// its id and creation time changed.
class TaskTree {
 public:
  explicit TaskTree(bool compact) {
    sonara::FakeClock clock;
    const fs::path seed_root = dir_ / "seed";
    sonara::TaskManager seed(seed_root, clock);
    auto task = seed.create_task(sonara::Json{{"model_id", "whisper-small"}, {"engine", "pywhispercpp"},
                                              {"source_lang", "en"}, {"target_lang", "zh"}, {"keep_audio", false},
                                              {"audio_source", "loopback"}});
    for (int i = 0; i < kResults; ++i) {
      const double start = i * 2.0;
      const std::string text = "Sentence number " + std::to_string(i) + " of the talk, as recognised.";
      sonara::Json segment = {{"text", text}, {"start", start}, {"end", start + 1.75}, {"probability", 0.87}};
      task->add_result(text, "transcription", "en",
                       {.translation = "演讲的第 " + std::to_string(i) + " 句，识别结果。",
                        .segments = sonara::Json::array({segment}),
                        .timestamp = start});
    }
    task->add_audio_chunk(std::string(32000, '\0'));
    seed.finish_current_task();
    const std::string seed_id = task->task_id;
    std::string state = sonara::testing::read_file(seed_root / seed_id / "session.json");
    if (compact) state = sonara::dump_json(sonara::parse_json(state), -1);
    const std::string script = sonara::testing::read_file(seed_root / seed_id / "script.txt");

    root_ = dir_ / "output";
    bytes_ = sonara::bench::copy_task(state, script, seed_id, root_, kTasks).state_bytes;
  }
  const fs::path& root() const { return root_; }
  size_t bytes() const { return bytes_; }

 private:
  sonara::testing::TempDir dir_;
  fs::path root_;
  size_t bytes_ = 0;
};

const TaskTree& tree(bool compact) {
  if (compact) {
    static const TaskTree t(true);
    return t;
  }
  static const TaskTree t(false);
  return t;
}

void counters(benchmark::State& state, const TaskTree& t) {
  state.counters["tasks"] = kTasks;
  state.counters["tree_MB"] = static_cast<double>(t.bytes()) / 1e6;
  state.counters["load"] = sonara::testing::load_average();
}

// A command start: the task root of the output root and its scan for tasks
// left running (there are none: every task is finished).
void BM_CommandStart(benchmark::State& state) {
  const TaskTree& t = tree(state.range(0) != 0);
  for (auto _ : state) {
    sonara::TaskManager tasks(t.root());
    auto recovered = tasks.recover_interrupted_tasks();
    if (!recovered.empty()) state.SkipWithError("a finished task was recovered");
    benchmark::DoNotOptimize(recovered);
  }
  counters(state, t);
}
BENCHMARK(BM_CommandStart)->ArgName("compact")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The task table: every task's summary.
void BM_ListTasks(benchmark::State& state) {
  const TaskTree& t = tree(state.range(0) != 0);
  sonara::TaskManager tasks(t.root());
  for (auto _ : state) {
    auto list = tasks.list_tasks();
    if (list.size() != kTasks || list[0]["result_count"] != kResults) state.SkipWithError("listing lost tasks");
    benchmark::DoNotOptimize(list);
  }
  counters(state, t);
}
BENCHMARK(BM_ListTasks)->ArgName("compact")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
