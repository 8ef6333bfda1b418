// The CTranslate2 decoding layer behind the "faster-whisper" engine. Built
// only where CMake finds CTranslate2; builtin_ct2_backend() returns it there.
// The settings are read by ct2settings (built everywhere); this file
// only copies them into the library's types and runs the decoding.
#include <ctranslate2/devices.h>
#include <ctranslate2/models/whisper.h>
#include <ctranslate2/replica_pool.h>
#include <ctranslate2/storage_view.h>
#include <ctranslate2/types.h>

#include <algorithm>
#include <exception>
#include <span>

#include "common/errors.h"
#include "voxmill/engines/ct2feats.h"
#include "voxmill/engines/ct2runner.h"
#include "voxmill/engines/ct2settings.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {

namespace {

using ct2::DecodeSettings;

// "<|en|>" has 6 characters, so the 2 at index 2 are returned; a bare "en" comes back unchanged.
std::string strip_marks(const std::string& tok) {
  if (tok.size() > 4 && tok.rfind("<|", 0) == 0) return tok.substr(2, tok.size() - 4);
  return tok;
}

// The options belong to one prompt, because max_length covers prompt and output together; the
// check in total_max_length can throw from here, before generate is called.
ctranslate2::models::WhisperOptions whisper_options(const DecodeSettings& s, size_t prompt_length) {
  ctranslate2::models::WhisperOptions o;
  o.beam_size = s.beam_size;
  o.patience = s.patience;
  o.length_penalty = s.length_penalty;
  o.repetition_penalty = s.repetition_penalty;
  o.no_repeat_ngram_size = s.no_repeat_ngram_size;
  o.max_length = ct2::total_max_length(s, prompt_length);
  o.sampling_topk = s.sampling_topk;
  o.sampling_temperature = s.sampling_temperature;
  o.num_hypotheses = s.num_hypotheses;
  // Scores matter only for choosing among several hypotheses; without them best_hypothesis picks
  // index 0.
  o.return_scores = s.num_hypotheses > 1;
  o.return_no_speech_prob = true;
  o.max_initial_timestamp_index = s.max_initial_timestamp_index;
  o.suppress_blank = s.suppress_blank;
  o.suppress_tokens = s.suppress_tokens;
  return o;
}

// Decodes audio in 30 s windows that do not overlap. Each window goes through features, language
// choice, prompt, generation, splitting into timed segments and a no-speech value per segment, and
// the results are appended window by window. The detected language is the only decoding result one
// window passes to the next; between calls the pool and the cached tokenizer remain.
class Ct2RealModel : public Ct2WhisperModel {
 public:
  Ct2RealModel(std::unique_ptr<ctranslate2::models::Whisper> pool, const std::string& model_dir)
      : pool_(std::move(pool)), initial_prompt_(model_dir) {}

  std::pair<std::vector<Ct2Segment>, Ct2Info> transcribe(const AudioInput& audio, const Json& settings) override {
    const DecodeSettings decode = ct2::decode_settings(settings);
    // The initial prompt goes before every window: windows are decoded
    // without the text of the ones before, so it is the only earlier text.
    const std::vector<std::string> previous = initial_prompt_.tokens(decode.initial_prompt);
    std::vector<float> samples;
    if (const auto* path = std::get_if<std::filesystem::path>(&audio)) {
      samples = load_audio(*path, WHISPER_SAMPLE_RATE).samples;
    } else {
      samples = std::get<std::vector<float>>(audio);
    }

    const int n_mels = static_cast<int>(pool_->n_mels());
    const bool multilingual = pool_->is_multilingual();
    const double total_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE;
    std::vector<Ct2Segment> segments;
    Ct2Info info;
    std::optional<std::string> detected;
    // For 35 s of audio, 560000 samples, windows start at 0 and 480000, the second holding 80000
    // samples that whisper_log_mel pads. The at == 0 test lets empty audio run one pass over a
    // window of silence, so a language can still be detected.
    for (size_t at = 0; at < samples.size() || at == 0; at += WHISPER_WINDOW_SAMPLES) {
      const size_t n = std::min<size_t>(WHISPER_WINDOW_SAMPLES, samples.size() - at);
      const std::span<const float> window(samples.data() + at, n);
      const ctranslate2::StorageView features = features_of(window, n_mels);

      // Language: the one asked, else the first window's detection, kept for
      // the rest of the recording.
      const bool asked = decode.language && !decode.language->empty();
      if (!asked && !detected && multilingual) {
        // The batch holds one window, hence at(0); get() waits for the result and rethrows a
        // failure from the worker. If nothing is found, detected stays unset and the next window
        // tries again.
        auto found = pool_->detect_language(features);
        auto best = found.at(0).get();
        if (!best.empty()) detected = strip_marks(best.front().first);
      }
      // The "en" that prompt_tokens falls back to is not reported here, so info.language stays
      // empty when nothing was asked or detected.
      if (!info.language) info.language = asked ? decode.language : detected;

      const std::vector<std::string> prompt = ct2::prompt_tokens(decode, multilingual, detected, previous);
      auto futures = pool_->generate(features, {prompt}, whisper_options(decode, prompt.size()));
      ctranslate2::models::WhisperGenerationResult result = futures.at(0).get();
      if (result.sequences.empty()) {
        if (samples.empty()) break;
        continue;
      }
      const std::vector<std::string>& tokens = result.sequences.at(ct2::best_hypothesis(result.scores));

      const double offset = static_cast<double>(at) / WHISPER_SAMPLE_RATE;
      // The last window ends with the audio: at 35 s in total, the second one has offset 30 and
      // ends at 35, not 60.
      const double window_end = std::min(total_s, offset + 30.0);
      std::vector<WhisperTokenSegment> decoded = whisper_token_segments(tokens, offset, window_end);
      std::vector<ct2::SampleSpan> spans;
      spans.reserve(decoded.size());
      for (const auto& d : decoded) spans.push_back(ct2::segment_samples(d.start, d.end, offset, n));
      // Each segment's own chance of holding no speech: the decoder's first
      // step over that segment's samples alone.
      const std::vector<double> no_speech = ct2::segment_no_speech(
          spans, static_cast<double>(result.no_speech_prob), [&](const ct2::SampleSpan& span) {
            // Runs only when the window gave several segments: four segments mean one decode plus
            // four probes. The span indexes into this window, since segment_samples has already
            // subtracted offset.
            return measure_no_speech(window.subspan(span.begin, span.end - span.begin), n_mels, prompt, decode);
          });
      for (size_t i = 0; i < decoded.size(); ++i) {
        segments.push_back({decoded[i].start, decoded[i].end, std::move(decoded[i].text), no_speech[i]});
      }
      if (samples.empty()) break;
    }
    return {std::move(segments), std::move(info)};
  }

