/*
 * Turns queued speech segments into text on a worker thread, with the engine, the queues and the
 * running flag held in one Shared object that the transcriber and its worker both own. put_audio
 * numbers a segment and queues it; process_loop takes it, process_segment converts, decodes and
 * filters it, and get_result hands out what was accepted. start() loads the engine before it sets
 * the flag and launches the worker. stop() clears the flag before it empties the queues and waits,
 * so the worker discards what it holds instead of adding more.
 */
#include "sonara_engine/ggmlscribe.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "common/audioconvert.h"
#include "common/blockingqueue.h"
#include "common/errors.h"
#include "common/textform.h"
#include "common/textrules.h"
#include "sonara_engine/utils/log.h"
#include "voxmill/factory.h"

namespace sonara {

namespace {

using Seconds = std::chrono::duration<double>;

// A function-local static is set up on first use, whichever thread gets there first, so the worker
// and the caller can both log through it.
Logger& log() {
  static Logger& l = get_logger();
  return l;
}

// stop() puts nothing on the input queue to wake the worker, so this wait bounds how long an idle
// worker takes to notice a cleared flag: about half a second.
constexpr auto kInputWait = std::chrono::milliseconds(500);
constexpr const char* kLibraryMissing = "未安装 voxmill，请先确保依赖已正确安装。";
constexpr const char* kAbandonWarning = "[Transcriber.stop] 转录线程未能在超时时间内退出";

// The kind and message of the exception being handled, for the worker's log.
std::string current_exception_trace() {
  // Stays "unknown" when the runtime reports no type for the exception.
  std::string type = "unknown";
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    // The demangler returns a malloc'd buffer, hence the free below, which also accepts null. On
    // failure the mangled name is used.
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : t->name();
    std::free(name);
  }
  return type + ": " + error_text(std::current_exception());
}

}  // namespace

// The worker's closure holds its own shared_ptr to this, so the state does not depend on the
// Transcriber's address or on its pointer staying set.
struct Transcriber::Shared {
  explicit Shared(HallucinationFilterOptions filter_options, std::optional<std::string> lang)
      : language(std::move(lang)), phantomsieve(std::move(filter_options)) {}

  // Hands out a counted copy, so the caller's engine survives a set_engine(nullptr) that comes
  // right after the lock is dropped.
  std::shared_ptr<voxmill::ASREngine> engine() const {
    std::lock_guard<std::mutex> lock(model_mu);
    return model;
  }
  void set_engine(std::shared_ptr<voxmill::ASREngine> e) {
    std::lock_guard<std::mutex> lock(model_mu);
    model = std::move(e);
  }

  const std::optional<std::string> language;
  HallucinationFilter phantomsieve;
  // A segment with its number among those put (from 1).
  struct Queued {
    uint64_t sequence = 0;
    std::string bytes;
  };
  BlockingQueue<Queued> input_queue;
  std::atomic<uint64_t> put_count{0};
  std::atomic<uint64_t> done_count{0};  // highest number the worker (or stop) is finished with

  // Raises the count and never lowers it, because stop() and the worker can both report. If stop()
  // has marked 5 while the worker still holds 3, the later call sees 5 and changes nothing. A
  // failed exchange reloads `seen`, so the test is repeated on the fresh value.
  void mark_done(uint64_t sequence) {
    uint64_t seen = done_count.load();
    while (seen < sequence && !done_count.compare_exchange_weak(seen, sequence)) {
    }
  }
  BlockingQueue<TranscriberOutput> output_queue;
  std::atomic<bool> is_running{false};
  mutable std::mutex model_mu;
  std::shared_ptr<voxmill::ASREngine> model;  // guarded by model_mu
};

