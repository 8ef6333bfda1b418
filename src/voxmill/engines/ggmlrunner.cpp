#include "voxmill/engines/ggmlrunner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <whisper.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/errors.h"
#include "common/textform.h"
#include "voxmill/engines/gatedscribe.h"
#include "voxmill/engines/ggmlrunner_internal.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {

namespace {

using sonara::TypeError;
using sonara::ValueError;

// whisper.cpp (and ggml) log through one process-wide sink. We keep the lines
// of the thread that is inside one of our calls, to word its errors, and drop
// everything else.
thread_local std::string* t_log_capture = nullptr;

void whisper_log_sink(ggml_log_level level, const char* text, void*) {
  if (!t_log_capture || !text) return;
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
    try {
      if (t_log_capture->size() < 4096) *t_log_capture += text;
    } catch (...) {  // nothing may leave a C callback; the reason is only lost
    }
  }
}

void install_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(whisper_log_sink, nullptr); });
}

class LogCaptureScope {
 public:
  LogCaptureScope() : saved_(t_log_capture) { t_log_capture = &text_; }
  ~LogCaptureScope() { t_log_capture = saved_; }
  std::string reason() const {
    std::string t = text_;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return sonara::sanitize_utf8(t);
  }

 private:
  std::string* saved_;
  std::string text_;
};

bool truthy_number(const Json& v, const std::string& name) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是布尔值。");
}

int int_of(const Json& v, const std::string& name) {
  if (v.is_number() && !v.is_boolean()) {
    const double d = std::trunc(v.get<double>());
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw ValueError("whisper.cpp 参数 `" + name + "` 超出范围。");
    return static_cast<int>(d);
  }
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是整数。");
}

float float_of(const Json& v, const std::string& name) {
  if (v.is_number() && !v.is_boolean()) return static_cast<float>(v.get<double>());
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是数字。");
}

std::optional<std::string> text_of(const Json& v, const std::string& name) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  throw TypeError("whisper.cpp 参数 `" + name + "` 必须是文本。");
}

}  // namespace

