// The one JSON reader on large documents: reading must stay linear in the
// text whatever its shape, and bounded in memory whatever the file. A state
// file of a million empty results (3 MB) is read by every command, so it must
// take well under a second.
//
// The Peak rows read the largest file each reader accepts, in the shapes that
// cost the most memory per byte of text, in a fresh process of their own (this
// program started again), and report that process's peak resident memory
// ("peak_MB", the whole process: the text, the value, the reader's own work).
// Run by hand: build/tests/bench/json_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "common/childproc.h"
#include "common/jsonio.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/phantomsieve.h"
#include "sonara_engine/utils/catalogcopy.h"
#include "sonara_engine/utils/catalogcopy_internal.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"
#include "voxmill/engines/bpetokens.h"

namespace {

namespace fs = std::filesystem;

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

// ---------------------------------------------------------------------------
// Peak memory of each reader at its limits

// The costliest shapes for `bytes` of text and `values` values. `wrap` puts
// the array or object where the reader's document holds it (text before and
// after, with the values they hold themselves).
struct Wrap {
  std::string before;
  std::string after;
  size_t values = 0;
};

enum class Shape { kEmptyObjects, kEmptyStrings, kShortStrings, kWideObject, kOneString, kResults };

// As many items `item(i)`, separated by commas inside `open` and `close`, as
// fit within `bytes` and `values` (each item holds `item_values`).
template <class Item>
std::string fill(const Wrap& wrap, char open, char close, size_t bytes, size_t values, size_t item_values, Item item) {
  std::string text = wrap.before;
  text += open;
  const size_t room = bytes - wrap.after.size() - 1;
  size_t left = values - wrap.values - 1;
  for (size_t i = 0; left >= item_values; ++i, left -= item_values) {
    const std::string next = item(i);
    if (text.size() + (i ? 1 : 0) + next.size() > room) break;
    if (i) text += ',';
    text += next;
  }
  text += close;
  return text + wrap.after;
}

std::string document(Shape shape, const Wrap& wrap, size_t bytes, size_t values) {
  switch (shape) {
    case Shape::kEmptyObjects:
      return fill(wrap, '[', ']', bytes, values, 1, [](size_t) { return std::string("{}"); });
    case Shape::kEmptyStrings:
      return fill(wrap, '[', ']', bytes, values, 1, [](size_t) { return std::string("\"\""); });
    case Shape::kShortStrings: {
      // Long enough to need memory of its own (past the 15 bytes a string
      // holds in place), as many as the value limit allows in the bytes.
      const size_t count = values - wrap.values - 1;
      const size_t per_item = (bytes - wrap.before.size() - wrap.after.size()) / count;
      const size_t length = std::max<size_t>(16, per_item > 3 ? per_item - 3 : 0);
      return fill(wrap, '[', ']', bytes, values, 1, [&](size_t i) {
        std::string s = std::to_string(i);
        return "\"" + std::string(length - s.size(), 'x') + s + "\"";
      });
    }
    case Shape::kWideObject:
      return fill(wrap, '{', '}', bytes, values, 1, [](size_t i) { return "\"k" + std::to_string(i) + "\":0"; });
    case Shape::kOneString:
      return wrap.before + "[\"" + std::string(bytes - wrap.before.size() - wrap.after.size() - 4, 'x') + "\"]" +
             wrap.after;
    case Shape::kResults:
      // A task's results as the live run writes them: 8 values and one
      // segment of 5 each.
      return fill(wrap, '[', ']', bytes, values, 14, [](size_t i) {
        const std::string n = std::to_string(i);
        return R"({"index":)" + n + R"(,"timestamp":)" + n + R"(.5,"type":"transcription","text":"第 )" + n +
               R"( 句字幕，识别结果","language":"zh","translation":"Subtitle number )" + n +
               R"(","segments":[{"text":"第 )" + n + R"( 句字幕","start":0.0,"end":2.5,"probability":0.93}]})";
      });
  }
  return {};
}

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::kEmptyObjects: return "empty objects";
    case Shape::kEmptyStrings: return "empty strings";
    case Shape::kShortStrings: return "short strings";
    case Shape::kWideObject: return "one wide object";
    case Shape::kOneString: return "one long string";
    case Shape::kResults: return "task results";
  }
  return "";
}

