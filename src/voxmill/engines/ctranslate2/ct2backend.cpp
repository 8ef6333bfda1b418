// The CTranslate2 decoding layer behind the "faster-whisper" engine. Built
// only where CMake finds CTranslate2; builtin_ct2_backend() returns it there.
#include <ctranslate2/devices.h>
#include <ctranslate2/models/whisper.h>
#include <ctranslate2/storage_view.h>
#include <ctranslate2/types.h>

#include <algorithm>
#include <exception>

#include "common/errors.h"
#include "voxmill/engines/ct2feats.h"
#include "voxmill/engines/ct2runner.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {

namespace {

template <typename T>
T setting(const Json& s, const char* name, T fallback) {
  auto it = s.find(name);
  if (it == s.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    throw sonara::TypeError(std::string("faster-whisper 参数类型不对: ") + name);
  }
}

std::string strip_marks(const std::string& tok) {
  if (tok.size() > 4 && tok.rfind("<|", 0) == 0) return tok.substr(2, tok.size() - 4);
  return tok;
}

class Ct2RealModel : public Ct2WhisperModel {
 public:
  explicit Ct2RealModel(std::unique_ptr<ctranslate2::models::Whisper> pool) : pool_(std::move(pool)) {}

  std::pair<std::vector<Ct2Segment>, Ct2Info> transcribe(const AudioInput& audio, const Json& settings) override {
    std::vector<float> samples;
    if (const auto* path = std::get_if<std::filesystem::path>(&audio)) {
      samples = load_audio(*path, WHISPER_SAMPLE_RATE).samples;
    } else {
      samples = std::get<std::vector<float>>(audio);
    }

    ctranslate2::models::WhisperOptions opts;
    const int beam = setting<int>(settings, "beam_size", 5);
    const double temperature = setting<double>(settings, "temperature", 0.0);
    if (temperature > 0.0) {
      // Sampling: one hypothesis drawn from the whole distribution.
      opts.beam_size = 1;
      opts.sampling_topk = 0;
      opts.sampling_temperature = static_cast<float>(temperature);
    } else {
      opts.beam_size = static_cast<size_t>(std::max(1, beam));
    }
    opts.return_no_speech_prob = true;
    const std::string task = setting<std::string>(settings, "task", "transcribe");
    std::optional<std::string> language;
    if (auto it = settings.find("language"); it != settings.end() && it->is_string() && !it->empty()) {
      language = it->get<std::string>();
    }

    const int n_mels = static_cast<int>(pool_->n_mels());
    const double total_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE;
    std::vector<Ct2Segment> segments;
    Ct2Info info;
    for (size_t at = 0; at < samples.size() || at == 0; at += WHISPER_WINDOW_SAMPLES) {
      const size_t n = std::min<size_t>(WHISPER_WINDOW_SAMPLES, samples.size() - at);
      std::vector<float> mel = whisper_log_mel(std::span<const float>(samples.data() + at, n), n_mels);
      ctranslate2::StorageView features({1, static_cast<ctranslate2::dim_t>(n_mels), WHISPER_WINDOW_FRAMES}, mel);

      // Language: the one asked, else the first window's detection, kept for
      // the rest of the recording.
      if (!language && pool_->is_multilingual()) {
        auto detected = pool_->detect_language(features);
        auto best = detected.at(0).get();
        if (!best.empty()) language = strip_marks(best.front().first);
      }
      if (!info.language) info.language = language;

      std::vector<std::string> prompt = {"<|startoftranscript|>"};
      if (pool_->is_multilingual()) {
        prompt.push_back("<|" + language.value_or("en") + "|>");
        prompt.push_back(task == "translate" ? "<|translate|>" : "<|transcribe|>");
      }
      auto futures = pool_->generate(features, {prompt}, opts);
      ctranslate2::models::WhisperGenerationResult result = futures.at(0).get();
      if (result.sequences.empty()) continue;

      const double offset = static_cast<double>(at) / WHISPER_SAMPLE_RATE;
      const double window_end = std::min(total_s, offset + 30.0);
      for (auto& s : whisper_token_segments(result.sequences.front(), offset, window_end)) {
        segments.push_back({s.start, s.end, std::move(s.text), static_cast<double>(result.no_speech_prob)});
      }
      if (samples.empty()) break;
    }
    return {std::move(segments), std::move(info)};
  }

 private:
  std::unique_ptr<ctranslate2::models::Whisper> pool_;
};

class Ct2RealBackend : public Ct2Backend {
 public:
  std::unique_ptr<Ct2WhisperModel> create(const std::string& model_dir, const Json& settings) override {
    const std::string device = setting<std::string>(settings, "device", "auto");
    const std::string compute = setting<std::string>(settings, "compute_type", "default");
    try {
      auto pool = std::make_unique<ctranslate2::models::Whisper>(
          model_dir, ctranslate2::str_to_device(device), ctranslate2::str_to_compute_type(compute));
      return std::make_unique<Ct2RealModel>(std::move(pool));
    } catch (const sonara::Error&) {
      throw;
    } catch (const std::exception& e) {
      throw sonara::RuntimeError(std::string("faster-whisper 模型加载失败: ") + e.what());
    }
  }
};

}  // namespace

std::shared_ptr<Ct2Backend> builtin_ct2_backend() {
  static const std::shared_ptr<Ct2Backend> backend = std::make_shared<Ct2RealBackend>();
  return backend;
}

}  // namespace voxmill