 private:
  static ctranslate2::StorageView features_of(std::span<const float> samples, int n_mels) {
    std::vector<float> mel = whisper_log_mel(samples, n_mels);
    return ctranslate2::StorageView({1, static_cast<ctranslate2::dim_t>(n_mels), WHISPER_WINDOW_FRAMES}, mel);
  }

  // Runs the decoder for a single step on the segment's samples, which whisper_log_mel pads with
  // silence to a full window. The prompt is the one used for the window, and only the no-speech
  // probability of the answer is read.
  double measure_no_speech(std::span<const float> samples, int n_mels, const std::vector<std::string>& prompt,
                           const DecodeSettings& decode) {
    DecodeSettings probe = decode;
    probe.beam_size = 1;
    probe.sampling_topk = 1;
    probe.num_hypotheses = 1;
    probe.max_length = prompt.size() + 1;  // one step past the prompt
    // Without this, a request made with max_new_tokens would add the prompt twice: a 4-token
    // prompt would give 9, not 5.
    probe.max_length_counts_prompt = true;
    auto futures = pool_->generate(features_of(samples, n_mels), {prompt}, whisper_options(probe, prompt.size()));
    return static_cast<double>(futures.at(0).get().no_speech_prob);
  }

  std::unique_ptr<ctranslate2::models::Whisper> pool_;
  ct2::InitialPrompt initial_prompt_;
};

class Ct2RealBackend : public Ct2Backend {
 public:
  std::unique_ptr<Ct2WhisperModel> create(const std::string& model_dir, const Json& settings) override {
    const ct2::CreateSettings s = ct2::create_settings(settings);
    try {
      ctranslate2::models::ModelLoader loader(model_dir);
      // create_settings accepts any text for device and compute_type; an unknown name fails in
      // these conversions and leaves as the RuntimeError below.
      loader.device = ctranslate2::str_to_device(s.device);
      loader.compute_type = ctranslate2::str_to_compute_type(s.compute_type);
      loader.device_indices = s.device_indices;
      loader.num_replicas_per_device = s.num_replicas_per_device;
      loader.use_flash_attention = s.use_flash_attention;
      loader.tensor_parallel = s.tensor_parallel;
      ctranslate2::ReplicaPoolConfig pool_config;
      pool_config.num_threads_per_replica = s.num_threads_per_replica;
      pool_config.max_queued_batches = s.max_queued_batches;
      auto pool = std::make_unique<ctranslate2::models::Whisper>(loader, pool_config);
      return std::make_unique<Ct2RealModel>(std::move(pool), model_dir);
    } catch (const sonara::Error&) {
      throw;
    } catch (const std::exception& e) {
      throw sonara::RuntimeError(std::string("faster-whisper 模型加载失败: ") + e.what());
    }
  }
};

}  // namespace

std::shared_ptr<Ct2Backend> builtin_ct2_backend() {
  // Built once, on the first call, and shared by later callers; it holds no state of its own, as
  // each model it creates owns its pool.
  static const std::shared_ptr<Ct2Backend> backend = std::make_shared<Ct2RealBackend>();
  return backend;
}

}  // namespace voxmill