// The readers, as the programs call them, on the file at `path`.
enum class Reader { kTaskLoad, kTaskListing, kTaskRecovery, kAnyFile, kHubReply, kTokenizer, kBlacklist, kCatalog };

struct ReaderInfo {
  const char* name;
  size_t max_bytes;
  Wrap wrap;
};

ReaderInfo reader_info(Reader reader) {
  const Wrap task{R"({"task_id":"20250314_0930_k3x9qa","status":"completed","realtime_results":)", "}", 4};
  switch (reader) {
    case Reader::kTaskLoad: return {"task load (session.json)", sonara::JSON_MAX_FILE_BYTES, task};
    case Reader::kTaskListing: return {"task listing (session.json)", sonara::JSON_MAX_FILE_BYTES, task};
    case Reader::kTaskRecovery:
      // A run that ended without its finish: every command's start reads it
      // and writes it in its final form.
      return {"task recovery (session.json)",
              sonara::JSON_MAX_FILE_BYTES,
              {R"({"task_id":"20250314_0930_k3x9qa","status":"running","realtime_results":)", "}", 4}};
    case Reader::kAnyFile: return {"model state, manifests (64 MiB)", sonara::JSON_MAX_FILE_BYTES, {}};
    case Reader::kHubReply: return {"hub reply (32 MiB)", sonara::JSON_MAX_REPLY_BYTES, {}};
    case Reader::kTokenizer: return {"tokenizer.json (32 MiB)", voxmill::BPE_MAX_FILE_BYTES, {R"({"v":)", "}", 2}};
    case Reader::kBlacklist:
      return {"blacklist.json", sonara::MAX_BLACKLIST_FILE_BYTES, {R"({"partial_match":{"phrases":)", "}}", 3}};
    case Reader::kCatalog: return {"model catalog", sonara::weightkit::MAX_MODEL_CATALOG_BYTES, {R"({"models":)", "}", 2}};
  }
  return {};
}

// In the child: reads the file through the reader and prints the peak.
int read_child(Reader reader, const fs::path& path) {
  sonara::logger().set_level(sonara::LogLevel::kCritical);
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  std::string failed;
  try {
    switch (reader) {
      case Reader::kTaskLoad:
        got = sonara::TaskManager(path.parent_path().parent_path()).load_task(path.parent_path().filename()).size();
        break;
      case Reader::kTaskListing:
        got = sonara::TaskManager(path.parent_path().parent_path()).list_tasks().size();
        break;
      case Reader::kTaskRecovery: {
        // On a copy: the file stays for the next run.
        const fs::path root = path.parent_path().parent_path().parent_path() / "recovery";
        fs::remove_all(root);
        fs::create_directories(root / path.parent_path().filename());
        fs::copy_file(path, root / path.parent_path().filename() / "session.json");
        got = sonara::TaskManager(root).recover_interrupted_tasks().size();
        break;
      }
      case Reader::kAnyFile: got = sonara::read_json_file(path).size(); break;
      case Reader::kHubReply: {
        // The reply's body is in memory before it is parsed.
        const std::string body = sonara::read_text_file(path, sonara::JSON_MAX_FILE_BYTES);
        got = sonara::parse_json(body, {sonara::JSON_MAX_DEPTH, sonara::JSON_MAX_REPLY_BYTES}).size();
        break;
      }
      case Reader::kTokenizer:
        got = sonara::read_json_file(path, {voxmill::BPE_MAX_DEPTH, voxmill::BPE_MAX_FILE_BYTES}).size();
        break;
      case Reader::kBlacklist: {
        sonara::HallucinationFilterOptions o;
        o.blacklist_path = path.string();
        sonara::HallucinationFilter filter(o);
        got = filter.partial_match_phrases().size();
        break;
      }
      case Reader::kCatalog: got = sonara::weightkit::_read_catalog_file(path).size(); break;
    }
  } catch (const std::exception& e) {
    failed = e.what();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %.1f %zu %d\n", usage.ru_maxrss, ms, got, failed.empty() ? 1 : 0);
  if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.substr(0, 300).c_str());
  return 0;
}

