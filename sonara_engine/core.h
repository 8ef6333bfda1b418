// The real-time engine: one live task at a time (capture -> voice-activity
// segmenter -> segment files -> recogniser -> translator -> task record ->
// callback), and the re-transcription of saved tasks.
//
//   sonara::SonaraEngine engine;                     // opens no device, loads no model
//   engine.set_callback([](const sonara::SubtitleResult& r) { show(r.text, r.translated); });
//   engine.set_translator({.translator_type = "microsoft", .source_lang = "en", .target_lang = "zh"});
//   engine.start({.model_id = "whisper-small", .source_lang = "en"});   // returns once live
//   ...
//   if (auto record = engine.stop()) saved((*record)["task_id"]);
//
//   auto r = engine.retranscribe("20250101_1200_abc123", {.translate = true});
//
// Stopping never loses the last words: capture stops first, the chunks still
// queued go through the segmenter, its open segment is closed, and the
// recogniser answers every segment it was handed (bounded by its stop time) before
// the task is finished.
//
// Threads: the public operations are called from one controlling thread at a
// time (retranscribe may run on another thread than a live task). The engine
// owns its threads: a pipeline thread (chunks -> segments), a result thread
// (results -> task record, callback) and a translation thread; every one is
// started by start() and joined by stop() or the destructor. The subtitle
// callback runs on an engine thread, one call at a time, in utterance order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/jsonio.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/micfeed.h"
#include "sonara_engine/translator.h"
#include "voxmill/core/progress.h"

namespace voxmill {
class ASREngine;
struct LoadModelOptions;
}  // namespace voxmill

namespace sonara {

class SileroSegmentedVADManager;
struct VADConfig;

// One recognised utterance as the callback gets it.
struct SubtitleResult {
  std::string text;
  std::string translated;  // "" without translation (or when translation failed)
  std::string source;      // language labels
  std::string target;
  // Why a translation that was asked for is missing, in one Chinese sentence
  // for the user (the technical chain is logged); "" when it came or none
  // was asked for.
  std::string translation_error;
  // The cause will not pass by itself (no network, the proxy or the name
  // lookup fails, the key is refused): every further line fails the same way.
  bool translation_error_lasting = false;
  bool operator==(const SubtitleResult&) const = default;
};

// What a re-transcription produced.
struct RetranscribeResult {
  std::string model_id;
  std::string engine;
  std::string models_root;
  double duration = 0.0;      // seconds of audio
  double elapsed_time = 0.0;  // seconds the re-transcription took
  std::string full_text;
  std::optional<std::string> provider;
  std::optional<std::string> srt_path;             // always set by the engine
  std::optional<std::string> translated_srt_path;  // set when a translation was made
};

using SubtitleCallback = std::function<void(const SubtitleResult&)>;
using RetranscribeProgress = voxmill::ProgressCallback;

// The longest start buffer: start() blocks until that much audio has come in,
// and a warm-up of more than a minute only keeps the caller waiting.
inline constexpr double START_BUFFER_MAX_S = 60.0;

// The settings of one live task, in the order callers give them.
struct StartOptions {
  std::optional<int> device_index = std::nullopt;        // none: the source's default device
  std::optional<std::string> model_id = std::nullopt;    // none: the default model
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;  // none: the default models root
  std::string source_lang = "zh";         // handed to the recogniser; "auto" lets it detect
  std::string target_lang = "en";         // the subtitle's target label
  double vad_max_duration = 10.0;         // seconds, up to VAD_MAX_DURATION_S: a longer utterance is cut there
  double start_buffer = 0.0;              // seconds of captured audio start() waits for before returning,
                                          // up to START_BUFFER_MAX_S
  bool keep_audio = false;                // export audio.wav when the task ends
  std::string audio_source = "microphone";  // "microphone", "loopback", "screencapture"
  std::string vad_backend = "silero";     // only "silero"
};

// A re-transcription's settings. The command line passes the task id on its
// own; the task library's form carries it in `task_id`.
struct RetranscribeOptions {
  std::string task_id;  // the task library's form only
  bool translate = false;
  std::string translator_type = "microsoft";
  std::string target_lang = "zh";
  std::optional<std::string> llm_provider = std::nullopt;
  std::optional<std::string> llm_model = std::nullopt;
  std::optional<std::string> llm_key = std::nullopt;
  std::optional<std::string> llm_base = std::nullopt;
  bool openai_append = true;
  std::optional<std::string> api_key = std::nullopt;  // DeepL key
  std::optional<std::string> proxy = std::nullopt;
  // Model choice; none: the task's own settings, then the default model.
  std::optional<std::string> model_id = std::nullopt;
  std::optional<std::string> distribution = std::nullopt;
  std::optional<std::string> engine = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  // Reports ("transcribing" with {current, total, percent} in seconds, then
  // "translating", then "finished"); called on the re-transcribing thread.
  RetranscribeProgress progress_callback = nullptr;
};

// A source of live audio: chunks of 16 kHz mono signed 16-bit little-endian
// PCM. The engine starts it, reads it from its pipeline thread, and stops and
// closes it from the controlling thread.
class LiveAudioSource {
 public:
  virtual ~LiveAudioSource() = default;
  // Raises with a message when the device cannot be opened.
  virtual void start(std::optional<int> device_index) = 0;
  // The next chunk, waiting at most `timeout`; none when nothing came.
  virtual std::optional<AudioChunk> read_chunk(std::chrono::duration<double> timeout) = 0;
  // The reason the source failed while running (device lost, read error),
  // or none while it is healthy. Checked when read_chunk returns none.
  virtual std::optional<std::string> failure() const = 0;
  // No new chunks after this returns; queued chunks remain readable.
  virtual void stop() = 0;
  // Releases the device layer; after stop.
  virtual void close() = 0;
};

// Outside things the engine reaches; an empty member takes the real one.
struct EngineSeams {
  // The capture front for an audio source word ("microphone", ...): the
  // real one wraps AudioCapture (16 kHz mono, 512-sample chunks).
  std::function<std::unique_ptr<LiveAudioSource>(const std::string& audio_source)> make_audio_source;
  // Wall and monotonic time (task ids, timestamps, latency marks). Must
  // outlive the engine.
  const Clock* clock = nullptr;
  // Loads a recognition engine (live runs and re-transcription): the speech
  // library's load_model.
  std::function<std::unique_ptr<voxmill::ASREngine>(const voxmill::LoadModelOptions&)> load_model;
  // The segmenter of a live run from its settings: the Silero segmenter.
  std::function<std::unique_ptr<SileroSegmentedVADManager>(const VADConfig&,
                                                           const std::optional<std::string>& models_root)>
      make_segmenter;
  // The translator for a live run or a re-transcription: create_translator.
  std::function<std::unique_ptr<verbalis::Verbalis>(const TranslatorOptions&)> make_translator;
  // Device listings: AudioCapture's.
  std::function<std::vector<AudioDeviceInfo>()> list_devices;
  std::function<std::vector<AudioDeviceInfo>()> list_loopback_devices;
};

// Bounds and marks of a live run; the defaults suit a real run, tests shorten them.
struct EngineTuning {
  std::chrono::milliseconds read_wait{100};           // one wait for a chunk
  std::chrono::duration<double> recognizer_stop_bound{5.0};  // stop: longest wait for pending results
  std::chrono::duration<double> translation_timeout{15.0};   // one utterance's translation
  std::chrono::duration<double> callback_bound{5.0};          // stop: longest wait for queued callbacks
  double backlog_warning_seconds = 5.0;  // queued speech that makes a warning
  // Extra options handed to the recogniser's load ("n_threads", "max_tokens", ...);
  // an object. Live runs add {"n_threads": 4} when absent.
  Json live_model_options = Json::object();
  Json retranscribe_model_options = Json::object();
  // The limits of the readers of a task's session.json, within which every
  // write of it stays: the program's readers'.
  JsonLimits task_state_limits;
};

// Marks of one utterance on the way to its subtitle: the end of its speech
// in samples of the task's audio, and monotonic seconds of each step.
struct UtteranceLatency {
  int64_t index = 0;            // 1-based segment number
  int64_t end_sample = 0;       // end of the speech on the audio timeline
  double read_at = 0.0;         // the chunk holding the end was taken from the source
  double handed_at = 0.0;       // the segment reached the recogniser
  double result_at = 0.0;       // its result came back
  double delivered_at = 0.0;    // the callback returned
  double recognition_s = 0.0;   // the recogniser's own decode time
};

class SonaraEngine {
 public:
  // The engine's task output root and the real seams. Opens nothing.
  SonaraEngine();
  // Tasks under `task_root`.
  explicit SonaraEngine(const std::filesystem::path& task_root);
  // Everything given; `task_root` none: the engine's output root.
  SonaraEngine(std::optional<std::filesystem::path> task_root, EngineSeams seams, EngineTuning tuning = {});
  // Stops a running task.
  ~SonaraEngine();
  SonaraEngine(const SonaraEngine&) = delete;
  SonaraEngine& operator=(const SonaraEngine&) = delete;