namespace ggml_internal {

WhisperParams::WhisperParams(whisper_sampling_strategy strategy) : params_(whisper_full_default_params(strategy)) {
  params_.print_progress = false;
  params_.print_realtime = false;
  params_.print_timestamps = false;
  params_.print_special = false;
  params_.language = nullptr;
  params_.initial_prompt = nullptr;
  params_.suppress_regex = nullptr;
}

void WhisperParams::set(const std::string& name, const Json& value) {
  auto& p = params_;
  struct BoolField { const char* name; bool whisper_full_params::*field; };
  struct IntField { const char* name; int whisper_full_params::*field; };
  struct FloatField { const char* name; float whisper_full_params::*field; };
  static const BoolField kBools[] = {
      {"translate", &whisper_full_params::translate},
      {"no_context", &whisper_full_params::no_context},
      {"no_timestamps", &whisper_full_params::no_timestamps},
      {"single_segment", &whisper_full_params::single_segment},
      {"print_special", &whisper_full_params::print_special},
      {"print_progress", &whisper_full_params::print_progress},
      {"print_realtime", &whisper_full_params::print_realtime},
      {"print_timestamps", &whisper_full_params::print_timestamps},
      {"token_timestamps", &whisper_full_params::token_timestamps},
      {"split_on_word", &whisper_full_params::split_on_word},
      {"debug_mode", &whisper_full_params::debug_mode},
      {"tdrz_enable", &whisper_full_params::tdrz_enable},
      {"carry_initial_prompt", &whisper_full_params::carry_initial_prompt},
      {"detect_language", &whisper_full_params::detect_language},
      {"suppress_blank", &whisper_full_params::suppress_blank},
      {"suppress_nst", &whisper_full_params::suppress_nst},
      {"suppress_non_speech_tokens", &whisper_full_params::suppress_nst},
  };
  static const IntField kInts[] = {
      {"n_threads", &whisper_full_params::n_threads},
      {"n_max_text_ctx", &whisper_full_params::n_max_text_ctx},
      {"offset_ms", &whisper_full_params::offset_ms},
      {"duration_ms", &whisper_full_params::duration_ms},
      {"max_len", &whisper_full_params::max_len},
      {"max_tokens", &whisper_full_params::max_tokens},
      {"audio_ctx", &whisper_full_params::audio_ctx},
  };
  static const FloatField kFloats[] = {
      {"thold_pt", &whisper_full_params::thold_pt},
      {"thold_ptsum", &whisper_full_params::thold_ptsum},
      {"temperature", &whisper_full_params::temperature},
      {"max_initial_ts", &whisper_full_params::max_initial_ts},
      {"length_penalty", &whisper_full_params::length_penalty},
      {"temperature_inc", &whisper_full_params::temperature_inc},
      {"entropy_thold", &whisper_full_params::entropy_thold},
      {"logprob_thold", &whisper_full_params::logprob_thold},
      {"no_speech_thold", &whisper_full_params::no_speech_thold},
  };
  for (const auto& f : kBools) {
    if (name == f.name) {
      p.*(f.field) = truthy_number(value, name);
      return;
    }
  }
  for (const auto& f : kInts) {
    if (name == f.name) {
      const int v = int_of(value, name);
      if (name == "n_threads" && v < 1) throw ValueError("whisper.cpp 参数 `n_threads` 必须至少为 1。");
      p.*(f.field) = v;
      return;
    }
  }
  for (const auto& f : kFloats) {
    if (name == f.name) {
      p.*(f.field) = float_of(value, name);
      return;
    }
  }
  if (name == "language") {
    language_ = text_of(value, name);
    if (language_ && language_->empty()) language_.reset();
  } else if (name == "initial_prompt") {
    initial_prompt_ = text_of(value, name);
  } else if (name == "suppress_regex") {
    suppress_regex_ = text_of(value, name);
  } else if (name == "best_of") {
    p.greedy.best_of = int_of(value, name);
  } else if (name == "greedy") {
    if (!value.is_object()) throw TypeError("whisper.cpp 参数 `greedy` 必须是映射。");
    for (const auto& [k, v] : value.items()) {
      if (k != "best_of") throw ValueError("未知的 whisper.cpp 参数: greedy." + k);
      p.greedy.best_of = int_of(v, "greedy.best_of");
    }
  } else if (name == "beam_search") {
    if (!value.is_object()) throw TypeError("whisper.cpp 参数 `beam_search` 必须是映射。");
    for (const auto& [k, v] : value.items()) {
      if (k == "beam_size") {
        p.beam_search.beam_size = int_of(v, "beam_search.beam_size");
      } else if (k == "patience") {
        p.beam_search.patience = float_of(v, "beam_search.patience");
      } else {
        throw ValueError("未知的 whisper.cpp 参数: beam_search." + k);
      }
    }
  } else {
    throw ValueError("未知的 whisper.cpp 参数: " + name);
  }
}

whisper_full_params WhisperParams::c_params() const {
  whisper_full_params p = params_;
  p.language = language_ ? language_->c_str() : "auto";
  p.initial_prompt = initial_prompt_ && !initial_prompt_->empty() ? initial_prompt_->c_str() : nullptr;
  p.suppress_regex = suppress_regex_ && !suppress_regex_->empty() ? suppress_regex_->c_str() : nullptr;
  return p;
}

Json _decode_settings(const TranscribeOptions& o) {
  Json s = Json::object();
  s["temperature"] = static_cast<double>(o.temperature);
  if (o.language && !o.language->empty()) s["language"] = *o.language;
  if (o.task == "translate") s["translate"] = true;
  if (o.beam_size > 1) {
    Json beam = Json::object();
    beam["beam_size"] = o.beam_size;
    beam["patience"] = 1.0;
    s["beam_search"] = beam;
  }
  if (o.initial_prompt && !o.initial_prompt->empty()) s["initial_prompt"] = *o.initial_prompt;
  if (o.word_timestamps) s["token_timestamps"] = true;
  if (o.extra.is_object()) {
    for (const auto& [k, v] : o.extra.items()) s[k] = v;
  }
  return s;
}

WhisperParams _base_params(const Json& engine_kwargs) {
  whisper_sampling_strategy strategy = WHISPER_SAMPLING_GREEDY;
  if (engine_kwargs.contains("params_sampling_strategy")) {
    const int v = int_of(engine_kwargs.at("params_sampling_strategy"), "params_sampling_strategy");
    if (v != 0 && v != 1) throw ValueError("whisper.cpp 参数 `params_sampling_strategy` 只能是 0 或 1。");
    strategy = v == 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  }
  WhisperParams params(strategy);
  for (const auto& [k, v] : engine_kwargs.items()) {
    if (k == "params_sampling_strategy") continue;
    params.set(k, v);
  }
  return params;
}

}  // namespace ggml_internal

