#include "sonara_engine/core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/blockingqueue.h"
#include "common/errors.h"
#include "common/httpclient.h"
#include "common/ownedthread.h"
#include "common/textform.h"
#include "common/textrules.h"
#include "sonara_engine/core_internal.h"
#include "sonara_engine/gatesettings.h"
#include "sonara_engine/ggmlscribe.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_engine/voicegate.h"
#include "voxmill/factory.h"

namespace sonara {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

Logger& log() { return get_logger(); }

constexpr int kRate = jobbook::SAMPLE_RATE;
// The pipeline drains what capture queued before it stopped; segmenting is
// far faster than real time, so this bound is only reached by a stuck thread.
constexpr Seconds kPipelineJoinBound{30.0};
constexpr Seconds kTranslatorJoinBound{2.0};

// The real capture front behind the engine's audio-source seam.
class CaptureAudioSource : public LiveAudioSource {
 public:
  explicit CaptureAudioSource(const std::string& audio_source) : cap_(audio_source) {}
  void start(std::optional<int> device_index) override { cap_.start(device_index); }
  std::optional<AudioChunk> read_chunk(Seconds timeout) override { return cap_.read_chunk(true, timeout.count()); }
  std::optional<std::string> failure() const override { return cap_.read_failure(); }
  void stop() override { cap_.stop(); }
  void close() override { cap_.close(); }

 private:
  AudioCapture cap_;
};

// The subtitle callback, read by the delivery thread at every utterance.
struct CallbackSlot {
  void set(SubtitleCallback cb) {
    std::lock_guard<std::mutex> lock(mu);
    callback = std::move(cb);
  }
  SubtitleCallback get() const {
    std::lock_guard<std::mutex> lock(mu);
    return callback;
  }
  mutable std::mutex mu;
  SubtitleCallback callback;  // guarded by mu
};

// Translation requests answered one at a time by the translator thread; the
// delivery thread waits for each answer with a bound and goes on without it.
struct TranslationLane {
  struct Answer {
    std::optional<std::string> text;
    std::string error;           // set when the translator failed: the technical text
    TranslationFailure failure;  // and what the user is told
  };

  explicit TranslationLane(std::shared_ptr<verbalis::Verbalis> t) : translator(std::move(t)) {}

  void run(ThreadControl& ctl) {
    while (!ctl.stop_requested()) {
      auto req = requests.get(true, std::chrono::milliseconds(100));
      if (!req) continue;
      Answer answer;
      try {
        auto r = translator->translate({req->second});
        if (r.texts.empty()) throw RuntimeError("翻译结果为空");
        answer.text = r.texts.front();
      } catch (...) {
        answer.error = error_text(std::current_exception());
        answer.failure = translation_failure(std::current_exception());
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        if (req->first > given_up_through) answers[req->first] = std::move(answer);
      }
      cv.notify_all();
    }
  }

  // The translation of `text`, or the failure or the `timeout` that left it
  // out (the reason is logged).
  Answer translate(uint64_t seq, const std::string& text, Seconds timeout) {
    requests.put({seq, text});
    std::unique_lock<std::mutex> lock(mu);
    const bool answered = cv.wait_for(lock, timeout, [&] { return answers.count(seq) > 0; });
    if (!answered) {
      given_up_through = std::max(given_up_through, seq);
      lock.unlock();
      log().warning("翻译超时 (%ss)，字幕不带翻译: %s", py_float_repr(timeout.count()), text);
      Answer late;
      late.failure.cause = "翻译服务在 " + py_float_repr(timeout.count()) + " 秒内没有回复";
      return late;
    }
    Answer a = std::move(answers[seq]);
    answers.erase(seq);
    lock.unlock();
    if (!a.text) log().warning("翻译失败，字幕不带翻译: %s", a.error);
    return a;
  }

  std::shared_ptr<verbalis::Verbalis> translator;
  BlockingQueue<std::pair<uint64_t, std::string>> requests;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Answer> answers;  // guarded by mu
  uint64_t given_up_through = 0;       // guarded by mu: answers up to here are dropped
};

// A segment handed to the recogniser and not yet delivered.
struct Handed {
  int64_t start_sample = 0;
  int64_t end_sample = 0;
  double read_at = 0.0;
  double handed_at = 0.0;
};

}  // namespace

TranslationFailure translation_failure(const std::exception_ptr& error) {
  TranslationFailure f;
  if (auto http = find_http_error(error)) {
    f.cause = http_failure_text(*http);
    switch (http->failure()) {
      case HttpFailure::kResolveHost:
      case HttpFailure::kResolveProxy:
      case HttpFailure::kProxy:
      case HttpFailure::kConnect:
      case HttpFailure::kTls: f.lasting = true; break;
      case HttpFailure::kStatus: {
        const long s = http->status();
        f.lasting = s == 401 || s == 403 || s == 407;
        break;
      }
      default: break;
    }
  } else {
    f.cause = error_text(error);
  }
  if (f.cause.empty()) f.cause = "翻译器没有说明原因";
  return f;
}

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