namespace {

// One pass's work on a segment the worker took; false when the worker is to
// leave its loop.
bool process_segment(Transcriber::Shared& s, std::string bytes, uint64_t sequence);

void process_loop(const std::shared_ptr<Transcriber::Shared>& shared) {
  Transcriber::Shared& s = *shared;
  log().info("转录器工作线程已启动");
  // With the flag cleared and items left, the loop takes one more; process_segment then sees the
  // flag and returns false, so the rest is not decoded.
  while (s.is_running.load() || !s.input_queue.empty()) {
    try {
      std::optional<Transcriber::Shared::Queued> item = s.input_queue.get(true, kInputWait);
      // The wait timed out; going round again re-reads the flag.
      if (!item) continue;
      // Finished however the pass ends: a result queued, a hallucination
      // dropped, a failed decode, or the stop flag.
      struct MarkDone {
        // A destructor does this so that it also runs on the break and while an exception unwinds.
        // It fires after process_segment returns, so an accepted result is already on the output
        // queue when segments_done() reaches its number.
        Transcriber::Shared& s;
        uint64_t sequence;
        ~MarkDone() { s.mark_done(sequence); }
      } mark{s, item->sequence};
      if (!process_segment(s, std::move(item->bytes), item->sequence)) break;
    } catch (...) {
      // A failure costs one segment: it is logged and the loop goes on with the next, unless the
      // flag was cleared meanwhile.
      log().error("[Transcriber._process_loop] 转录循环错误: %s", error_text(std::current_exception()));
      log().error("[Transcriber._process_loop] 当前状态: is_running=%s, model_loaded=%s", s.is_running.load(),
                  s.engine() != nullptr);
      log().error("[Transcriber._process_loop] 堆栈信息:\n%s", current_exception_trace());
      if (!s.is_running.load()) {
        log().info("[Transcriber._process_loop] 检测到停止标志，退出循环");
        break;
      }
    }
  }
  log().info("[Transcriber._process_loop] 工作线程已停止 (is_running=%s)", s.is_running.load());
}

bool process_segment(Transcriber::Shared& s, std::string bytes, uint64_t sequence) {
  // Signed 16-bit little-endian samples as floats in [-1, 1); an odd length is refused.
  voxmill::AudioInput audio = pcm16_to_float(bytes);
  // Assigning a new string gives the PCM buffer back before the decode, so the bytes and their
  // float copy are not both held for its whole length.
  bytes = std::string();
  // Tested before the decode, the slow step, so a segment taken after stop() costs a conversion at
  // most.
  if (!s.is_running.load()) {
    log().info("转录器已停止，丢弃当前音频");
    return false;
  }

  // Elapsed time is for display: a steady clock cannot go backwards.
  const auto started = std::chrono::steady_clock::now();
  voxmill::TranscriptionResult result;
  {
    // Our own reference: an engine released meanwhile is freed after this decode.
    std::shared_ptr<voxmill::ASREngine> engine = s.engine();
    // Reached when release_model() is called on a running transcriber. The throw goes to
    // process_loop, which logs it, and segments keep failing this way until an engine is loaded
    // again.
    if (!engine) throw RuntimeError("模型未加载");
    voxmill::TranscribeOptions options;
    options.language = s.language;
    result = engine->transcribe(audio, options);
  }
  // Tested again because stop() may have emptied the output queue during the decode; a result
  // added now would be left over for the next run.
  if (!s.is_running.load()) {
    log().info("转录器已停止，丢弃当前结果");
    return false;
  }

  TranscriberOutput out;
  std::vector<std::string> texts;
  for (const auto& seg : result.segments) {
    out.segments.push_back({seg.text, seg.start, seg.end, seg.probability_or_zero()});
    texts.push_back(seg.text);
  }
  std::string full_text = result.text();
  // The engine's whole text is preferred; the joined pieces are a fallback. "a" and "b" become "a
  // b", and since pieces are not trimmed, a piece with its own leading space leaves two spaces
  // inside the text.
  if (full_text.empty()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) full_text += ' ';
      full_text += texts[i];
    }
  }
  full_text = strip_white_space(full_text);
  // The end of the last recognised span, not the length of the audio: speech ending at 2.4 in a
  // longer segment gives 2.4.
  const double duration = out.segments.empty() ? 0.0 : out.segments.back().end;

  if (s.phantomsieve.is_hallucination(full_text, duration)) {
    if (!full_text.empty()) log().debug("已过滤幻觉: %s", full_text);
    // True, as the worker should carry on. The caller gets no result for this segment and learns
    // of it through segments_done().
    return true;
  }
  // Only texts that passed the filter enter its history, so a dropped phrase does not count
  // towards later decisions.
  s.phantomsieve.update_history(full_text);
  const double elapsed = Seconds(std::chrono::steady_clock::now() - started).count();
  log().info("转录完成: %s (耗时: %ss)", full_text, fixed2(elapsed));

  out.text = std::move(full_text);
  out.language = !result.language.empty() ? std::optional<std::string>(result.language) : s.language;
  out.probability = 0.0;
  out.elapsed_time = elapsed;
  out.sequence = sequence;
  s.output_queue.put(std::move(out));
  return true;
}