namespace {

// Reads the file's records front to back by offset; never reads past the end.
class RecordReader {
 public:
  RecordReader(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}
  uint64_t left() const { return size_ - pos_; }
  uint64_t pos() const { return pos_; }
  void seek(uint64_t pos) { pos_ = std::min(pos, size_); }
  bool read_i32(int32_t& out) { return read_raw(&out, sizeof out); }
  bool read_u32(uint32_t& out) { return read_raw(&out, sizeof out); }
  bool read_text(std::string& out, uint64_t n) {
    if (n > left()) return false;
    out.resize(static_cast<size_t>(n));
    return read_raw(out.data(), out.size());
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }

 private:
  bool read_raw(void* out, size_t n) {
    if (n > left()) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos_));
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    pos_ += n;
    return true;
  }
  std::ifstream& in_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Bounds far above every published whisper model and far below what could
// make whisper.cpp allocate without limit.
constexpr int32_t kMaxDimension = 1 << 16;
constexpr int32_t kMaxVocabulary = 1 << 20;
constexpr int32_t kMaxTensorName = 1024;

// The header's settings, in the file's order.
struct Hparams {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
      n_text_layer, n_mels, ftype;
};

// The type of the large matrices for a header's ftype, as whisper.cpp's loader
// finds it: the quantisation version (thousands) dropped, then ggml's table
// (ggml_ftype_to_ggml_type, which aborts the process on a value it lacks).
std::optional<ggml_type> weight_type_of(int32_t ftype) {
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q1_0: return GGML_TYPE_Q1_0;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_MXFP4: return GGML_TYPE_MXFP4;
    case GGML_FTYPE_MOSTLY_NVFP4: return GGML_TYPE_NVFP4;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
    case GGML_FTYPE_MOSTLY_IQ2_XS: return GGML_TYPE_IQ2_XS;
    case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
    case GGML_FTYPE_MOSTLY_IQ1_S: return GGML_TYPE_IQ1_S;
    case GGML_FTYPE_MOSTLY_IQ1_M: return GGML_TYPE_IQ1_M;
    case GGML_FTYPE_MOSTLY_IQ4_NL: return GGML_TYPE_IQ4_NL;
    case GGML_FTYPE_MOSTLY_IQ4_XS: return GGML_TYPE_IQ4_XS;
    case GGML_FTYPE_MOSTLY_IQ3_S: return GGML_TYPE_IQ3_S;
    case GGML_FTYPE_MOSTLY_IQ2_S: return GGML_TYPE_IQ2_S;
    default: return std::nullopt;
  }
}

// A tensor whisper.cpp creates for the header and then fills from the file.
struct ExpectedTensor {
  std::string name;
  std::array<int64_t, 4> ne;  // ggml order: ne[0] innermost; 1 past the tensor's own dimensions
  ggml_type type;
};

// The smallest number of dimensions a record of this shape can give.
int min_dims(const std::array<int64_t, 4>& ne) {
  int n = 1;
  for (int d = 1; d < 4; ++d) {
    if (ne[static_cast<size_t>(d)] != 1) n = d + 1;
  }
  return n;
}