// The files, made once per run.
class Files {
 public:
  fs::path get(Reader reader, Shape shape) {
    const auto key = std::make_pair(static_cast<int>(reader), static_cast<int>(shape));
    if (auto it = made_.find(key); it != made_.end()) return it->second;
    const ReaderInfo info = reader_info(reader);
    const fs::path dir = dir_.path() / (std::to_string(key.first) + "_" + std::to_string(key.second)) /
                         "20250314_0930_k3x9qa";
    fs::create_directories(dir);
    const fs::path path = dir / "session.json";
    sonara::testing::write_file(path, document(shape, info.wrap, info.max_bytes, sonara::JSON_MAX_VALUES));
    return made_[key] = path;
  }

 private:
  sonara::testing::TempDir dir_;
  std::map<std::pair<int, int>, fs::path> made_;
};

Files& files() {
  static Files f;
  return f;
}

void BM_Peak(benchmark::State& state, Reader reader, Shape shape) {
  const fs::path path = files().get(reader, shape);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    sonara::RunOptions o;
    o.timeout_s = 600;
    o.search_path = false;
    const sonara::RunResult r = sonara::run_process(
        {exe, "--read-child", std::to_string(static_cast<int>(reader)), path.string()}, o);
    long peak_kb = 0;
    double ms = 0;
    size_t got = 0;
    int read = 0;
    if (std::sscanf(r.out.c_str(), "%ld %lf %zu %d", &peak_kb, &ms, &got, &read) != 4) {
      state.SkipWithError(("child failed: " + r.err).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["read"] = read;  // 0: refused (the reason on standard error)
    state.counters["items"] = static_cast<double>(got);  // the reader's count (recovery: tasks recovered)
    if (!read) std::fprintf(stderr, "%s: %s", reader_info(reader).name, r.err.c_str());
  }
  state.SetLabel(std::string(reader_info(reader).name) + ", " + shape_name(shape));
}

void register_peaks() {
  const Shape all[] = {Shape::kEmptyObjects, Shape::kEmptyStrings, Shape::kShortStrings,
                       Shape::kWideObject,   Shape::kOneString,    Shape::kResults};
  auto add = [](Reader reader, Shape shape) {
    benchmark::RegisterBenchmark("BM_Peak", BM_Peak, reader, shape)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (Shape s : all) add(Reader::kTaskLoad, s);
  add(Reader::kTaskListing, Shape::kShortStrings);
  add(Reader::kTaskListing, Shape::kResults);
  add(Reader::kTaskRecovery, Shape::kShortStrings);
  add(Reader::kTaskRecovery, Shape::kResults);
  add(Reader::kAnyFile, Shape::kShortStrings);
  add(Reader::kHubReply, Shape::kShortStrings);
  add(Reader::kTokenizer, Shape::kShortStrings);
  add(Reader::kTokenizer, Shape::kWideObject);
  add(Reader::kBlacklist, Shape::kShortStrings);
  add(Reader::kBlacklist, Shape::kEmptyObjects);
  add(Reader::kCatalog, Shape::kShortStrings);
  add(Reader::kCatalog, Shape::kEmptyObjects);
}

}  // namespace

BENCHMARK(BM_EmptyObjects)->Arg(10'000)->Arg(30'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Results)->Arg(60'000)->Arg(300'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObject)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read-child") == 0) {
    return read_child(static_cast<Reader>(std::stoi(argv[2])), argv[3]);
  }
  register_peaks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