// Builds the resolver's question from the options. {"model_size": "small"} sends legacy_model
// "small" with model_id and engine left empty, while distribution, provider and models_root still
// go along. A null model_size counts as absent.
weightkit::ResolvedModel resolve_choice(const TranscriberOptions& options, const TranscriberSeams& seams) {
  if (!options.extra.is_object()) throw TypeError("Transcriber 的附加参数必须是映射");
  std::optional<std::string> legacy;
  if (auto it = options.extra.find("model_size"); it != options.extra.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("model_size 必须是字符串");
    legacy = it->get<std::string>();
  }
  if (!seams.resolve_asr_model) throw ValueError("Transcriber 缺少模型解析函数");
  weightkit::AsrChoice choice;
  choice.model_id = legacy ? std::nullopt : std::optional<std::string>(options.model_id);
  choice.distribution = options.distribution;
  choice.engine = legacy ? std::nullopt : std::optional<std::string>(options.engine);
  choice.provider = options.provider;
  choice.models_root = options.models_root;
  choice.legacy_model = legacy;
  return seams.resolve_asr_model(choice);
}

}  // namespace

// ---- records -----------------------------------------------------------------

Json TranscriberOutput::to_json() const {
  Json segs = Json::array();
  for (const auto& s : segments) {
    Json e = Json::object();
    e["text"] = s.text;
    e["start"] = s.start;
    e["end"] = s.end;
    e["probability"] = s.probability;
    segs.push_back(std::move(e));
  }
  Json out = Json::object();
  out["text"] = text;
  // An empty Json is null, so the key is present even when no language is known.
  out["language"] = language ? Json(*language) : Json();
  out["probability"] = probability;
  out["segments"] = std::move(segs);
  out["elapsed_time"] = elapsed_time;
  return out;
}

// ---- set-up --------------------------------------------------------------------

TranscriberSeams default_transcriber_seams() {
  // data_dir is left empty, which selects the filter's standard folder.
  TranscriberSeams seams;
  seams.resolve_asr_model = [](const weightkit::AsrChoice& choice) { return weightkit::resolve_asr_model(choice); };
  seams.load_model = [](const ModelLoadRequest& r) -> std::shared_ptr<voxmill::ASREngine> {
    voxmill::LoadModelOptions o;
    o.model_id = r.model_id;
    o.distribution = r.distribution;
    o.engine = r.engine;
    o.provider = r.provider;
    o.models_root = r.models_root;
    o.engine_options = r.config;
    return voxmill::load_model(o);
  };
  return seams;
}

Transcriber::Transcriber(TranscriberOptions options) : Transcriber(std::move(options), default_transcriber_seams()) {}