// Its data in bytes: whole blocks per row (see whole_rows).
uint64_t data_bytes(const ExpectedTensor& t) {
  const auto block = static_cast<uint64_t>(ggml_blck_size(t.type));
  return static_cast<uint64_t>(t.ne[0]) / block * ggml_type_size(t.type) * static_cast<uint64_t>(t.ne[1]) *
         static_cast<uint64_t>(t.ne[2]) * static_cast<uint64_t>(t.ne[3]);
}

// ggml stores a row only as whole blocks of its type.
bool whole_rows(const ExpectedTensor& t) { return t.ne[0] % ggml_blck_size(t.type) == 0; }

// Every tensor whisper.cpp's loader creates for the header, in its order and
// with its names, shapes and types, each handed to `visit` until it returns
// false. Returns false when stopped.
bool each_expected_tensor(const Hparams& hp, ggml_type wtype, const std::function<bool(const ExpectedTensor&)>& visit) {
  const ggml_type conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type f32 = GGML_TYPE_F32;
  auto one = [&](std::string name, int64_t ne0, int64_t ne1, int64_t ne2, ggml_type type) {
    return visit(ExpectedTensor{std::move(name), {ne0, ne1, ne2, 1}, type});
  };
  // The blocks of one side: self-attention and feed-forward, with the
  // decoder's cross-attention after them.
  auto block = [&](const std::string& p, int64_t s, bool cross) {
    if (!(one(p + "mlp_ln.weight", s, 1, 1, f32) && one(p + "mlp_ln.bias", s, 1, 1, f32) &&
          one(p + "mlp.0.weight", s, 4 * s, 1, wtype) && one(p + "mlp.0.bias", 4 * s, 1, 1, f32) &&
          one(p + "mlp.2.weight", 4 * s, s, 1, wtype) && one(p + "mlp.2.bias", s, 1, 1, f32))) {
      return false;
    }
    for (const std::string& attn : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      if (!(one(p + attn + "_ln.weight", s, 1, 1, f32) && one(p + attn + "_ln.bias", s, 1, 1, f32) &&
            one(p + attn + ".query.weight", s, s, 1, wtype) && one(p + attn + ".query.bias", s, 1, 1, f32) &&
            one(p + attn + ".key.weight", s, s, 1, wtype) && one(p + attn + ".value.weight", s, s, 1, wtype) &&
            one(p + attn + ".value.bias", s, 1, 1, f32) && one(p + attn + ".out.weight", s, s, 1, wtype) &&
            one(p + attn + ".out.bias", s, 1, 1, f32))) {
        return false;
      }
    }
    return true;
  };
  const int64_t sa = hp.n_audio_state, st = hp.n_text_state;
  if (!(one("encoder.positional_embedding", sa, hp.n_audio_ctx, 1, f32) &&
        one("encoder.conv1.weight", 3, hp.n_mels, sa, conv) && one("encoder.conv1.bias", 1, sa, 1, f32) &&
        one("encoder.conv2.weight", 3, sa, sa, conv) && one("encoder.conv2.bias", 1, sa, 1, f32) &&
        one("encoder.ln_post.weight", sa, 1, 1, f32) && one("encoder.ln_post.bias", sa, 1, 1, f32))) {
    return false;
  }
  for (int32_t i = 0; i < hp.n_audio_layer; ++i) {
    if (!block("encoder.blocks." + std::to_string(i) + ".", sa, false)) return false;
  }
  if (!(one("decoder.positional_embedding", st, hp.n_text_ctx, 1, f32) &&
        one("decoder.token_embedding.weight", st, hp.n_vocab, 1, wtype) && one("decoder.ln.weight", st, 1, 1, f32) &&
        one("decoder.ln.bias", st, 1, 1, f32))) {
    return false;
  }
  for (int32_t i = 0; i < hp.n_text_layer; ++i) {
    if (!block("decoder.blocks." + std::to_string(i) + ".", st, true)) return false;
  }
  return true;
}

