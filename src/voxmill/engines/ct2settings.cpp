/*
 * Checks settings given by name and turns them into typed values, then supplies the prompt
 * building and arithmetic used around each decode. create_settings and decode_settings walk a JSON
 * object, pass its values through small kind and range checkers, and throw on a name they do not
 * know. A DecodeSettings then feeds prompt_tokens and total_max_length, in that order, since the
 * length limit depends on the size of the finished prompt. InitialPrompt is the one piece that
 * holds state, a tokenizer read on demand.
 */
#include "voxmill/engines/ct2settings.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/errors.h"
#include "common/textrules.h"
#include "voxmill/engines/ct2feats.h"

namespace voxmill::ct2 {

namespace {

using sonara::TypeError;
using sonara::ValueError;

[[noreturn]] void refuse(const std::string& name) {
  throw ValueError("faster-whisper（CTranslate2）不支持参数: " + name);
}

std::string text_of(const Json& v, const std::string& name) {
  if (!v.is_string()) throw TypeError(name + " 必须是文本。");
  return v.get<std::string>();
}

bool flag_of(const Json& v, const std::string& name) {
  if (!v.is_boolean()) throw TypeError(name + " 必须是 true 或 false。");
  return v.get<bool>();
}

double number_of(const Json& v, const std::string& name) {
  if (!v.is_number() || v.is_boolean()) throw TypeError(name + " 必须是数字。");
  const double d = v.get<double>();
  // NaN compares false with both limits in whole_of, so it has to be stopped here, before any
  // range check or cast.
  if (!std::isfinite(d)) throw ValueError(name + " 必须是有限的数字。");
  return d;
}

// A whole number within [low, high]; a fractional one is truncated.
long long whole_of(const Json& v, const std::string& name, long long low, long long high) {
  // Truncation comes before the range check: with a low limit of 1, 4.9 gives 4, but 0.9 becomes 0
  // and is refused. With a low limit of 0, -0.5 passes as 0.
  const double d = std::trunc(number_of(v, name));
  if (d < static_cast<double>(low) || d > static_cast<double>(high)) {
    throw ValueError(name + " 超出范围: " + v.dump());
  }
  return static_cast<long long>(d);
}

constexpr long long kMaxCount = 1 << 20;

// Records that the setting behind `name` was given; twice (under its two
// names) is refused.
void once(std::set<std::string>& seen, const char* setting, const std::string& name) {
  if (!seen.insert(setting).second) throw TypeError("faster-whisper 参数重复: " + name);
}

}  // namespace

CreateSettings create_settings(const Json& settings) {
  if (!settings.is_object()) throw TypeError("faster-whisper 模型参数必须是映射。");
  CreateSettings out;
  std::set<std::string> seen;
  for (const auto& [k, v] : settings.items()) {
    if (k == "device") {
      out.device = text_of(v, k);
    } else if (k == "compute_type") {
      out.compute_type = text_of(v, k);
    } else if (k == "local_files_only") {
      if (!flag_of(v, k)) throw ValueError("faster-whisper 只从本地文件加载模型，local_files_only 不能为 false。");
    } else if (k == "cpu_threads" || k == "intra_threads") {
      once(seen, "threads", k);
      out.num_threads_per_replica = static_cast<size_t>(whole_of(v, k, 0, 4096));
    } else if (k == "num_workers" || k == "inter_threads") {
      once(seen, "workers", k);
      out.num_replicas_per_device = static_cast<size_t>(whole_of(v, k, 1, 256));
    } else if (k == "device_index") {
      out.device_indices.clear();
      if (v.is_array()) {
        if (v.empty() || v.size() > 64) throw ValueError("device_index 列表长度无效。");
        for (const Json& i : v) out.device_indices.push_back(static_cast<int>(whole_of(i, k, 0, 1023)));
      } else {
        out.device_indices.push_back(static_cast<int>(whole_of(v, k, 0, 1023)));
      }
    } else if (k == "max_queued_batches") {
      out.max_queued_batches = static_cast<long>(whole_of(v, k, -1, kMaxCount));
    } else if (k == "flash_attention") {
      out.use_flash_attention = flag_of(v, k);
    } else if (k == "tensor_parallel") {
      out.tensor_parallel = flag_of(v, k);
    } else {
      refuse(k);
    }
  }
  return out;
}

DecodeSettings decode_settings(const Json& settings) {
  if (!settings.is_object()) throw TypeError("faster-whisper 识别参数必须是映射。");
  DecodeSettings out;
  std::set<std::string> seen;
  // These four wait until the loop ends, because what they mean depends on temperature and the
  // keys may come in any order.
  double temperature = 0.0;
  size_t beam_size = 5;
  size_t hypotheses = 1;
  std::optional<size_t> topk;
  for (const auto& [k, v] : settings.items()) {
    if (k == "language") {
      if (!v.is_null()) out.language = text_of(v, k);
    } else if (k == "task") {
      out.task = text_of(v, k);
      if (out.task != "transcribe" && out.task != "translate") {
        throw ValueError("task 只能是 transcribe 或 translate: " + out.task);
      }
    } else if (k == "temperature") {
      temperature = number_of(v, k);
    } else if (k == "beam_size") {
      beam_size = static_cast<size_t>(whole_of(v, k, 1, 1024));
    } else if (k == "initial_prompt") {
      if (!v.is_null()) out.initial_prompt = text_of(v, k);
    } else if (k == "word_timestamps") {
      flag_of(v, k);
    } else if (k == "patience") {
      out.patience = static_cast<float>(number_of(v, k));
      // Tested after narrowing to float, so a tiny positive double such as 1e-60, which rounds to
      // 0.0f, is refused as well.
      if (out.patience <= 0.0f) throw ValueError("patience 必须大于 0。");
    } else if (k == "length_penalty") {
      out.length_penalty = static_cast<float>(number_of(v, k));
    } else if (k == "repetition_penalty") {
      out.repetition_penalty = static_cast<float>(number_of(v, k));
      if (out.repetition_penalty <= 0.0f) throw ValueError("repetition_penalty 必须大于 0。");
    } else if (k == "no_repeat_ngram_size") {
      out.no_repeat_ngram_size = static_cast<size_t>(whole_of(v, k, 0, 1024));
    } else if (k == "max_new_tokens" || k == "max_length") {
      once(seen, "length", k);
      if (!v.is_null()) {
        out.max_length = static_cast<size_t>(whole_of(v, k, 1, 448));
        out.max_length_counts_prompt = k == "max_length";
      }
    } else if (k == "best_of" || k == "num_hypotheses") {
      once(seen, "hypotheses", k);
      hypotheses = static_cast<size_t>(whole_of(v, k, 1, 1024));
    } else if (k == "sampling_topk") {
      topk = static_cast<size_t>(whole_of(v, k, 0, kMaxCount));
    } else if (k == "max_initial_timestamp" || k == "max_initial_timestamp_index") {
      once(seen, "initial_timestamp", k);
      if (k == "max_initial_timestamp") {
        const double seconds = number_of(v, k);
        if (seconds < 0.0 || seconds > 30.0) throw ValueError(k + " 超出范围: " + v.dump());
        // Seconds become 0.02 s steps: 1.0 gives 50 and 30.0 gives 1500, the same upper limit as
        // the index form. Rounding keeps a quotient just under a whole number from losing a step.
        out.max_initial_timestamp_index = static_cast<size_t>(std::llround(seconds / WHISPER_TIME_PRECISION));
      } else {
        out.max_initial_timestamp_index = static_cast<size_t>(whole_of(v, k, 0, 1500));
      }
    } else if (k == "suppress_blank") {
      out.suppress_blank = flag_of(v, k);
    } else if (k == "suppress_tokens") {
      // Null leaves the list empty, which differs from omitting the option: that keeps the default
      // {-1}.
      out.suppress_tokens.clear();
      if (!v.is_null()) {
        if (!v.is_array()) throw TypeError("suppress_tokens 必须是整数列表。");
        if (v.size() > 65536) throw ValueError("suppress_tokens 过长。");
        for (const Json& t : v) out.suppress_tokens.push_back(static_cast<int>(whole_of(t, k, -1, 1 << 20)));
      }
    } else if (k == "without_timestamps") {
      out.without_timestamps = flag_of(v, k);
    } else {
      refuse(k);
    }
  }
  // With beam_size 5, best_of 3 and temperature 0.4 the result is beam 1, top-k 0 and 3
  // hypotheses; at temperature 0 it is beam 5, top-k 1 and 1 hypothesis. A negative temperature
  // also takes the beam branch, where best_of has been checked but is not used.
  if (temperature > 0.0) {
    // Sampling: hypotheses drawn from the whole distribution (or the top k).
    out.beam_size = 1;
    out.sampling_topk = topk.value_or(0);
    out.sampling_temperature = static_cast<float>(temperature);
    out.num_hypotheses = hypotheses;
  } else {
    out.beam_size = beam_size;
    out.sampling_topk = topk.value_or(1);
    out.num_hypotheses = 1;
  }
  return out;
}

size_t total_max_length(const DecodeSettings& s, size_t prompt_length) {
  // A limit that counts the prompt is raised to leave room for one new token: max_length 5 with a
  // 10-token prompt gives 11. max_new_tokens is refused instead: with a 4-token prompt 444 just
  // fits and 445 throws.
  if (s.max_length_counts_prompt) return std::max(s.max_length, prompt_length + 1);
  if (prompt_length + s.max_length > WHISPER_MAX_LENGTH) {
    throw ValueError("提示词长度 " + std::to_string(prompt_length) + " 加上 max_new_tokens " +
                     std::to_string(s.max_length) + " 超过了模型的上限 " + std::to_string(WHISPER_MAX_LENGTH) +
                     "。请缩短初始提示词或减小 max_new_tokens。");
  }
  return prompt_length + s.max_length;
}

std::vector<std::string> prompt_tokens(const DecodeSettings& s, bool multilingual,
                                       const std::optional<std::string>& detected,
                                       const std::vector<std::string>& previous) {
  std::vector<std::string> out;
  if (!previous.empty()) {
    out.emplace_back("<|startofprev|>");
    // The tail is kept, so of 300 tokens the first 77 go and 223 stay. With the five marks that
    // can surround them the prompt reaches at most 228 tokens, which leaves 220 for
    // max_new_tokens.
    const size_t keep = std::min(previous.size(), WHISPER_MAX_PREVIOUS_TOKENS);
    out.insert(out.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
  }
  out.emplace_back("<|startoftranscript|>");
  if (multilingual) {
    const std::string language = s.language && !s.language->empty() ? *s.language : detected.value_or("en");
    out.push_back("<|" + language + "|>");
    out.push_back("<|" + s.task + "|>");
  }
  if (s.without_timestamps) out.emplace_back("<|notimestamps|>");
  return out;
}

const char* const NO_TOKENIZER_MESSAGE =
    "faster-whisper 模型目录中没有 tokenizer.json，无法使用初始提示词（initial_prompt）。"
    "请重新下载该模型，或清空初始提示词。";

InitialPrompt::InitialPrompt(std::filesystem::path model_dir) : model_dir_(std::move(model_dir)) {}

std::vector<std::string> InitialPrompt::tokens(const std::optional<std::string>& prompt) {
  if (!prompt) return {};
  const std::string words = sonara::strip_white_space(*prompt);
  if (words.empty()) return {};
  if (!tokenizer_) {
    const std::filesystem::path file = model_dir_ / "tokenizer.json";
    std::error_code ec;
    // The error_code form makes a failed file check read as a missing file, so the caller gets
    // this message and not a filesystem exception.
    if (!std::filesystem::is_regular_file(file, ec)) {
      throw ValueError(NO_TOKENIZER_MESSAGE + std::string("（") + model_dir_.string() + "）");
    }
    tokenizer_ = std::make_unique<BpeTokenizer>(BpeTokenizer::from_file(file));
  }
  return tokenizer_->encode_to_tokens(" " + words);
}

size_t best_hypothesis(const std::vector<float>& scores) {
  if (scores.empty()) return 0;
  return static_cast<size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

// In a window starting at 30 s, a segment from 31.5 to 33 s maps to samples 24000 to 48000.
SampleSpan segment_samples(double start, double end, double window_offset, size_t window_samples) {
  auto at = [&](double t) {
    const double i = std::round((t - window_offset) * WHISPER_SAMPLE_RATE);
    // Written as a negation so that NaN also lands on 0; the cap below keeps a huge value inside
    // what size_t can hold before the cast.
    if (!(i > 0.0)) return size_t{0};
    return std::min(window_samples, static_cast<size_t>(std::min(i, 1e15)));
  };
  const size_t b = at(start);
  // An end before the start gives an empty span at b, so end - begin cannot wrap around.
  return {b, std::max(b, at(end))};
}

std::vector<double> segment_no_speech(const std::vector<SampleSpan>& spans, double window_probability,
                                      const std::function<double(const SampleSpan&)>& measure) {
  // The result has one entry per span, in order, so callers can index it alongside their segments;
  // no spans give an empty list and no call to measure.
  if (spans.size() == 1) return {window_probability};
  std::vector<double> out;
  out.reserve(spans.size());
  for (const SampleSpan& span : spans) out.push_back(measure(span));
  return out;
}

}  // namespace voxmill::ct2