// Passes both parameters by reference to the private constructor, so nothing has been moved out of
// them when resolve_choice reads them. If resolving throws, no member has been built and no
// destructor runs.
Transcriber::Transcriber(TranscriberOptions options, TranscriberSeams seams)
    : Transcriber(options, seams, resolve_choice(options, seams)) {}

// Members are initialised in declaration order, not in the order written here: stop_wait_ must
// stay declared before thread_, which reads it. The body uses seams_ because the parameter has
// been moved from by then.
Transcriber::Transcriber(TranscriberOptions& options, TranscriberSeams& seams, weightkit::ResolvedModel resolved)
    : model_id(std::move(resolved.model_id)),
      family(std::move(resolved.family)),
      engine(std::move(resolved.engine)),
      distribution(std::move(resolved.distribution)),
      provider(std::move(resolved.provider)),
      models_root(std::move(resolved.models_root)),
      language(options.language),
      seams_(std::move(seams)),
      stop_wait_(options.stop_wait),
      thread_(OwnedThreadOptions{"转录器", &get_logger(), stop_wait_, kAbandonWarning}) {
  Json kwargs = options.extra;
  // model_size was used up by resolve_choice. Erasing it first keeps it out of the debug line
  // about ignored options.
  kwargs.erase("model_size");
  config_ = std::move(_sanitize_load_kwargs(kwargs));
  HallucinationFilterOptions filter_options;
  filter_options.blacklist_path = options.blacklist_path;
  filter_options.data_dir = seams_.data_dir;
  shared_ = std::make_shared<Shared>(std::move(filter_options), language);
}

// Clears the flag first, so segments still queued are not decoded and the wait covers the current
// decode at most. Exceptions are swallowed because one leaving a destructor would end the program.
Transcriber::~Transcriber() {
  shared_->is_running.store(false);
  try {
    // A decode may outlast the bound (the warning says so); it is still waited
    // for, so nothing of ours, the engine above all, is used after we are gone.
    thread_.join_for(stop_wait_);
    thread_.wait_abandoned();
  } catch (...) {
  }
}

// An engine without an entry accepts no load options. A name must be listed here to get from the
// options' `extra` to the loader.
const std::map<std::string, std::set<std::string>>& Transcriber::_ALLOWED_LOAD_KWARGS() {
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"pywhispercpp", {"n_threads"}},
      {"sherpa-onnx", {"num_threads", "debug"}},
  };
  return kAllowed;
}

// The option name differs by engine and has to match the _ALLOWED_LOAD_KWARGS entry, or the
// constructor strips it.
Json Transcriber::get_realtime_params(const std::string& engine) {
  if (engine == "pywhispercpp") return Json{{"n_threads", 4}};
  if (engine == "sherpa-onnx") return Json{{"num_threads", 4}};
  return Json::object();
}

Json Transcriber::get_full_transcribe_params(const std::string& engine) {
  if (engine == "pywhispercpp") return Json{{"n_threads", 8}};
  if (engine == "sherpa-onnx") return Json{{"num_threads", 8}};
  return Json::object();
}

// Works in two passes because erasing while iterating would invalidate the iterator. With
// pywhispercpp, {"n_threads": 4, "beam": 5} keeps n_threads and logs "beam". Sorting makes the log
// line independent of the order the options came in.
Json& Transcriber::_sanitize_load_kwargs(Json& kwargs) const {
  static const std::set<std::string> kNone;
  auto it = _ALLOWED_LOAD_KWARGS().find(engine);
  const std::set<std::string>& allowed = it == _ALLOWED_LOAD_KWARGS().end() ? kNone : it->second;
  std::vector<std::string> removed;
  for (const auto& item : kwargs.items()) {
    if (!allowed.count(item.key())) removed.push_back(item.key());
  }
  std::sort(removed.begin(), removed.end());
  for (const auto& name : removed) kwargs.erase(name);
  if (!removed.empty()) {
    std::string names;
    for (size_t i = 0; i < removed.size(); ++i) names += (i ? ", " : "") + removed[i];
    log().debug("已忽略不受支持的模型加载参数(%s): %s", engine, names);
  }
  return kwargs;
}