// One tensor record as the file holds it.
struct TensorRecord {
  int index = 0;        // from 1
  uint64_t offset = 0;  // of its header
  std::array<int64_t, 4> ne{1, 1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
  std::string name;
};

// Walks the tensor records from the reader's position to the end of the file:
// each header, name and data inside the file and of a valid kind. Hands each
// whole record to `visit` (nothing when null), whose fault ends the walk.
// Returns the first fault, or "" with the number of records in `count`.
std::string walk_tensors(RecordReader& r, uint64_t size, int& count,
                         const std::function<std::string(const TensorRecord&)>& visit) {
  const std::string cut = "文件不完整 (在第 ";
  count = 0;
  while (r.left() > 0) {
    TensorRecord rec;
    rec.index = count + 1;
    rec.offset = r.pos();
    const std::string nth = "第 " + std::to_string(rec.index) + " 个张量";
    const std::string at = " (偏移 " + std::to_string(rec.offset) + ")";
    const std::string where = cut + std::to_string(rec.offset) + " 字节处截断: " + nth + ")";
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.read_i32(n_dims) || !r.read_i32(name_len) || !r.read_i32(ttype)) return where;
    if (n_dims < 1 || n_dims > 4) return nth + "的维数无效" + at;
    if (name_len < 1 || name_len > kMaxTensorName) return nth + "的名称长度无效" + at;
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_type_size(static_cast<ggml_type>(ttype)) == 0 ||
        ggml_blck_size(static_cast<ggml_type>(ttype)) <= 0) {
      return nth + "的数据类型无效" + at;
    }
    rec.type = static_cast<ggml_type>(ttype);
    uint64_t elements = 1;
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t ne = 0;
      if (!r.read_i32(ne)) return where;
      if (ne < 1) return nth + "的形状无效" + at;
      rec.ne[static_cast<size_t>(d)] = ne;
      elements *= static_cast<uint64_t>(ne);
      if (elements > size * 64) return where;  // more than any file of this size can hold
    }
    const auto block = static_cast<uint64_t>(ggml_blck_size(rec.type));
    if (elements % block != 0) return nth + "的形状无效" + at;
    const uint64_t bytes = elements / block * ggml_type_size(rec.type);
    if (visit) {
      if (!r.read_text(rec.name, static_cast<uint64_t>(name_len))) return where;
    } else if (!r.skip(static_cast<uint64_t>(name_len))) {
      return where;
    }
    if (!r.skip(bytes)) return where;
    if (visit) {
      if (std::string fault = visit(rec); !fault.empty()) return fault;
    }
    ++count;
  }
  return {};
}

}  // namespace

namespace ggml_internal {

std::string _ggml_file_fault(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "文件不存在或不是普通文件";
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return "无法读取文件大小 (" + ec.message() + ")";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "无法打开文件";
  RecordReader r(in, size);
  const std::string cut = "文件不完整 (在第 ";

  uint32_t magic = 0;
  if (!r.read_u32(magic)) return "文件过短，不是 ggml 模型文件";
  if (magic != GGML_FILE_MAGIC) return "不是 ggml 模型文件 (文件头标识不符)";

  static const char* const kHparams[] = {"n_vocab",     "n_audio_ctx",  "n_audio_state", "n_audio_head",
                                         "n_audio_layer", "n_text_ctx", "n_text_state",  "n_text_head",
                                         "n_text_layer", "n_mels",      "ftype"};
  int32_t hp[11] = {};
  for (int i = 0; i < 11; ++i) {
    if (!r.read_i32(hp[i])) return cut + std::to_string(r.pos()) + " 字节处截断: 模型参数)";
    const bool vocab = i == 0;
    if (i < 10 && (hp[i] < 1 || hp[i] > (vocab ? kMaxVocabulary : kMaxDimension))) {
      return std::string("模型参数 ") + kHparams[i] + " 超出范围: " + std::to_string(hp[i]);
    }
  }
  const Hparams h{hp[0], hp[1], hp[2], hp[3], hp[4], hp[5], hp[6], hp[7], hp[8], hp[9], hp[10]};
  if (h.n_audio_state != h.n_text_state) return "模型参数 n_audio_state 与 n_text_state 不一致";
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
    return "模型参数的注意力头数不能整除状态维度";
  }
  const std::optional<ggml_type> wtype = weight_type_of(h.ftype);
  if (!wtype) return "模型参数 ftype 无效: " + std::to_string(h.ftype);

