// The settings of the CTranslate2 Whisper engine: how the named settings the
// engine hands its backend become CTranslate2's own model-creation and
// decoding settings, which names the library has no setting for (refused by
// name, never dropped), the prompt of each window (an initial prompt cut
// with the model folder's tokenizer included), and how each decoded segment
// gets a no-speech probability of its own. Built and tested on every machine;
// ctranslate2/ct2backend.cpp copies the values into the library's types.
//
//   ct2::CreateSettings c = ct2::create_settings({{"device", "cpu"}, {"cpu_threads", 4}});
//   ct2::DecodeSettings d = ct2::decode_settings(per_call_settings);  // sonara::ValueError for "hotwords"
//   ct2::InitialPrompt words(model_dir);
//   auto prompt = ct2::prompt_tokens(d, true, std::nullopt, words.tokens(d.initial_prompt));
//
// Pure functions, callable from any thread; an InitialPrompt is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "voxmill/engines/bpetokens.h"

namespace voxmill::ct2 {

using sonara::Json;

// Seconds per Whisper timestamp step.
inline constexpr double WHISPER_TIME_PRECISION = 0.02;
// Tokens the Whisper decoder holds, prompt included.
inline constexpr size_t WHISPER_MAX_LENGTH = 448;
// Tokens of earlier text a window's prompt keeps: the last
// WHISPER_MAX_LENGTH / 2 - 1, as faster-whisper does.
inline constexpr size_t WHISPER_MAX_PREVIOUS_TOKENS = WHISPER_MAX_LENGTH / 2 - 1;

// What model creation takes: the model loader's and the replica pool's fields.
struct CreateSettings {
  std::string device = "auto";          // "cpu", "cuda" or "auto"
  std::string compute_type = "default";
  std::vector<int> device_indices = {0};    // device_index: one index or a list
  size_t num_replicas_per_device = 1;       // num_workers (inter_threads)
  size_t num_threads_per_replica = 0;       // cpu_threads (intra_threads); 0: the library's default
  long max_queued_batches = 0;              // 0: automatic, -1: unbounded
  bool use_flash_attention = false;         // flash_attention
  bool tensor_parallel = false;
  bool operator==(const CreateSettings&) const = default;
};

// The creation settings the engine passes (device, compute_type,
// local_files_only, then its engine options by name). A name CTranslate2 has
// no setting for (download_root, revision, ...) is a sonara::ValueError
// naming it; a value of the wrong kind a sonara::TypeError naming it, one
// out of range a sonara::ValueError; local_files_only false is refused (the
// model is never fetched); a setting given under both of its names is a
// sonara::TypeError.
CreateSettings create_settings(const Json& settings);

// One decoder pass: the prompt words and CTranslate2's Whisper decoding
// options.
struct DecodeSettings {
  std::optional<std::string> language;  // none or "": detected
  std::string task = "transcribe";      // "transcribe" or "translate"
  std::optional<std::string> initial_prompt;  // text before each window; none, "" or blank: no prompt
  bool without_timestamps = false;      // the prompt ends with <|notimestamps|>
  size_t beam_size = 5;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  float repetition_penalty = 1.0f;
  size_t no_repeat_ngram_size = 0;
  size_t max_length = 448;               // tokens, prompt included unless given as max_new_tokens
  bool max_length_counts_prompt = true;   // false: max_new_tokens, counted after the prompt
  size_t sampling_topk = 1;
  float sampling_temperature = 1.0f;
  size_t num_hypotheses = 1;
  size_t max_initial_timestamp_index = 50;
  bool suppress_blank = true;
  std::vector<int> suppress_tokens = {-1};  // -1: the model's own list
  bool operator==(const DecodeSettings&) const = default;
};

// The per-call settings (language, task, temperature, beam_size,
// initial_prompt, word_timestamps, then the extra options by name).
// temperature > 0 samples from the whole distribution (beam 1, top-k 0,
// best_of hypotheses); otherwise beam search with beam_size. Extra options
// under faster-whisper's or CTranslate2's names: patience, length_penalty,
// repetition_penalty, no_repeat_ngram_size, max_new_tokens / max_length,
// best_of / num_hypotheses, sampling_topk, max_initial_timestamp (seconds) /
// max_initial_timestamp_index, suppress_blank, suppress_tokens,
// without_timestamps. word_timestamps is taken (no word data reaches a
// result); initial_prompt is kept as given (text or none). Refused by name
// (sonara::ValueError) because CTranslate2 has no such setting: every other
// name (no_speech_threshold, condition_on_previous_text, hotwords, prefix,
// ...). Wrong kinds: sonara::TypeError naming the option.
DecodeSettings decode_settings(const Json& settings);

// CTranslate2's max_length (prompt included) for a prompt of this length.
// max_new_tokens that would take the decoder past WHISPER_MAX_LENGTH after
// the prompt is a sonara::ValueError, as in faster-whisper.
size_t total_max_length(const DecodeSettings& s, size_t prompt_length);

// The prompt of one window, as faster-whisper builds it: with earlier text
// (`previous`, the initial prompt's tokens), <|startofprev|> and the last
// WHISPER_MAX_PREVIOUS_TOKENS of them; then <|startoftranscript|>, and for a
// multilingual model <|language|> (`detected` when none was asked, else
// "en") and <|task|>; then <|notimestamps|> when asked.
std::vector<std::string> prompt_tokens(const DecodeSettings& s, bool multilingual,
                                       const std::optional<std::string>& detected,
                                       const std::vector<std::string>& previous = {});

// "faster-whisper 模型目录中没有 tokenizer.json…": the model folder cannot
// cut an initial prompt into tokens.
extern const char* const NO_TOKENIZER_MESSAGE;

// The initial prompt of one model folder as tokens: " " + the prompt without
// its surrounding white space, cut with the folder's tokenizer.json
// (faster-whisper's form; prompt_tokens keeps the last ones). None, an
// empty or a blank prompt gives no tokens and reads no file. The tokenizer
// is read at the first prompt and kept; a folder without tokenizer.json is a
// sonara::ValueError (NO_TOKENIZER_MESSAGE), a broken one the reader's
// error (bpetokens.h), and the next prompt tries again.
class InitialPrompt {
 public:
  explicit InitialPrompt(std::filesystem::path model_dir);
  std::vector<std::string> tokens(const std::optional<std::string>& prompt);

 private:
  std::filesystem::path model_dir_;
  std::unique_ptr<BpeTokenizer> tokenizer_;
};

// The highest-scoring hypothesis; 0 when there are no scores.
size_t best_hypothesis(const std::vector<float>& scores);

// Samples [begin, end) of a window that a segment from `start` to `end`
// seconds covers; the window starts at `window_offset` seconds and holds
// `window_samples` samples at 16 kHz. Clamped to the window.
struct SampleSpan {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const SampleSpan&) const = default;
};
SampleSpan segment_samples(double start, double end, double window_offset, size_t window_samples);

// The no-speech probability of each segment of one window. A window that
// decoded into one segment gives it the window's own probability (the
// decoder saw that segment's audio); with several, each is measured on its
// own samples by `measure`.
std::vector<double> segment_no_speech(const std::vector<SampleSpan>& spans, double window_probability,
                                      const std::function<double(const SampleSpan&)>& measure);

}  // namespace voxmill::ct2