std::string Transcriber::_build_missing_model_message() const {
  return "模型 `" + model_id + "/" + distribution + "` 未安装。\n请确认 `" + models_root +
         "` 下已存在受管模型目录，或先调用模型下载接口完成安装。";
}

bool Transcriber::matches_model(const std::string& model_id_, const std::string& distribution_,
                                const std::string& engine_, const std::optional<std::string>& provider_,
                                const std::string& models_root_) const {
  // provider_ is tested before it is dereferenced, so an absent provider ends the comparison as
  // false.
  return model_id == model_id_ && distribution == distribution_ && engine == engine_ && provider_ &&
         provider == *provider_ && models_root == models_root_;
}

// ---- the engine ------------------------------------------------------------------

void Transcriber::initialize_model(bool force_reload) {
  // The old engine is let go before the new one loads, so this object does not hold two at once.
  // The price is that a failed reload leaves none.
  if (force_reload && shared_->engine()) release_model();
  if (shared_->engine()) return;
  if (!seams_.load_model) {
    // Carries the missing facility as the cause, so a caller can tell it from other runtime errors
    // without reading the text.
    throw RuntimeError(kLibraryMissing, std::make_exception_ptr(MissingFacilityError("load_model")));
  }
  try {
    log().info("正在加载模型: model_id=%s, distribution=%s, engine=%s, provider=%s, models_root=%s", model_id,
               distribution, engine, provider, models_root);
    ModelLoadRequest request{model_id, distribution, engine, provider, models_root, config_};
    std::shared_ptr<voxmill::ASREngine> loaded = seams_.load_model(request);
    if (!loaded) throw RuntimeError("load_model 没有返回引擎");
    // Published only after the null check, so the worker sees either no engine or a complete one.
    shared_->set_engine(std::move(loaded));
    log().info("模型加载成功");
  } catch (const FileNotFoundError&) {
    // Must come before the catch-all. This case is rethrown as advice to install the model and is
    // not logged here.
    throw RuntimeError(_build_missing_model_message(), std::current_exception());
  } catch (...) {
    log().error("模型加载失败: %s", error_text(std::current_exception()));
    throw;
  }
}

void Transcriber::release_model() {
  if (!shared_->engine()) return;
  log().info("正在释放模型...");
  // The running flag is left alone: a worker keeps taking segments, and they fail until an engine
  // is back.
  shared_->set_engine(nullptr);
  log().info("模型已释放");
}

std::shared_ptr<voxmill::ASREngine> Transcriber::model() const { return shared_->engine(); }

// ---- the worker ------------------------------------------------------------------

void Transcriber::start() {
  if (shared_->is_running.load()) return;
  // Comes before the flag is set, so a failed load leaves the transcriber stopped and start() can
  // be tried again.
  initialize_model();
  // A worker an earlier stop gave up on still holds a decode of this engine;
  // once the flag is set again it would go on beside the new one.
  thread_.wait_abandoned();
  shared_->is_running.store(true);
  // A local copy for the closure to capture, so the worker holds Shared rather than `this`.
  std::shared_ptr<Shared> shared = shared_;
  try {
    thread_.start([shared](ThreadControl&) { process_loop(shared); });
  } catch (...) {
    // Without this rollback the next start() would return at once, believing a worker is running.
    shared_->is_running.store(false);
    throw;
  }
  started_ = true;
}