  int32_t n_mel = 0, n_fft = 0;
  if (!r.read_i32(n_mel) || !r.read_i32(n_fft)) return cut + std::to_string(r.pos()) + " 字节处截断: 梅尔滤波器)";
  if (n_mel != h.n_mels) return "梅尔滤波器数 " + std::to_string(n_mel) + " 与模型参数 n_mels 不符";
  if (n_fft != 1 + WHISPER_N_FFT / 2) return "梅尔滤波器宽度 " + std::to_string(n_fft) + " 无效";
  if (!r.skip(static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft) * sizeof(float))) {
    return cut + std::to_string(r.pos()) + " 字节处截断: 梅尔滤波器)";
  }

  int32_t n_words = 0;
  if (!r.read_i32(n_words)) return cut + std::to_string(r.pos()) + " 字节处截断: 词表)";
  if (n_words < 1 || n_words > h.n_vocab) return "词表大小 " + std::to_string(n_words) + " 无效";
  for (int32_t i = 0; i < n_words; ++i) {
    uint32_t len = 0;
    if (!r.read_u32(len) || !r.skip(len)) return cut + std::to_string(r.pos()) + " 字节处截断: 词表)";
  }

  // The records as such: every one whole and nothing after the last.
  const uint64_t tensors_at = r.pos();
  int tensors = 0;
  if (std::string fault = walk_tensors(r, size, tensors, nullptr); !fault.empty()) return fault;
  if (tensors == 0) return "文件不完整: 只有文件头和词表，没有模型权重";

  // What the header implies must fit in the file before it is listed: a
  // header claiming thousands of layers is refused here, after a few of them.
  uint64_t needed = tensors_at;
  std::string misfit;
  each_expected_tensor(h, *wtype, [&](const ExpectedTensor& t) {
    if (!whole_rows(t)) {
      misfit = "模型参数 ftype " + std::to_string(h.ftype) + " 与张量 " + t.name + " 的形状不符";
      return false;
    }
    needed += 3 * 4 + 4 * static_cast<uint64_t>(min_dims(t.ne)) + t.name.size() + data_bytes(t);
    return needed <= size;
  });
  if (!misfit.empty()) return misfit;
  if (needed > size) {
    return "文件不完整 (模型参数所述的张量至少需要 " + std::to_string(needed) + " 字节，文件只有 " +
           std::to_string(size) + " 字节)";
  }

  // Each record is one of those tensors, with its shape and storage, and
  // stands once: whisper.cpp counts records, so a tensor given twice would
  // leave the one it replaces unread.
  struct Slot {
    const ExpectedTensor* tensor;
    bool seen;
  };
  std::vector<ExpectedTensor> expected;
  each_expected_tensor(h, *wtype, [&](const ExpectedTensor& t) {
    expected.push_back(t);
    return true;
  });
  std::unordered_map<std::string_view, Slot> by_name;
  for (const auto& t : expected) by_name.emplace(t.name, Slot{&t, false});
  r.seek(tensors_at);
  const std::string fault = walk_tensors(r, size, tensors, [&](const TensorRecord& rec) -> std::string {
    const std::string at = " (偏移 " + std::to_string(rec.offset) + ")";
    const auto it = by_name.find(rec.name);
    if (it == by_name.end()) return "第 " + std::to_string(rec.index) + " 个张量的名称不属于该模型" + at;
    Slot& slot = it->second;
    const ExpectedTensor& t = *slot.tensor;
    if (slot.seen) return "张量 " + t.name + " 重复出现" + at;
    slot.seen = true;
    if (rec.ne != t.ne) return "张量 " + t.name + " 的形状与模型参数不符" + at;
    if (ggml_type_size(rec.type) != ggml_type_size(t.type) || ggml_blck_size(rec.type) != ggml_blck_size(t.type)) {
      return "张量 " + t.name + " 的数据类型与模型参数不符" + at;
    }
    return {};
  });
  if (!fault.empty()) return fault;
  for (const auto& t : expected) {
    if (!by_name.at(t.name).seen) return "文件不完整 (缺少张量 " + t.name + ")";
  }
  return {};
}

