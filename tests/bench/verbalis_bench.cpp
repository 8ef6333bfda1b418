// Translation library cost, without the model's own time:
//  - the LLM translator on 1,000 subtitle lines (chunking, prompt building,
//    request body, reply reading, line alignment), once with an in-process
//    HTTP client that hands back ready replies (the library's own cost), and
//    once against an instant loopback chat server (adds libcurl and the
//    loopback round trips; the server's own time is reported apart);
//  - the display-width chunker on mixed CJK/Latin lines.
// Reported per line ("per_line") and as bytes per second.
//
//   build/tests/bench/verbalis_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/fakechat.h"
#include "support/testutil.h"
#include "verbalis/translators/builtin.h"
#include "verbalis/translators/llm.h"
#include "verbalis/utils/text.h"

namespace {

using namespace verbalis;

constexpr size_t kLines = 1000;

const std::vector<std::string>& subtitle_lines() {
  static const std::vector<std::string> lines = [] {
    const std::vector<std::string> pool = {
        "I told you we should have left before the storm came in.",
        "我们得在天黑之前赶到山那边。",
        "Wait, did you hear that? Something is moving outside.",
        "这不是你的错，别再责怪自己了。",
        "The meeting starts at nine, so please don't be late again.",
        "東京の天気は明日から崩れるそうです。",
        "OK 好的，我们明天 10 点见。",
        "Nobody knows where the old map ended up after the fire.",
    };
    std::vector<std::string> out;
    for (size_t i = 0; i < kLines; ++i) out.push_back(pool[i % pool.size()] + " #" + std::to_string(i));
    return out;
  }();
  return lines;
}

TranslatorConfig bench_config(const std::string& tmpl, const std::string& base) {
  TranslatorConfig cfg;
  cfg.translator_type = "llm";
  cfg.source_lang = "en";
  cfg.target_lang = "zh";
  LLMConfig llm;
  llm.provider = "custom";
  llm.model = "bench";
  llm.api_key = "sk-bench";
  llm.base_url = base;
  llm.template_name = tmpl;
  cfg.llm = llm;
  return cfg;
}

// Hands back the prepared reply of each chunk in turn, with no network.
class ReadyReplies : public sonara::HttpClient {
 public:
  explicit ReadyReplies(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {}
  sonara::HttpResponse send(const sonara::HttpRequest& req) override {
    benchmark::DoNotOptimize(req.body->size());
    sonara::HttpResponse r;
    r.status = 200;
    r.body = bodies_[next_++ % bodies_.size()];
    return r;
  }
  sonara::HttpResponse download(const sonara::HttpRequest&, const std::filesystem::path&,
                                const sonara::HttpProgress&) override {
    return {};
  }

 private:
  std::vector<std::string> bodies_;
  size_t next_ = 0;
};

// The replies a model would give for each chunk of the lines, in the template's layout.
std::vector<std::string> replies_for(const std::string& tmpl, const TranslatorConfig& cfg) {
  std::vector<std::string> bodies;
  for (const auto& chunk : split_by_display_width(subtitle_lines(), cfg.chunk.max_chars, cfg.chunk.min_chunk_ratio)) {
    std::string text;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (tmpl == "default") {
        text += "#" + std::to_string(i + 1) + "\nOriginal>\n" + chunk[i] + "\nTranslation>\n译文 " + chunk[i] + "\n\n";
      } else {
        text += (i ? "\n" : "") + std::string("译文 ") + chunk[i];
      }
    }
    if (tmpl == "default") text += "<summary>一段对话。</summary>\n<scene>夜晚的房间。</scene>";
    bodies.push_back(sonara::testing::FakeChat::completion(text));
  }
  return bodies;
}

void BM_LLMTranslateInProcess(benchmark::State& state, const std::string& tmpl) {
  register_builtin_translators();
  const TranslatorConfig cfg = bench_config(tmpl, "http://unused.invalid/v1");
  ReadyReplies http(replies_for(tmpl, cfg));
  LLMTranslator t(cfg, http);
  t._setup();
  for (auto _ : state) {
    TranslationResult r = t.translate(subtitle_lines(), "en", "zh");
    if (r.texts.size() != kLines) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_LLMTranslateInProcess, brief, std::string("brief"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LLMTranslateInProcess, default, std::string("default"))->Unit(benchmark::kMillisecond);

void BM_LLMTranslateLoopback(benchmark::State& state, const std::string& tmpl) {
  sonara::testing::clear_proxy_env();
  register_builtin_translators();
  std::vector<std::string> bodies;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> server_ns{0};
  sonara::testing::LoopServer server([&](httplib::Server& s, sonara::testing::LoopServer&) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      const auto t0 = std::chrono::steady_clock::now();
      // Not a JSON type: the server would gzip JSON for a client that accepts
      // it, which costs the server milliseconds per reply.
      res.set_content(bodies[next++ % bodies.size()], "application/octet-stream");
      server_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    });
  });
  const TranslatorConfig cfg = bench_config(tmpl, server.url() + "/v1");
  bodies = replies_for(tmpl, cfg);
  auto t = make_translator<LLMTranslator>(cfg);
  for (auto _ : state) {
    TranslationResult r = t->translate(subtitle_lines(), "en", "zh");
    if (r.texts.size() != kLines) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["server_us_per_line"] =
      static_cast<double>(server_ns.load()) / 1e3 / static_cast<double>(state.iterations() * kLines);
  state.counters["requests"] = static_cast<double>(bodies.size());
}
BENCHMARK_CAPTURE(BM_LLMTranslateLoopback, brief, std::string("brief"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LLMTranslateLoopback, default, std::string("default"))->Unit(benchmark::kMillisecond);

void BM_ChunkerMixed(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    for (const auto& l : subtitle_lines()) lines.push_back(l);
  }
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    auto chunks = split_by_display_width(lines, 4500, 0.5);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ChunkerMixed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
