// The live recogniser of a real-time run: loads a recognition engine for a
// model choice, takes speech segments on an input queue, recognises them on its
// own worker thread, drops hallucinations and queues the accepted texts.
//
//   Transcriber t({.model_id = "whisper-small", .language = "zh",
//                  .extra = {{"n_threads", 4}}});
//   t.start();                                   // loads the engine when needed
//   t.put_audio(segment_pcm);                    // 16 kHz mono s16le bytes
//   if (auto r = t.get_result(true, 0.2s)) show(r->text);
//   t.stop();                                    // engine stays loaded
//
// Engine-neutral despite its second name: every engine key of the registry
// works. Construction resolves the model choice but loads nothing; a model
// that is not installed shows at initialize_model (or start).
//
// Threads: the caller's thread runs every public operation; one worker thread
// per started transcriber decodes, one segment at a time. They share the two
// queues, the running flag, the engine handle (swapped under a lock; the
// worker keeps its own reference for one decode) and the filter (which locks
// itself). stop() waits at most 5 s (the options' stop_wait) for the worker; a worker still decoding
// then keeps what it uses alive, finishes on its own, and is waited for before
// the next start() and in the destructor, so two decodes never run at once on
// this transcriber's engine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "common/ownedthread.h"
#include "sonara_engine/phantomsieve.h"
#include "sonara_engine/utils/weightkit.h"
#include "voxmill/core/base.h"

namespace sonara {

// One recognised span of an accepted segment.
struct TranscriberSegment {
  std::string text;          // as the engine gave it, not trimmed
  double start = 0.0;        // seconds from the start of the speech segment
  double end = 0.0;          // seconds
  double probability = 0.0;  // 0.0 when the engine gave none
  bool operator==(const TranscriberSegment&) const = default;
};

// One accepted speech segment on the output queue.
struct TranscriberOutput {
  std::string text;                     // trimmed; passed the hallucination filter
  std::optional<std::string> language;  // the result's, else the transcriber's
  double probability = 0.0;             // always 0.0; each segment carries its own
  std::vector<TranscriberSegment> segments;
  double elapsed_time = 0.0;  // seconds from just before the decode to the queued result
  uint64_t sequence = 0;      // the number put_audio gave its segment; not part of to_json
  // {text, language, probability, segments: [{text, start, end, probability}], elapsed_time}
  Json to_json() const;
};

struct TranscriberOptions {
  std::string model_id = "whisper-small";
  std::optional<std::string> distribution = std::nullopt;
  std::string engine = "pywhispercpp";
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> models_root = std::nullopt;
  std::optional<std::string> language = "zh";  // handed to every decode; none: the engine detects
  std::optional<std::string> blacklist_path = std::nullopt;
  // Further named options: engine load options (those the engine does not
  // accept are dropped) and "model_size", a legacy model-size alias ("small")
  // that replaces model_id and engine. Must be an object.
  Json extra = Json::object();
  // How long stop() waits for a worker that is decoding before it leaves the
  // decode to end on its own.
  std::chrono::duration<double> stop_wait = std::chrono::seconds(5);
};

// What initialize_model asks of the speech library's load_model.
struct ModelLoadRequest {
  std::string model_id;
  std::string distribution;
  std::string engine;
  std::string provider;
  std::string models_root;
  Json config = Json::object();  // engine load options, in order
};

using ModelLoader = std::function<std::shared_ptr<voxmill::ASREngine>(const ModelLoadRequest&)>;
using AsrResolver = std::function<weightkit::ResolvedModel(const weightkit::AsrChoice&)>;

// The outside things a transcriber reaches.
struct TranscriberSeams {
  AsrResolver resolve_asr_model;  // required
  // Empty stands for a speech library that is not available: initialize_model
  // then fails with the runtime error "未安装 voxmill，请先确保依赖已正确安装。".
  ModelLoader load_model;
  std::function<std::string()> data_dir;  // the filter's supplement folder; empty: get_data_dir()
};

// weightkit::resolve_asr_model and the speech library's load_model.
TranscriberSeams default_transcriber_seams();

class Transcriber {
 public:
  // Resolves the model choice (its failures propagate) and builds the filter.
  // Throws TypeError when options.extra is not an object or "model_size" is
  // neither text nor null.
  explicit Transcriber(TranscriberOptions options = {});
  Transcriber(TranscriberOptions options, TranscriberSeams seams);
  // Stops the worker without the stop log lines, waits for it however long
  // its last decode takes, and frees the engine.
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Engine key -> load option names that reach load_model.
  static const std::map<std::string, std::set<std::string>>& _ALLOWED_LOAD_KWARGS();
  // Load options for a live run ({"n_threads": 4} / {"num_threads": 4}) and
  // for a whole-file re-transcription (8 threads); {} for other keys. Exact,
  // case-sensitive keys; a new object each call.
  static Json get_realtime_params(const std::string& engine = "pywhispercpp");
  static Json get_full_transcribe_params(const std::string& engine = "pywhispercpp");