LoadedWhisper::~LoadedWhisper() {
  if (ctx) whisper_free(ctx);
}

std::shared_ptr<LoadedWhisper> _loaded(const ASREngine& engine) {
  return std::static_pointer_cast<LoadedWhisper>(engine._model);
}

}  // namespace ggml_internal

PyWhisperCppEngine::PyWhisperCppEngine(EngineConfig config) : ASREngine(std::move(config)) {
  auto it = _engine_kwargs.find("n_threads");
  if (it != _engine_kwargs.end()) {
    if (!it->is_number() || it->is_boolean()) throw TypeError("n_threads 必须是数字。");
    const double d = std::trunc(it->get<double>());
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw ValueError("n_threads 超出范围。");
    n_threads = static_cast<int>(d);
    _engine_kwargs.erase(it);
  }
}

PyWhisperCppEngine::~PyWhisperCppEngine() = default;

void PyWhisperCppEngine::load() {
  _add_cuda_dll_directory();
  // whisper.cpp is linked into this program: the runtime is always present.
  std::string path;
  if (auto it = runtime_files.find("model"); it != runtime_files.end() && it->is_string()) {
    path = it->get<std::string>();
  }
  if (path.empty() && model_path) path = *model_path;
  if (path.empty()) throw ValueError("pywhispercpp 需要模型文件路径。");
  if (_engine_kwargs.contains("model") || _engine_kwargs.contains("n_threads")) {
    throw TypeError(std::string("whisper.cpp 模型参数重复: ") + (_engine_kwargs.contains("model") ? "model" : "n_threads"));
  }
  if (n_threads < 1) throw ValueError("n_threads 必须至少为 1。");

  auto model = std::make_shared<ggml_internal::LoadedWhisper>();
  model->base = ggml_internal::_base_params(_engine_kwargs);
  model->base.raw().n_threads = n_threads;

  // whisper.cpp would take a cut file for a test model and fail at the first
  // decode (or crash there); such a file fails here, before any context exists.
  if (std::string fault = ggml_internal::_ggml_file_fault(path); !fault.empty()) {
    throw sonara::RuntimeError("whisper.cpp 无法加载模型 " + path + ": " + fault + "。请重新下载该模型。");
  }

  install_log_sink();
  LogCaptureScope capture;
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  model->ctx = whisper_init_from_file_with_params(path.c_str(), cparams);
  if (!model->ctx) {
    std::string reason = capture.reason();
    throw sonara::RuntimeError("whisper.cpp 无法加载模型 " + path + (reason.empty() ? "" : ": " + reason));
  }
  model_ = std::move(model);
  _model = model_;
}

namespace {

struct AbortState {
  const std::function<bool()>* ask = nullptr;
  bool aborted = false;
  std::exception_ptr error;
};

bool abort_hook(void* user_data) {
  auto* st = static_cast<AbortState*>(user_data);
  if (st->aborted) return true;
  try {
    if ((*st->ask)()) st->aborted = true;
  } catch (...) {
    st->error = std::current_exception();
    st->aborted = true;
  }
  return st->aborted;
}

bool encoder_begin_hook(whisper_context*, whisper_state*, void* user_data) { return !abort_hook(user_data); }

}  // namespace