Json cap_decode_threads(Json options, unsigned cores, unsigned reserved) {
  if (cores == 0 || !options.is_object()) return options;
  // A segmenter takes a few percent of a core: on a small machine a decode
  // thread less costs far more than sharing a core with it.
  constexpr unsigned kCoresToSpareOne = 4;
  if (cores < kCoresToSpareOne) reserved = 0;
  const int64_t free = std::max<int64_t>(1, static_cast<int64_t>(cores) - static_cast<int64_t>(reserved));
  for (const char* key : {"n_threads", "num_threads"}) {
    auto it = options.find(key);
    if (it == options.end() || !it->is_number() || it->is_boolean()) continue;
    if (it->get<double>() > static_cast<double>(free)) *it = free;
  }
  return options;
}

// Everything one live task's threads share; held by every thread body, so a
// thread that outlives its join still has what it uses.
struct LiveTask {
  std::shared_ptr<TaskSession> session;
  std::shared_ptr<LiveAudioSource> source;
  std::unique_ptr<SileroSegmentedVADManager> segmenter;  // pipeline thread only
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<TranslationLane> lane;  // null without translation
  std::shared_ptr<CallbackSlot> callback;
  const Clock* clock = nullptr;
  EngineTuning tuning;
  std::string source_lang;
  std::string target_lang;

  std::atomic<bool> capture_stopped{false};  // set by stop() once the source delivers nothing new
  std::atomic<bool> pipeline_ended{false};
  std::atomic<int64_t> samples_fed{0};
  std::atomic<uint64_t> last_handed{0};
  // Times the delivery thread found no result waiting, holding none: it has
  // delivered everything it took before.
  std::atomic<uint64_t> empty_polls{0};

  mutable std::mutex mu;
  std::map<uint64_t, Handed> handed;          // guarded by mu
  std::vector<UtteranceLatency> marks;        // guarded by mu
  std::optional<std::string> capture_failure;  // guarded by mu
  bool backlog_warned = false;                // guarded by mu

  double now() const { return clock->monotonic(); }

  // ---- pipeline thread ----

  void pipeline(ThreadControl& ctl) {
    bool audio_write_failed = false;
    while (true) {
      std::optional<AudioChunk> chunk;
      try {
        chunk = source->read_chunk(tuning.read_wait);
      } catch (...) {
        fail_capture(error_text(std::current_exception()));
        break;
      }
      if (!chunk) {
        if (capture_stopped.load() || ctl.abandoned()) break;
        if (auto why = source->failure()) {
          fail_capture(*why);
          break;
        }
        continue;
      }
      const double read_at = now();
      try {
        session->add_audio_chunk(*chunk);
      } catch (...) {
        if (!audio_write_failed) log().error("写入任务音频失败: %s", error_text(std::current_exception()));
        audio_write_failed = true;
      }
      const int64_t before = samples_fed.load();
      const int64_t after = before + static_cast<int64_t>(chunk->size() / 2);
      samples_fed.store(after);
      std::vector<SpeechSegmentPcm> segments;
      try {
        segments = segmenter->process_audio(*chunk);
      } catch (...) {
        log().error("语音分段出错: %s", error_text(std::current_exception()));
        continue;
      }
      // A segment cut at the maximum length holds this chunk; one ended by
      // silence ends before it.
      for (auto& seg : segments) hand(std::move(seg), segmenter->in_speech() ? after : before, read_at);
    }
    // The stream has ended: the open segment is the last utterance.
    try {
      if (auto last = segmenter->flush()) hand(std::move(*last), samples_fed.load(), now());
    } catch (...) {
      log().error("语音分段出错: %s", error_text(std::current_exception()));
    }
    pipeline_ended.store(true);
  }

  void fail_capture(const std::string& why) {
    log().error("音频采集失败，任务结束: %s", why);
    std::lock_guard<std::mutex> lock(mu);
    capture_failure = why;
  }

  void hand(SpeechSegmentPcm seg, int64_t end_sample, double read_at) {
    const auto samples = static_cast<int64_t>(seg.size() / 2);
    try {
      session->save_vad_segment(seg);
    } catch (...) {
      log().error("保存语音片段失败: %s", error_text(std::current_exception()));
    }
    const uint64_t seq = transcriber->put_audio(std::move(seg));
    {
      std::lock_guard<std::mutex> lock(mu);
      handed[seq] = Handed{end_sample - samples, end_sample, read_at, now()};
    }
    last_handed.store(seq);
    watch_backlog();
  }