  // True when all five equal the resolved fields exactly (an absent provider
  // matches nothing: the resolved one is at least "auto").
  bool matches_model(const std::string& model_id, const std::string& distribution, const std::string& engine,
                     const std::optional<std::string>& provider, const std::string& models_root) const;

  // Loads the engine unless one is held (or afresh with force_reload). A model
  // that is not installed: RuntimeError with the missing-model message (its
  // cause the not-found error); any other failure is logged and rethrown.
  void initialize_model(bool force_reload = false);
  // Drops the engine; a decode in progress keeps it until it returns.
  void release_model();

  // Loads the engine when needed and starts the worker, unless running. Waits
  // first for a worker that an earlier stop gave up on.
  void start();
  // Clears the running flag, empties both queues, waits at most 5 s for the
  // worker and releases the engine only when asked. Never throws for a worker
  // that does not end; safe on a transcriber that never started.
  void stop(bool release_model = false);

  // Appends one segment (16 kHz mono s16le bytes); never waits, never checks.
  // Returns its number: 1 for the first segment this transcriber is given,
  // then counting up (results carry it as `sequence`).
  uint64_t put_audio(std::string audio_bytes);
  // The highest segment number the worker is finished with, whether it queued
  // a result, dropped a hallucination or failed (segments stop() drops count
  // as finished). Segments are taken in order, so every number up to it has
  // been answered; a caller that handed segment n waits for this to reach n.
  uint64_t segments_done() const;
  // The oldest result. block=false: at once; block with no timeout: waits
  // until one comes; with a timeout: at most that long. None when nothing came.
  // A negative timeout is a ValueError.
  std::optional<TranscriberOutput> get_result(bool block = true,
                                              std::optional<std::chrono::duration<double>> timeout = std::nullopt);

  // Pass-throughs to the filter.
  void clear_temp_blacklist();
  void add_complete_match(const std::string& phrase);
  void add_partial_match(const std::string& phrase);
  void add_to_blacklist(const std::string& phrase);  // a substring phrase

  // Removes from `kwargs` the names the resolved engine does not accept (one
  // debug line names them) and returns the same object.
  Json& _sanitize_load_kwargs(Json& kwargs) const;
  std::string _build_missing_model_message() const;

  // The resolved choice; fixed at construction.
  const std::string model_id;
  const std::string family;
  const std::string engine;
  const std::string distribution;
  const std::string provider;
  const std::string models_root;
  const std::optional<std::string> language;
  const Json& config() const { return config_; }

  std::shared_ptr<voxmill::ASREngine> model() const;
  bool is_running() const;
  size_t input_queue_size() const;
  size_t output_queue_size() const;
  HallucinationFilter& phantomsieve();

  struct Shared;  // what the worker shares with its transcriber

 private:
  Transcriber(TranscriberOptions& options, TranscriberSeams& seams, weightkit::ResolvedModel resolved);

  TranscriberSeams seams_;
  Json config_;
  std::chrono::duration<double> stop_wait_;
  std::shared_ptr<Shared> shared_;
  OwnedThread thread_;
  bool started_ = false;  // a worker was started at least once
};

using WhisperCppTranscriber = Transcriber;

}  // namespace sonara