  // Called once per recognised utterance on an engine thread. An exception
  // it throws is logged; the task goes on. Takes effect for the next result.
  void set_callback(SubtitleCallback callback);
  // Live translation from the next start() on; builds nothing yet.
  void set_translator(TranslatorOptions options);

  // Creates the task, loads the segmenter and the recogniser, starts the
  // capture and the engine's threads; returns once audio flows. Throws the
  // value error for bad settings, and what model loading or the capture
  // raises (everything started is released first; no task is left running).
  // A running task is stopped first.
  void start(const StartOptions& options = {});
  // Ends the live task (see the top of this file) and returns its final
  // record (task_id, duration, result_count, ...), or none when no task was
  // running. Safe in every state, also twice and after a failed start.
  std::optional<Json> stop();

  // The running task's session, or null.
  std::shared_ptr<TaskSession> current_session() const;
  // Wall-clock seconds since the epoch at which the running task started,
  // or none.
  std::optional<double> task_start_time() const;
  // True while a task runs (from start() until stop()); false also after
  // the capture failed and ended the task.
  bool is_running() const;

  TaskManager& jobbook();
  std::vector<TaskSummary> list_tasks();
  std::vector<AudioDeviceInfo> get_devices();
  std::vector<AudioDeviceInfo> list_loopback_devices();

  // Re-transcribes a saved task's audio.wav (without one: its segment files
  // joined) with the whole-file speech-span pipeline, writes
  // "transcription.srt" (and "translation.srt" when translating) beside the
  // task and full_transcription.json, and returns the result.
  // FileNotFoundError for a task id that names no task or a task with no audio.
  RetranscribeResult retranscribe(const std::string& task_id, const RetranscribeOptions& options = {});
  // The task library's form: options.task_id names the task; a task without
  // audio.wav is a FileNotFoundError.
  RetranscribeResult retranscribe(const RetranscribeOptions& options);

  // The latency marks of the last live task's utterances (kept after stop).
  std::vector<UtteranceLatency> latency_marks() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonara
