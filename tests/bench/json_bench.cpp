// The one JSON reader on large documents: reading must stay linear in the
// text whatever its shape. A state file of a million empty results (3 MB)
// is read by every command, so it must take well under a second.
// Run by hand: build/tests/bench/json_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/jsonio.h"

namespace {

// [{},{},...] with `count` empty objects: about 3 bytes each.
std::string empty_objects(int64_t count) {
  std::string text = "[";
  text.reserve(static_cast<size_t>(count) * 3 + 2);
  for (int64_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  text += ']';
  return text;
}

// {"results":[{"start":..,"end":..,"text":".."}, ...]}: the shape of a task's
// saved results, `count` of them.
std::string results(int64_t count) {
  std::string text = R"({"task_id":"t","results":[)";
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"start":)" + std::to_string(i) + R"(.5,"end":)" + std::to_string(i + 1) +
            R"(.25,"text":"第 )" + std::to_string(i) + R"( 句字幕","language":"zh"})";
  }
  text += "]}";
  return text;
}

// {"w0":0,"w1":1,...}: one object of `count` keys, the shape of a
// tokenizer's vocabulary.
std::string wide_object(int64_t count) {
  std::string text = "{";
  for (int64_t i = 0; i < count; ++i) text += (i ? ",\"w" : "\"w") + std::to_string(i) + "\":" + std::to_string(i);
  text += '}';
  return text;
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    sonara::Json value = sonara::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_EmptyObjects(benchmark::State& state) { parse(state, empty_objects(state.range(0))); }
void BM_Results(benchmark::State& state) { parse(state, results(state.range(0))); }
void BM_WideObject(benchmark::State& state) { parse(state, wide_object(state.range(0))); }

}  // namespace

BENCHMARK(BM_EmptyObjects)->Arg(10'000)->Arg(30'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Results)->Arg(60'000)->Arg(300'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObject)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