TranscriptionResult PyWhisperCppEngine::_decode_once(std::span<const float> samples, const TranscribeOptions& options) {
  if (!model_) throw sonara::RuntimeError("pywhispercpp 模型尚未加载。");
  ggml_internal::WhisperParams params = model_->base;
  const Json settings = ggml_internal::_decode_settings(options);
  for (const auto& [k, v] : settings.items()) params.set(k, v);

  whisper_full_params cp = params.c_params();
  AbortState abort_state;
  if (options.abort_callback) {
    abort_state.ask = &options.abort_callback;
    cp.abort_callback = abort_hook;
    cp.abort_callback_user_data = &abort_state;
    cp.encoder_begin_callback = encoder_begin_hook;
    cp.encoder_begin_callback_user_data = &abort_state;
  }

  install_log_sink();
  LogCaptureScope capture;
  whisper_context* ctx = model_->ctx;
  const int rc = whisper_full(ctx, cp, samples.data(), static_cast<int>(samples.size()));
  if (abort_state.error) std::rethrow_exception(abort_state.error);
  if (abort_state.aborted) throw sonara::RuntimeError(RECOGNITION_ABORTED_MESSAGE);
  if (rc != 0) {
    std::string reason = capture.reason();
    throw sonara::RuntimeError("whisper.cpp 识别失败 (" + std::to_string(rc) + ")" + (reason.empty() ? "" : ": " + reason));
  }

  TranscriptionResult result;
  const int n = whisper_full_n_segments(ctx);
  const whisper_token eot = whisper_token_eot(ctx);
  result.segments.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Segment s;
    s.start = static_cast<double>(whisper_full_get_segment_t0(ctx, i)) / 100.0;
    s.end = static_cast<double>(whisper_full_get_segment_t1(ctx, i)) / 100.0;
    const char* text = whisper_full_get_segment_text(ctx, i);
    s.text = sonara::sanitize_utf8(text ? text : "");
    // Mean probability of the segment's text tokens.
    double sum = 0.0;
    int count = 0;
    const int nt = whisper_full_n_tokens(ctx, i);
    for (int t = 0; t < nt; ++t) {
      if (whisper_full_get_token_id(ctx, i, t) >= eot) continue;
      sum += whisper_full_get_token_p(ctx, i, t);
      ++count;
    }
    s.probability = count > 0 ? sum / count : 0.0;
    result.segments.push_back(std::move(s));
  }
  if (options.language && !options.language->empty()) result.language = *options.language;
  return result;
}

TranscriptionResult PyWhisperCppEngine::transcribe(const AudioInput& audio, const TranscribeOptions& given) {
  if (!model_) load();
  const TranscribeOptions options = _take_pipeline_options(given);

  if (options.vad_filter) {
    TranscribeOptions per_span = options;
    per_span.progress_callback = nullptr;
    auto decode_chunk = [this, per_span](std::span<const float> chunk, int) { return _decode_once(chunk, per_span); };
    return transcribe_with_vad(audio, _vad_call(options, models_root, decode_chunk));
  }

  const auto& progress = options.progress_callback;
  if (progress) progress(0.0, 1.0);
  TranscriptionResult result;
  if (const auto* samples = std::get_if<std::vector<float>>(&audio)) {
    result = _decode_once(*samples, options);
  } else {
    const LoadedAudio loaded = load_audio(std::get<std::filesystem::path>(audio), DEFAULT_AUDIO_RATE);
    result = _decode_once(loaded.samples, options);
  }
  if (progress) progress(1.0, 1.0);
  return result;
}

std::vector<std::string> _cuda_dll_candidates(const std::optional<std::string>& cuda_path) {
  std::vector<std::string> raw;
  if (cuda_path && !cuda_path->empty()) raw.push_back(*cuda_path);
  raw.emplace_back("C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v12.4\\bin");
  raw.emplace_back("C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v12.0\\bin");
  raw.emplace_back("C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v11.8\\bin");
  std::vector<std::string> out;
  for (std::string c : raw) {
    while (c.size() > 1 && (c.back() == '\\' || c.back() == '/')) c.pop_back();
    const size_t cut = c.find_last_of("\\/");
    std::string last = cut == std::string::npos ? c : c.substr(cut + 1);
    for (char& ch : last) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (last != "bin") c += "\\bin";
    out.push_back(c);
  }
  return out;
}

void _add_cuda_dll_directory() {
#ifdef _WIN32
  const char* env = std::getenv("CUDA_PATH");
  std::optional<std::string> cuda = env ? std::optional<std::string>(env) : std::nullopt;
  for (const std::string& dir : _cuda_dll_candidates(cuda)) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(dir), ec)) continue;
    const std::wstring wide = std::filesystem::u8path(dir).wstring();
    AddDllDirectory(wide.c_str());  // a refusal is ignored
  }
#endif
}

}  // namespace voxmill
