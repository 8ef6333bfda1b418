// The hallucination filter built with a large supplement file: building it
// must stay linear in the phrases (a live start waits for it), and a check
// against every substring phrase is what each utterance then costs.
// Run by hand: build/tests/bench/blacklist_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/jsonio.h"
#include "sonara_engine/phantomsieve.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// A supplement file of `count` distinct short phrases, all substring phrases
// or all exact ones (well under the file's 4 MiB cap).
fs::path write_supplement(const fs::path& dir, int64_t count, bool partial) {
  sonara::Json phrases = sonara::Json::array();
  for (int64_t i = 0; i < count; ++i) phrases.push_back("p" + std::to_string(i));
  sonara::Json doc = sonara::Json::object();
  doc[partial ? "partial_match" : "complete_match"] = {{"phrases", phrases}};
  const fs::path path = dir / (std::string(partial ? "partial-" : "complete-") + std::to_string(count) + ".json");
  const std::string text = sonara::dump_json(doc, -1);  // one line: 300,000 phrases stay under the cap
  if (text.size() > sonara::MAX_BLACKLIST_FILE_BYTES) throw std::runtime_error("supplement over the size cap");
  sonara::write_text_atomic(path, text);
  return path;
}

sonara::HallucinationFilterOptions options_for(const fs::path& path) {
  sonara::HallucinationFilterOptions o;
  o.blacklist_path = path.string();
  return o;
}

void build_filter(benchmark::State& state, bool partial) {
  sonara::get_logger().set_level(sonara::LogLevel::kError);
  sonara::testing::TempDir dir;
  const fs::path path = write_supplement(dir.path(), state.range(0), partial);
  for (auto _ : state) {
    sonara::HallucinationFilter f(options_for(path));
    benchmark::DoNotOptimize(f.get_stats());
  }
  state.counters["phrases"] = static_cast<double>(state.range(0));
}

void BM_BuildWithSubstringPhrases(benchmark::State& state) { build_filter(state, true); }
void BM_BuildWithExactPhrases(benchmark::State& state) { build_filter(state, false); }

// One check of a long utterance that matches no phrase: every substring
// phrase is tried.
void BM_CheckAgainstSubstringPhrases(benchmark::State& state) {
  sonara::get_logger().set_level(sonara::LogLevel::kError);
  sonara::testing::TempDir dir;
  sonara::HallucinationFilter f(options_for(write_supplement(dir.path(), state.range(0), true)));
  const std::string text = "今天的天气非常好，我们一起去公园散步，然后回家吃饭。";
  for (auto _ : state) benchmark::DoNotOptimize(f.is_hallucination(text, 3.0));
}

BENCHMARK(BM_BuildWithSubstringPhrases)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildWithExactPhrases)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckAgainstSubstringPhrases)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