void Transcriber::stop(bool release) {
  Shared& s = *shared_;
  // Sizes and states are read before anything is cleared, and serve the log lines alone.
  const size_t input_count = s.input_queue.size();
  const size_t output_count = s.output_queue.size();
  const bool thread_alive = thread_.running() || thread_.abandoned_count() > 0;
  const bool model_loaded = s.engine() != nullptr;

  log().info("[Transcriber.stop] 开始停止转录器...");
  log().info("[Transcriber.stop] 当前状态: is_running=%s, thread_alive=%s, model_loaded=%s", s.is_running.load(),
             thread_alive, model_loaded);
  log().info("[Transcriber.stop] 队列状态: input_queue=%s, output_queue=%s", input_count, output_count);
  // Must precede the draining: a worker still seeing the flag set could take another segment or
  // queue a result behind it.
  s.is_running.store(false);

  size_t dropped = 0;
  while (auto item = s.input_queue.get(false)) {
    // Dropped segments count as finished, so a caller waiting for segments_done() to reach one of
    // them is not left waiting.
    s.mark_done(item->sequence);
    ++dropped;
  }
  if (dropped > 0) log().info("[Transcriber.stop] 已清理 %s 个待处理音频片段", dropped);
  dropped = 0;
  while (s.output_queue.get(false)) ++dropped;
  if (dropped > 0) log().info("[Transcriber.stop] 已清理 %s 个残留转录结果", dropped);

  if (started_) {
    // Rounded for display; the wait itself uses the exact value, so 2.5 s shows as 3.
    log().info("[Transcriber.stop] 等待转录线程退出 (超时: %ss)...", std::lround(stop_wait_.count()));
    bool ended;
    // A stop() that gave up leaves nothing to join, so a second stop() takes the other branch and
    // waits for the abandoned worker, again for at most stop_wait_. That call does not log, hence
    // the warning here.
    if (thread_.joinable()) {
      ended = thread_.join_for(stop_wait_);  // logs the warning itself when it gives up
    } else {
      ended = thread_.wait_abandoned(stop_wait_);
      if (!ended) log().warning("%s", kAbandonWarning);
    }
    if (ended) log().info("[Transcriber.stop] 转录线程已安全退出");
  }

  // Done after the wait, so a worker that ended in time has dropped its reference, and the engine
  // is freed here unless a model() caller still holds one.
  if (release) release_model();
  log().info("[Transcriber.stop] 转录器停止完成");
}

uint64_t Transcriber::put_audio(std::string audio_bytes) {
  // fetch_add returns the old count, so the first segment gets 0 + 1 = 1. Numbering and queueing
  // are two steps: queue order matches the numbers as long as one thread does the putting.
  const uint64_t sequence = shared_->put_count.fetch_add(1) + 1;
  shared_->input_queue.put({sequence, std::move(audio_bytes)});
  return sequence;
}

uint64_t Transcriber::segments_done() const { return shared_->done_count.load(); }

std::optional<TranscriberOutput> Transcriber::get_result(bool block, std::optional<Seconds> timeout) {
  // Checked for blocking calls alone. With block=false the timeout is ignored, even a negative
  // one.
  if (block && timeout && timeout->count() < 0) throw ValueError("'timeout' must be a non-negative number");
  return shared_->output_queue.get(block, block ? timeout : std::nullopt);
}

bool Transcriber::is_running() const { return shared_->is_running.load(); }
size_t Transcriber::input_queue_size() const { return shared_->input_queue.size(); }
size_t Transcriber::output_queue_size() const { return shared_->output_queue.size(); }
// The reference points into Shared, so it must not be kept beyond the transcriber's life.
HallucinationFilter& Transcriber::phantomsieve() { return shared_->phantomsieve; }

void Transcriber::clear_temp_blacklist() { shared_->phantomsieve.clear_temp_blacklist(); }
void Transcriber::add_complete_match(const std::string& phrase) { shared_->phantomsieve.add_complete_match(phrase); }
void Transcriber::add_partial_match(const std::string& phrase) { shared_->phantomsieve.add_partial_match(phrase); }
void Transcriber::add_to_blacklist(const std::string& phrase) { add_partial_match(phrase); }

}  // namespace sonara