  // Warns once the speech waiting behind the segment in recognition passes
  // the bound, and again only after it has fallen below half of it. The
  // segment being recognised does not count: one long utterance that is just
  // being recognised says nothing about the recogniser falling behind.
  void watch_backlog() {
    // Segments are taken in order: the one after the last finished is in
    // recognition (or about to be), those after it wait.
    const uint64_t in_recognition = transcriber->segments_done() + 1;
    std::lock_guard<std::mutex> lock(mu);
    int64_t waiting = 0;
    size_t waiting_segments = 0;
    for (auto it = handed.upper_bound(in_recognition); it != handed.end(); ++it) {
      waiting += it->second.end_sample - it->second.start_sample;
      ++waiting_segments;
    }
    const double seconds = static_cast<double>(waiting) / kRate;
    if (!backlog_warned && seconds > tuning.backlog_warning_seconds) {
      backlog_warned = true;
      log().warning("识别积压: %s 秒语音等待识别 (%s 个片段)，模型可能跟不上实时音频", fixed2(seconds),
                    std::to_string(waiting_segments));
    } else if (backlog_warned && seconds < tuning.backlog_warning_seconds / 2) {
      backlog_warned = false;
    }
  }

  // ---- delivery thread ----

  void deliver_loop(ThreadControl& ctl) {
    while (!ctl.stop_requested() || transcriber->output_queue_size() > 0) {
      std::optional<TranscriberOutput> r;
      try {
        r = transcriber->get_result(true, std::chrono::milliseconds(100));
      } catch (...) {
        log().error("读取识别结果出错: %s", error_text(std::current_exception()));
      }
      if (r) {
        deliver(std::move(*r));
      } else {
        empty_polls.fetch_add(1);
        if (ctl.stop_requested()) break;
      }
    }
  }

