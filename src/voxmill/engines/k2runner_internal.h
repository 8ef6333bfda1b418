// Inside of the sherpa-onnx engine: our declarations of the part of the
// sherpa-onnx 1.13.4 C interface we call, the run-time binding, the checks
// made before a recognizer is built and the reading of its results.
//
// The structs mirror the library's offline recognizer configuration field for
// field (x86-64 / AArch64 layout); the static_asserts in k2runner.cpp pin the
// sizes and offsets we rely on. Zero means "the library's default"
// throughout, so every struct is value-initialised before use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmill/core/base.h"

namespace voxmill::k2_internal {

inline constexpr const char* SHERPA_VERSION = "1.13.4";
inline constexpr const char* SHERPA_LIBRARY = "libsherpa-onnx-c-api.so";

namespace abi {

using cstr = const char*;

struct Feature { int32_t sample_rate, feature_dim; };
struct Transducer { cstr encoder, decoder, joiner; };
struct OneModel { cstr model; };
struct Whisper {
  cstr encoder, decoder, language, task;
  int32_t tail_paddings, enable_token_timestamps, enable_segment_timestamps;
};
struct Canary { cstr encoder, decoder, src_lang, tgt_lang; int32_t use_pnc; };
struct Cohere { cstr encoder, decoder, language; int32_t use_punct, use_itn; };
struct EncoderDecoder { cstr encoder, decoder; };
struct Moonshine { cstr preprocessor, encoder, uncached_decoder, cached_decoder, merged_decoder; };
struct LanguageModel { cstr model; float scale; };
struct SenseVoice { cstr model, language; int32_t use_itn; };
struct FunAsrNano {
  cstr encoder_adaptor, llm, embedding, tokenizer, system_prompt, user_prompt;
  int32_t max_new_tokens;
  float temperature, top_p;
  int32_t seed;
  cstr language;
  int32_t itn;
  cstr hotwords;
};
struct Qwen3Asr {
  cstr conv_frontend, encoder, decoder, tokenizer;
  int32_t max_total_len, max_new_tokens;
  float temperature, top_p;
  int32_t seed;
  cstr hotwords;
};
struct HomophoneReplacer { cstr dict_dir, lexicon, rule_fsts; };

struct ModelConfig {
  Transducer transducer;
  OneModel paraformer;
  OneModel nemo_ctc;
  Whisper whisper;
  OneModel tdnn;
  cstr tokens;
  int32_t num_threads;
  int32_t debug;
  cstr provider;
  cstr model_type;
  cstr modeling_unit;
  cstr bpe_vocab;
  cstr telespeech_ctc;
  SenseVoice sense_voice;
  Moonshine moonshine;
  EncoderDecoder fire_red_asr;
  OneModel dolphin;
  OneModel zipformer_ctc;
  Canary canary;
  OneModel wenet_ctc;
  OneModel omnilingual;
  OneModel medasr;
  FunAsrNano funasr_nano;
  OneModel fire_red_asr_ctc;
  Qwen3Asr qwen3_asr;
  Cohere cohere_transcribe;
};

struct RecognizerConfig {
  Feature feat_config;
  ModelConfig model_config;
  LanguageModel lm_config;
  cstr decoding_method;
  int32_t max_active_paths;
  cstr hotwords_file;
  float hotwords_score;
  cstr rule_fsts;
  cstr rule_fars;
  float blank_penalty;
  HomophoneReplacer hr;
};

}  // namespace abi

// The library's functions we call. Handles are opaque.
struct SherpaApi {
  const char* (*version)() = nullptr;
  const void* (*create_recognizer)(const abi::RecognizerConfig*) = nullptr;
  void (*destroy_recognizer)(const void*) = nullptr;
  const void* (*create_stream)(const void*) = nullptr;
  void (*destroy_stream)(const void*) = nullptr;
  void (*accept_waveform)(const void*, int32_t, const float*, int32_t) = nullptr;
  void (*decode)(const void*, const void*) = nullptr;
  const char* (*result_json)(const void*) = nullptr;
  void (*destroy_result_json)(const char*) = nullptr;
};

// The message of the missing-runtime error.
extern const char* const SHERPA_MISSING_MESSAGE;

// Binds the first candidate library that loads (a name without a slash is
// searched the dynamic loader's way), checks every symbol and the version
// string. Fails with sonara::MissingFacilityError(SHERPA_MISSING_MESSAGE)
// carrying the reason as its cause.
SherpaApi bind_sherpa_library(const std::vector<std::string>& candidates);

// Library files tried by the process-wide binding, in order: one already
// loaded, the executable's folder, the bundled runtime folder of this build,
// then the loader's own search.
std::vector<std::string> sherpa_library_candidates();

// The process-wide binding, made on first success; a failure is retried on
// the next call.
const SherpaApi& sherpa_api();

// "1.13.4" passes; anything else is the missing-runtime error naming both.
void check_sherpa_version(const char* version);

// Everything one recognizer is built from; texts are kept here while the
// C struct points into them.
struct RecognizerSettings {
  std::string loader;  // "sherpa_transducer", "sherpa_sensevoice" or "sherpa_whisper"
  std::vector<std::pair<std::string, std::string>> files;  // role -> path, in the layout's order
  int num_threads = 1;
  bool debug = false;
  std::string provider = "cpu";
  std::string decoding_method;  // transducer
  std::string model_type;       // transducer
  std::string language;         // SenseVoice, Whisper
  bool use_itn = false;         // SenseVoice
  std::string task;             // Whisper
  int tail_paddings = -1;       // Whisper
  bool enable_token_timestamps = false;
  bool enable_segment_timestamps = false;
  bool operator==(const RecognizerSettings&) const = default;

  const std::string& file(const std::string& role) const;
};

// The C struct over `s` (valid while `s` lives unchanged).
abi::RecognizerConfig to_abi(const RecognizerSettings& s);

// Checks that stand between a model folder and the library's own abort
// paths: every file exists (sonara::FileNotFoundError), tokens.txt has the
// library's line form and a sane size, each ONNX model opens in our ONNX
// Runtime and carries the metadata keys the library reads (each a
// sonara::ValueError naming the file).
void precheck_model_files(const RecognizerSettings& s);

// Metadata keys the library requires of a model, by loader and role.
std::vector<std::string> required_metadata(const std::string& loader, const std::string& role);

}  // namespace voxmill::k2_internal
