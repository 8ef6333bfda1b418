// Whole-recording recognition in two passes: find the speech spans with the
// voice-activity detector, then have each span recognised on its own by the
// engine's decode function, with segment times shifted back to the recording.
//
//   voxmill::VadCall call;
//   call.models_root = engine.models_root;
//   call.decode_chunk = [&](std::span<const float> chunk, int) { return decode(chunk); };
//   TranscriptionResult r = voxmill::transcribe_with_vad(path, call);
//   r.failed_spans;  // spans whose decode threw; the others' segments are kept
//
// Runs on the caller's thread; no state between calls. The pipeline owns no
// engine: it only calls decode_chunk, once per non-empty span, in span order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/logcore.h"
#include "voxmill/core/base.h"
#include "voxmill/vad/get_speech_timestamps.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {

// Decodes one span: its samples and their rate; segment times count from the
// start of the span.
using ChunkTranscribeFn = std::function<TranscriptionResult(std::span<const float> chunk, int sample_rate)>;

inline constexpr const char* VAD_MODEL_ID = "silero-vad-v4";

// The detector defaults, in their fixed order.
const Json& _VAD_PARAMETER_DEFAULTS();

struct VadParameters {
  double threshold = 0.5;
  int min_speech_duration_ms = 250;
  int min_silence_duration_ms = 100;
  int speech_pad_ms = 30;
  bool operator==(const VadParameters&) const = default;
};

// The four settings from a caller's map (absent or {} -> defaults; other
// keys dropped). Numbers and numeric texts convert (durations truncate toward
// zero); a present key whose value does not convert -> sonara::ValueError or
// sonara::TypeError naming it; a map that is not an object -> sonara::TypeError.
VadParameters _normalize_vad_parameters(const std::optional<Json>& vad_parameters);

// What one whole-recording call is given besides the audio.
struct VadCall {
  std::optional<int> sample_rate;        // asked of the audio loader; none: 16 kHz
  std::optional<std::string> language;   // the result's fallback language only
  std::optional<std::string> vad_model;  // a detector model file; none: the store's
  std::optional<Json> vad_parameters;
  std::optional<std::string> models_root;  // store root for the detector model
  ChunkTranscribeFn decode_chunk;
  DecodeProgressCallback progress_callback;  // seconds of the recording
  std::function<bool()> abort_callback;      // true after a failed span: stop and rethrow
};

// Outside things the pipeline uses; the defaults are the library's own.
struct SpeechSpanSeams {
  std::function<LoadedAudio(const AudioInput& audio, std::optional<int> sample_rate)> load_audio;
  // Entry path of the installed model (installing it when missing).
  std::function<std::filesystem::path(const std::string& model_id, const std::optional<std::string>& models_root)>
      ensure_model;
  std::function<std::vector<SpeechSpan>(std::span<const float> samples, const SpeechTimestampOptions& options)>
      speech_timestamps;
};

SpeechSpanSeams default_speech_span_seams();

class SpeechSpanPipeline {
 public:
  // `log` receives one warning per failed span.
  SpeechSpanPipeline(SpeechSpanSeams seams, sonara::Logger& log);

  // Loads the audio, resolves the detector model, normalises the settings,
  // finds the spans once and decodes every non-empty one. A span whose
  // decode throws is logged and counted in failed_spans and the rest go on;
  // when every decoded span failed, or abort_callback answers true after a
  // failure, the error is rethrown. Errors of loading, the model store, the
  // detector and the progress callback pass through unchanged.
  TranscriptionResult run(const AudioInput& audio, const VadCall& call) const;

  // A given path: "~" expanded, absolute, links resolved (existence not
  // tested). None: the store's "silero-vad-v4" entry under models_root.
  std::string resolve_vad_model_path(const std::optional<std::string>& vad_model,
                                     const std::optional<std::string>& models_root) const;

 private:
  SpeechSpanSeams seams_;
  sonara::Logger& log_;
};

// The logger of failed spans, "voxmill.gatedscribe".
sonara::Logger& gatedscribe_logger();

// The call's options with the pipeline names taken out of `extra`, where
// they fill the typed fields they name: "vad_filter" (by truth value, or-ed
// with the field), "vad_parameters", "vad_model", "sample_rate" (a number,
// truncated); a "progress_callback" there is dropped. Wrong kinds:
// sonara::TypeError naming the option.
TranscribeOptions _take_pipeline_options(TranscribeOptions options);

// The whole-recording call an engine makes for `options` (already taken
// apart by _take_pipeline_options).
VadCall _vad_call(const TranscribeOptions& options, const std::optional<std::string>& models_root,
                  ChunkTranscribeFn decode_chunk);

// Facade over a pipeline with the default seams.
TranscriptionResult transcribe_with_vad(const AudioInput& audio, const VadCall& call);

// Sample index of a time: nearest, halves to even, within [low, total].
size_t _span_sample(double seconds, int rate, size_t low, size_t total);

}  // namespace voxmill