  void deliver(TranscriberOutput r) {
    const double result_at = now();
    Handed h;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Segments before this one that gave no result were dropped by the
      // hallucination filter or failed; their marks go with them.
      handed.erase(handed.begin(), handed.lower_bound(r.sequence));
      auto it = handed.find(r.sequence);
      if (it != handed.end()) {
        h = it->second;
        handed.erase(it);
      }
    }
    std::string translated;
    TranslationFailure failure;
    if (lane) {
      TranslationLane::Answer answer = lane->translate(r.sequence, r.text, tuning.translation_timeout);
      if (answer.text) {
        translated = *answer.text;
      } else {
        failure = std::move(answer.failure);
      }
    }
    const std::string language = r.language.value_or(source_lang);
    try {
      ResultExtras extras;
      if (!translated.empty()) extras.translation = translated;
      extras.segments = r.to_json()["segments"];
      extras.timestamp = static_cast<double>(h.start_sample) / kRate;
      session->add_result(r.text, "transcription", language, extras);
    } catch (...) {
      log().error("记录识别结果失败: %s", error_text(std::current_exception()));
    }
    SubtitleResult sub{r.text,      translated,    source_lang == "auto" ? language : source_lang,
                       target_lang, failure.cause, failure.lasting};
    if (SubtitleCallback cb = callback->get()) {
      try {
        cb(sub);
      } catch (...) {
        log().error("字幕回调出错: %s", error_text(std::current_exception()));
      }
    }
    UtteranceLatency m;
    m.index = static_cast<int64_t>(r.sequence);
    m.end_sample = h.end_sample;
    m.read_at = h.read_at;
    m.handed_at = h.handed_at;
    m.result_at = result_at;
    m.delivered_at = now();
    m.recognition_s = r.elapsed_time;
    log().debug("延迟 #%s: 语音结束于 %ss, 分段 %sms, 等待与识别 %sms (识别 %sms), 翻译与回调 %sms",
                std::to_string(m.index), fixed2(static_cast<double>(m.end_sample) / kRate),
                fixed2((m.handed_at - m.read_at) * 1000), fixed2((m.result_at - m.handed_at) * 1000),
                fixed2(m.recognition_s * 1000), fixed2((m.delivered_at - m.result_at) * 1000));
    std::lock_guard<std::mutex> lock(mu);
    marks.push_back(m);
  }

  // Waits until the recogniser has answered every handed segment, at most
  // until `deadline`.
  bool wait_recognized(std::chrono::steady_clock::time_point deadline) const {
    while (transcriber->segments_done() < last_handed.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // After wait_recognized: until the delivery thread has delivered every answer.
  bool wait_delivered(std::chrono::steady_clock::time_point deadline) const {
    // Every answer is queued by now; the next empty poll comes after the
    // delivery thread has taken and delivered all of them.
    const uint64_t seen = empty_polls.load();
    while (empty_polls.load() == seen) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

struct SonaraEngine::Impl {
  Impl(std::optional<fs::path> root, EngineSeams s, EngineTuning t)
      : task_root(std::move(root)),
        seams(std::move(s)),
        tuning(std::move(t)),
        clock(seams.clock ? seams.clock : &system_clock()),
        callback(std::make_shared<CallbackSlot>()),
        pipeline_thread({"实时管线", &get_logger(), kPipelineJoinBound, ""}),
        delivery_thread({"字幕交付", &get_logger(), Seconds(5.0), ""}),
        translator_thread({"实时翻译", &get_logger(), kTranslatorJoinBound, ""}) {}

  TaskManager& book() {
    std::lock_guard<std::mutex> lock(book_mu);
    if (!jobbook) jobbook = std::make_unique<TaskManager>(task_root, *clock, nullptr, tuning.task_state_limits);
    return *jobbook;
  }

  std::shared_ptr<Transcriber> transcriber_for(const StartOptions& o);
  void start(const StartOptions& o);
  std::optional<Json> stop();
  void release_start(LiveTask& lt);
  RetranscribeResult retranscribe(const std::string& task_id, const RetranscribeOptions& o, bool need_wav);

  std::optional<fs::path> task_root;
  EngineSeams seams;
  EngineTuning tuning;
  const Clock* clock;
  std::shared_ptr<CallbackSlot> callback;
  std::optional<TranslatorOptions> translator_options;

  std::mutex book_mu;
  std::unique_ptr<TaskManager> jobbook;  // guarded by book_mu; made on first use

  // The live task, from start() to stop(); controlling thread only.
  std::shared_ptr<LiveTask> live;
  std::optional<double> started_at;
  std::shared_ptr<Transcriber> transcriber;  // kept between tasks while the choice stays
  std::string transcriber_language;
  OwnedThread pipeline_thread;
  OwnedThread delivery_thread;
  OwnedThread translator_thread;
  mutable std::mutex marks_mu;
  std::vector<UtteranceLatency> last_marks;  // guarded by marks_mu
};

std::shared_ptr<Transcriber> SonaraEngine::Impl::transcriber_for(const StartOptions& o) {
  TranscriberOptions t;
  if (o.model_id) t.model_id = *o.model_id;
  t.distribution = o.distribution;
  if (o.engine) t.engine = *o.engine;
  t.provider = o.provider;
  t.models_root = o.models_root;
  t.language = o.source_lang == "auto" || o.source_lang.empty() ? std::nullopt : std::optional(o.source_lang);
  t.extra = Transcriber::get_realtime_params(t.engine);
  for (const auto& item : tuning.live_model_options.items()) t.extra[item.key()] = item.value();
  // The segmenter's thread stays busy beside every live decode.
  t.extra = cap_decode_threads(std::move(t.extra), usable_cores(), 1);

  TranscriberSeams ts = default_transcriber_seams();
  if (seams.load_model) {
    ts.load_model = [load = seams.load_model](const ModelLoadRequest& r) -> std::shared_ptr<voxmill::ASREngine> {
      voxmill::LoadModelOptions lo;
      lo.model_id = r.model_id;
      lo.distribution = r.distribution;
      lo.engine = r.engine;
      lo.provider = r.provider;
      lo.models_root = r.models_root;
      lo.engine_options = r.config;
      return load(lo);
    };
  }
  auto fresh = std::make_shared<Transcriber>(t, ts);
  // The loaded recogniser of the last task serves again when nothing changed.
  if (transcriber && transcriber->matches_model(fresh->model_id, fresh->distribution, fresh->engine, fresh->provider,
                                                fresh->models_root) &&
      transcriber_language == o.source_lang && transcriber->config() == fresh->config()) {
    return transcriber;
  }
  transcriber.reset();
  transcriber = fresh;
  transcriber_language = o.source_lang;
  return transcriber;
}

void SonaraEngine::Impl::start(const StartOptions& o) {
  if (live) stop();
  static const std::vector<std::string> kSources = {"microphone", "loopback", "screencapture"};
  if (std::find(kSources.begin(), kSources.end(), o.audio_source) == kSources.end()) {
    throw ValueError("不支持的音源: " + o.audio_source);
  }
  if (o.vad_backend != "silero") throw ValueError("不支持的 VAD 后端: " + o.vad_backend);
  // NaN and the infinities are no duration: said as such, not as a sign.
  auto require_finite = [](double value, const char* name) {
    if (!std::isfinite(value)) throw ValueError(std::string(name) + " 不是有限数: " + py_float_repr(value));
  };
  require_finite(o.vad_max_duration, "vad_max_duration");
  if (!(o.vad_max_duration > 0)) {
    throw ValueError("vad_max_duration 必须为正数: " + py_float_repr(o.vad_max_duration));
  }
  if (o.vad_max_duration > VAD_MAX_DURATION_S) {
    throw ValueError("vad_max_duration 不能超过 " + py_float_repr(VAD_MAX_DURATION_S) + " 秒: " +
                     py_float_repr(o.vad_max_duration));
  }
  require_finite(o.start_buffer, "start_buffer");
  if (!(o.start_buffer >= 0)) {
    throw ValueError("start_buffer 不能为负数: " + py_float_repr(o.start_buffer));
  }
  if (o.start_buffer > START_BUFFER_MAX_S) {
    throw ValueError("start_buffer 不能超过 " + py_float_repr(START_BUFFER_MAX_S) + " 秒: " +
                     py_float_repr(o.start_buffer));
  }

  auto lt = std::make_shared<LiveTask>();
  lt->clock = clock;
  lt->tuning = tuning;
  lt->callback = callback;
  lt->source_lang = o.source_lang;
  lt->target_lang = o.target_lang;

  // Recogniser and segmenter first: a model that cannot load leaves nothing open.
  lt->transcriber = transcriber_for(o);
  lt->transcriber->start();
  try {
    VADConfig vad;
    vad.max_duration = o.vad_max_duration;
    lt->segmenter = seams.make_segmenter ? seams.make_segmenter(vad, o.models_root)
                                         : std::make_unique<SileroSegmentedVADManager>(vad, o.models_root);
    if (translator_options) {
      try {
        auto make = seams.make_translator ? seams.make_translator
                                          : [](const TranslatorOptions& t) { return create_translator(t); };
        lt->lane = std::make_shared<TranslationLane>(std::shared_ptr<verbalis::Verbalis>(make(*translator_options)));
      } catch (...) {
        log().error("创建翻译器失败，字幕将不带翻译: %s", error_text(std::current_exception()));
      }
    }
    lt->source = seams.make_audio_source ? std::shared_ptr<LiveAudioSource>(seams.make_audio_source(o.audio_source))
                                         : std::make_shared<CaptureAudioSource>(o.audio_source);
    lt->source->start(o.device_index);
  } catch (...) {
    lt->transcriber->stop();
    throw;
  }

  Json config = Json::object();
  config["model_id"] = lt->transcriber->model_id;
  config["distribution"] = lt->transcriber->distribution;
  config["engine"] = lt->transcriber->engine;
  config["provider"] = lt->transcriber->provider;
  config["models_root"] = lt->transcriber->models_root;
  config["source_lang"] = o.source_lang;
  config["target_lang"] = o.target_lang;
  config["vad_max_duration"] = o.vad_max_duration;
  config["start_buffer"] = o.start_buffer;
  config["keep_audio"] = o.keep_audio;
  config["audio_source"] = o.audio_source;
  config["vad_backend"] = o.vad_backend;
  config["device_index"] = o.device_index ? Json(*o.device_index) : Json(nullptr);
  config["translator_type"] = lt->lane ? Json(translator_options->translator_type) : Json(nullptr);
  try {
    lt->session = book().create_task(config);
    live = lt;
    if (lt->lane) translator_thread.start([lane = lt->lane](ThreadControl& ctl) { lane->run(ctl); });
    delivery_thread.start([lt](ThreadControl& ctl) { lt->deliver_loop(ctl); });
    pipeline_thread.start([lt](ThreadControl& ctl) { lt->pipeline(ctl); });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (live) {
      stop();
    } else {
      release_start(*lt);
    }
    std::rethrow_exception(error);
  }
  started_at = std::chrono::duration<double>(clock->now().time_since_epoch()).count();
  log().info("实时任务已启动: %s", lt->session->task_id);

  // Returns once the asked-for seconds of audio have come in (or capture failed).
  const auto want = static_cast<int64_t>(o.start_buffer * kRate);
  const auto deadline = std::chrono::steady_clock::now() + Seconds(o.start_buffer + 10.0);
  while (want > 0 && lt->samples_fed.load() < want && !lt->pipeline_ended.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SonaraEngine::Impl::release_start(LiveTask& lt) {
  try {
    lt.source->stop();
    lt.source->close();
  } catch (...) {
    log().warning("释放音频采集失败: %s", error_text(std::current_exception()));
  }
  lt.transcriber->stop();
}

std::optional<Json> SonaraEngine::Impl::stop() {
  if (!live) return std::nullopt;
  std::shared_ptr<LiveTask> lt = std::move(live);
  live.reset();
  started_at.reset();
  log().info("正在停止实时任务: %s", lt->session->task_id);

  // 1. No new audio; 2. what capture queued goes through the segmenter and its
  // open segment is flushed (the pipeline ends on its own).
  bool source_stopped = true;
  try {
    lt->source->stop();
  } catch (...) {
    source_stopped = false;
    log().warning("停止音频采集失败: %s", error_text(std::current_exception()));
  }
  lt->capture_stopped.store(true);
  const bool pipeline_joined = !pipeline_thread.joinable() || pipeline_thread.join_for(kPipelineJoinBound);
  if (!pipeline_joined) pipeline_thread.request_stop();

  // 3. Every handed segment answered, its result recorded and delivered.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(tuning.recognizer_stop_bound);
  if (!lt->wait_recognized(deadline)) {
    log().warning("停止时仍有语音片段未识别完成 (已交付 %s, 已完成 %s)", std::to_string(lt->last_handed.load()),
                  std::to_string(lt->transcriber->segments_done()));
  }
  // Each queued result may still wait for its translation and callback.
  const auto delivery_deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(tuning.callback_bound +
                                                                      tuning.translation_timeout);
  if (!lt->wait_delivered(delivery_deadline)) log().warning("停止时仍有字幕未交付");

  // 4. Threads down, then the recogniser, translation and capture.
  delivery_thread.request_stop();
  const bool delivery_joined = delivery_thread.join_for(tuning.callback_bound);
  if (lt->lane) translator_thread.stop();
  lt->transcriber->stop();
  // A thread left running (a callback that never returns) still holds this
  // recogniser; the next task gets its own rather than share its results.
  if (!delivery_joined || !pipeline_joined) transcriber.reset();
  if (pipeline_joined && source_stopped) {
    try {
      lt->source->close();
    } catch (...) {
      log().warning("关闭音频采集失败: %s", error_text(std::current_exception()));
    }
  }

  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(lt->mu);
    failure = lt->capture_failure;
    std::lock_guard<std::mutex> marks_lock(marks_mu);
    last_marks = lt->marks;
  }
  std::optional<Json> record;
  try {
    if (failure && !lt->session->config.value("keep_audio", false)) {
      // The audio of a task that failed is kept whatever the setting, so it can
      // be transcribed again.
      try {
        lt->session->save_audio_wav();
      } catch (...) {
        log().error("保存任务音频失败: %s", error_text(std::current_exception()));
      }
    }
    record = book().finish_current_task(failure ? "error" : "completed",
                                        failure ? std::optional<std::string>("音频采集失败: " + *failure)
                                                : std::nullopt);
  } catch (...) {
    log().error("结束任务失败: %s", error_text(std::current_exception()));
  }
  if (record) log().info("实时任务已停止: %s", lt->session->task_id);
  return record;
}

// ---- re-transcription ---------------------------------------------------------

namespace {

std::string srt_time(double seconds) {
  auto ms = static_cast<int64_t>(std::llround(std::max(0.0, seconds) * 1000.0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

}  // namespace

std::string build_srt(const std::vector<SrtCue>& cues) {
  std::string out;
  int n = 0;
  for (const auto& c : cues) {
    std::string text = c.text;
    // A blank line would end the cue early.
    std::string cleaned;
    for (char ch : text) cleaned += (ch == '\r') ? ' ' : ch;
    while (cleaned.find("\n\n") != std::string::npos) cleaned.replace(cleaned.find("\n\n"), 2, "\n");
    out += std::to_string(++n) + "\n" + srt_time(c.start) + " --> " + srt_time(c.end) + "\n" + cleaned + "\n\n";
  }
  return out;
}

std::vector<SrtCue> srt_cues(const voxmill::TranscriptionResult& result, double duration) {
  std::vector<SrtCue> cues;
  double last_end = 0.0;
  for (const auto& seg : result.segments) {
    std::string text = strip_white_space(seg.text);
    if (text.empty()) continue;
    // Times stay in order and inside the audio, whatever the recogniser said.
    double start = std::clamp(seg.start, last_end, duration);
    double end = std::clamp(seg.end, start, duration);
    if (end <= start) {
      // No time left for it (it overlaps the previous cue or lies past the
      // end): a cue of no length shows nothing, so its text joins the cue
      // before it, or spans the audio when it is the first.
      if (!cues.empty()) {
        cues.back().text += "\n" + text;
        continue;
      }
      start = 0.0;
      end = duration;
    }
    cues.push_back({start, end, std::move(text)});
    last_end = end;
  }
  return cues;
}

RetranscribeResult SonaraEngine::Impl::retranscribe(const std::string& task_id, const RetranscribeOptions& o,
                                                    bool need_wav) {
  const auto t0 = std::chrono::steady_clock::now();
  TaskManager& root = book();
  // The id is checked before it names a path: a text that is no plain task
  // name, or a task folder that is a link or lies outside the output root, is
  // a task that does not exist, so nothing below is written through it.
  const std::optional<fs::path> folder = root.task_directory(task_id);
  if (!folder) throw FileNotFoundError("任务不存在: " + task_id);
  const Json state = root.load_task(task_id);
  // A task still recording has only part of its audio, and its run's final
  // save would overwrite what a re-transcription records.
  if (root.is_task_recording(task_id)) throw RuntimeError("任务正在录制，无法重新转写: " + task_id);
  const fs::path task_dir = *folder;
  const fs::path wav = task_dir / "audio.wav";

  std::vector<float> audio;
  if (fs::exists(wav)) {
    audio = root.load_audio(task_id);
  } else if (need_wav) {
    throw FileNotFoundError("音频文件不存在: " + wav.string());
  } else {
    std::vector<std::string> segments;
    try {
      segments = root.load_segments(task_id);
    } catch (const FileNotFoundError&) {
    }
    for (const auto& s : segments) {
      const auto f = SileroSegmentedVADManager::_bytes_to_float32(s);
      audio.insert(audio.end(), f.begin(), f.end());
    }
    if (audio.empty()) throw FileNotFoundError("音频文件不存在: " + wav.string());
    log().info("任务没有 audio.wav，使用语音片段重新转写: %s", task_id);
  }
  const double duration = static_cast<double>(audio.size()) / kRate;

  const Json config = state.contains("config") && state["config"].is_object() ? state["config"] : Json::object();
  auto pick = [&](const std::optional<std::string>& given, const char* key) -> std::optional<std::string> {
    if (given && !given->empty()) return given;
    if (!o.model_id) {  // the task's own choice only when no other model is asked for
      auto it = config.find(key);
      if (it != config.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::nullopt;
  };
  weightkit::AsrChoice choice;
  choice.model_id = pick(o.model_id, "model_id");
  choice.distribution = pick(o.distribution, "distribution");
  choice.engine = pick(o.engine, "engine");
  choice.provider = pick(o.provider, "provider");
  choice.models_root = o.models_root ? o.models_root : pick(std::nullopt, "models_root");
  const weightkit::ResolvedModel model =
      choice.model_id ? weightkit::resolve_asr_model(choice) : weightkit::get_default_model(choice.models_root);

  voxmill::LoadModelOptions lo;
  lo.model_id = model.model_id;
  lo.distribution = model.distribution;
  lo.engine = model.engine;
  lo.provider = model.provider;
  lo.models_root = model.models_root;
  lo.engine_options = Transcriber::get_full_transcribe_params(model.engine);
  for (const auto& item : tuning.retranscribe_model_options.items()) lo.engine_options[item.key()] = item.value();
  lo.engine_options = cap_decode_threads(std::move(lo.engine_options), usable_cores(), 0);
  log().info("重新转写任务 %s: %s / %s + %s", task_id, model.model_id, model.distribution, model.engine);
  std::unique_ptr<voxmill::ASREngine> engine = seams.load_model ? seams.load_model(lo) : voxmill::load_model(lo);
  if (!engine) throw RuntimeError("load_model 没有返回引擎");

  auto report = [&](const std::string& status, Json payload) {
    if (!o.progress_callback) return;
    o.progress_callback(status, voxmill::ProgressPayload(std::move(payload)));
  };
  voxmill::TranscribeOptions to;
  // A language of another type in a hand-edited state file counts as none,
  // as the model keys above do.
  const auto lang = config.find("source_lang");
  const std::string source_lang = lang != config.end() && lang->is_string() ? lang->get<std::string>() : std::string();
  if (!source_lang.empty() && source_lang != "auto") to.language = source_lang;
  to.vad_filter = true;
  if (o.progress_callback) {
    to.progress_callback = [&](double current, double total) {
      Json p = Json::object();
      p["current"] = current;
      p["total"] = total;
      p["percent"] = total > 0 ? std::min(100.0, current * 100.0 / total) : 0.0;
      report("transcribing", std::move(p));
    };
  }
  const voxmill::TranscriptionResult result = engine->transcribe(audio, to);
  engine.reset();

  const std::vector<SrtCue> cues = srt_cues(result, duration);
  std::string full_text;
  for (const auto& c : cues) full_text += (full_text.empty() ? "" : " ") + c.text;
  const fs::path srt_path = task_dir / "transcription.srt";
  write_text_atomic(srt_path, build_srt(cues));

  std::optional<std::vector<std::string>> translations;
  std::optional<fs::path> translated_srt;
  if (o.translate && !cues.empty()) {
    report("translating", Json{{"total", cues.size()}});
    TranslatorOptions t;
    t.translator_type = o.translator_type;
    t.source_lang = source_lang.empty() ? "auto" : source_lang;
    t.target_lang = o.target_lang;
    t.llm_provider = o.llm_provider;
    t.llm_model = o.llm_model;
    t.llm_key = o.llm_key;
    t.llm_base = o.llm_base;
    t.openai_append = o.openai_append;
    t.api_key = o.api_key;
    t.proxy = o.proxy;
    auto translator = seams.make_translator ? seams.make_translator(t) : create_translator(t);
    std::vector<std::string> texts;
    for (const auto& c : cues) texts.push_back(c.text);
    auto tr = translator->translate(texts);
    if (tr.texts.size() != texts.size()) throw RuntimeError("翻译结果数量与字幕数量不一致");
    translations = tr.texts;
    std::vector<SrtCue> translated = cues;
    for (size_t i = 0; i < translated.size(); ++i) translated[i].text = strip_white_space(tr.texts[i]);
    translated_srt = task_dir / "translation.srt";
    write_text_atomic(*translated_srt, build_srt(translated));
  }

  RetranscribeResult out;
  out.model_id = model.model_id;
  out.engine = model.engine;
  out.models_root = model.models_root;
  out.provider = model.provider;
  out.duration = duration;
  out.full_text = full_text;
  out.srt_path = srt_path.string();
  if (translated_srt) out.translated_srt_path = translated_srt->string();
  out.elapsed_time = Seconds(std::chrono::steady_clock::now() - t0).count();

  Json record = Json::object();
  record["task_id"] = task_id;
  record["model_id"] = out.model_id;
  record["distribution"] = model.distribution;
  record["engine"] = out.engine;
  record["provider"] = model.provider;
  record["models_root"] = out.models_root;
  record["language"] = result.language.empty() ? Json(nullptr) : Json(result.language);
  record["duration"] = out.duration;
  record["elapsed_time"] = out.elapsed_time;
  record["full_text"] = out.full_text;
  Json segs = Json::array();
  for (size_t i = 0; i < cues.size(); ++i) {
    Json s = Json::object();
    s["index"] = i + 1;
    s["start"] = cues[i].start;
    s["end"] = cues[i].end;
    s["text"] = cues[i].text;
    if (translations) s["translation"] = (*translations)[i];
    segs.push_back(std::move(s));
  }
  record["segments"] = std::move(segs);
  record["srt_path"] = *out.srt_path;
  record["translated_srt_path"] = translated_srt ? Json(translated_srt->string()) : Json(nullptr);
  record["created_at"] = local_iso(clock->now());
  root.save_full_transcription(task_id, record);
  report("finished", Json{{"task_id", task_id}, {"srt_path", *out.srt_path}});
  log().info("重新转写完成: %s (%s 段, 耗时 %ss)", task_id, std::to_string(cues.size()), fixed2(out.elapsed_time));
  return out;
}

// ---- the public face -------------------------------------------------------------

SonaraEngine::SonaraEngine() : SonaraEngine(std::nullopt, EngineSeams{}) {}
SonaraEngine::SonaraEngine(const fs::path& task_root) : SonaraEngine(task_root, EngineSeams{}) {}
SonaraEngine::SonaraEngine(std::optional<fs::path> task_root, EngineSeams seams, EngineTuning tuning)
    : impl_(std::make_unique<Impl>(std::move(task_root), std::move(seams), std::move(tuning))) {
  if (!impl_->tuning.live_model_options.is_object() || !impl_->tuning.retranscribe_model_options.is_object()) {
    throw ValueError("EngineTuning 的模型参数必须是对象");
  }
}

SonaraEngine::~SonaraEngine() {
  try {
    impl_->stop();
  } catch (...) {
    log().error("引擎析构时停止任务失败: %s", error_text(std::current_exception()));
  }
}

void SonaraEngine::set_callback(SubtitleCallback callback) { impl_->callback->set(std::move(callback)); }
void SonaraEngine::set_translator(TranslatorOptions options) { impl_->translator_options = std::move(options); }

void SonaraEngine::start(const StartOptions& options) { impl_->start(options); }
std::optional<Json> SonaraEngine::stop() { return impl_->stop(); }

std::shared_ptr<TaskSession> SonaraEngine::current_session() const {
  return impl_->live ? impl_->live->session : nullptr;
}
std::optional<double> SonaraEngine::task_start_time() const { return impl_->started_at; }
bool SonaraEngine::is_running() const {
  if (!impl_->live) return false;
  std::lock_guard<std::mutex> lock(impl_->live->mu);
  return !impl_->live->capture_failure;
}

TaskManager& SonaraEngine::jobbook() { return impl_->book(); }
std::vector<TaskSummary> SonaraEngine::list_tasks() { return impl_->book().list_tasks(); }
std::vector<AudioDeviceInfo> SonaraEngine::get_devices() {
  if (impl_->seams.list_devices) return impl_->seams.list_devices();
  AudioCapture cap("microphone");
  return call_then_close(cap, [&] { return cap.list_devices(); });
}
std::vector<AudioDeviceInfo> SonaraEngine::list_loopback_devices() {
  if (impl_->seams.list_loopback_devices) return impl_->seams.list_loopback_devices();
  AudioCapture cap("loopback");
  return call_then_close(cap, [&] { return cap.list_loopback_devices(); });
}

RetranscribeResult SonaraEngine::retranscribe(const std::string& task_id, const RetranscribeOptions& options) {
  return impl_->retranscribe(task_id, options, false);
}
RetranscribeResult SonaraEngine::retranscribe(const RetranscribeOptions& options) {
  return impl_->retranscribe(options.task_id, options, true);
}

std::vector<UtteranceLatency> SonaraEngine::latency_marks() const {
  std::lock_guard<std::mutex> lock(impl_->marks_mu);
  if (impl_->live) {
    std::lock_guard<std::mutex> live_lock(impl_->live->mu);
    return impl_->live->marks;
  }
  return impl_->last_marks;
}

}  // namespace sonara
