#include "voxmill/engines/ggmlfile.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "common/errors.h"
#include "common/fileread.h"
#include "voxmill/engines/ggmlfile_internal.h"

namespace voxmill {

namespace {

using ggml_file_internal::ExpectedTensor;
using ggml_file_internal::Hparams;

// Reads the file's records front to back by offset; never reads past the end.
class RecordReader {
 public:
  explicit RecordReader(sonara::RegularFile& file) : file_(file), size_(file.size()) {}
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
    try {
      if (file_.read_at(pos_, static_cast<char*>(out), n) != n) return false;
    } catch (const sonara::FileSystemError&) {
      return false;
    }
    pos_ += n;
    return true;
  }
  sonara::RegularFile& file_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Bounds of the settings as read, which keep the arithmetic on them in range;
// the dimensions whisper.cpp takes are bounded right after (kDimensionBounds).
constexpr int32_t kMaxDimension = 1 << 16;
constexpr int32_t kMaxVocabulary = 1 << 20;
constexpr int32_t kMaxTensorName = 1024;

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

// What whisper.cpp relies on in a header beyond the layout.
//
// The vocabulary: whisper.cpp gives its special tokens fixed ids from the
// English vocabulary (end of text 50256, start of transcript 50257, the
// languages, the task, previous-text, no-speech and no-timestamps markers,
// then the first timestamp 50363 and one more per 0.02 s of its 30 s window:
// 51,864 tokens in all), moved up by one for each language a larger
// vocabulary adds, each named from its table of 100 languages (51,866 with
// all of them). It feeds these ids to the decoder and reads the logits by
// them: a smaller vocabulary puts them past the token embedding, where ggml
// aborts the process; a larger one names languages it has no name for.
constexpr int32_t kEnglishVocabulary = 51864;
constexpr int32_t kFullVocabulary = 51866;

// The dimensions, each the released models' largest figure with a margin.
// whisper.cpp sizes from them, before it reads a weight, what neither the
// weights nor the file's size bound: self-attention caches of n_text_layer x
// n_text_ctx x state (times the decoders of a beam search), cross-attention
// caches of n_text_layer x n_audio_ctx x state, logits of vocabulary x
// n_text_ctx, mel frames x n_mels, and computing graphs of a fixed 4,096 nodes
// that it fills layer by layer (past 55 to 60 decoder layers it aborts the
// process). A 7 MB file naming a text context of 65,536 and 1,000 layers had
// it reserve gigabytes; a 19 MB one at every bound below at once decodes in
// 130 MB greedily and in 220 MB with a beam of five.
struct DimensionBound {
  const char* name;
  int32_t Hparams::*field;
  int32_t min, max;
};
constexpr DimensionBound kDimensionBounds[] = {
    {"n_audio_ctx", &Hparams::n_audio_ctx, 1, 2048},      // 1500: the 30 s window in 20 ms steps
    {"n_audio_state", &Hparams::n_audio_state, 1, 2048},  // 1280 (large)
    {"n_audio_head", &Hparams::n_audio_head, 1, 32},      // 20 (large)
    {"n_audio_layer", &Hparams::n_audio_layer, 1, 48},    // 32 (large)
    // 448. At least 8: whisper.cpp gives up to half of it to the previous
    // text (with its marker) and four more tokens to the start, language,
    // task and no-timestamps markers, and reads a positional embedding row
    // for each; a shorter one crashes it once there is previous text.
    {"n_text_ctx", &Hparams::n_text_ctx, 8, 1024},
    {"n_text_state", &Hparams::n_text_state, 1, 2048},  // 1280 (large)
    {"n_text_head", &Hparams::n_text_head, 1, 32},      // 20 (large)
    {"n_text_layer", &Hparams::n_text_layer, 1, 48},    // 32 (large), 2 (distilled)
    {"n_mels", &Hparams::n_mels, 1, 256},               // 80, 128 (large-v3)
};

// The header's dimensions against those bounds, or "".
std::string dimension_fault(const Hparams& h) {
  for (const auto& b : kDimensionBounds) {
    const int32_t v = h.*(b.field);
    if (v < b.min || v > b.max) {
      return std::string("模型参数 ") + b.name + " 超出范围: " + std::to_string(v) + " (whisper 模型为 " +
             std::to_string(b.min) + " 到 " + std::to_string(b.max) + ")";
    }
  }
  return {};
}

// The vocabulary against whisper.cpp's special tokens, or "". `has_blank`:
// the file's words hold " ".
std::string vocabulary_fault(const Hparams& h, bool has_blank) {
  if (h.n_vocab < kEnglishVocabulary || h.n_vocab > kFullVocabulary) {
    return "模型参数 n_vocab 超出范围: " + std::to_string(h.n_vocab) + " (whisper 模型的词表有 " +
           std::to_string(kEnglishVocabulary) + " 到 " + std::to_string(kFullVocabulary) + " 个词元)";
  }
  if (!has_blank) return "词表缺少空格词元 \" \"";
  return {};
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

namespace ggml_file_internal {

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

}  // namespace ggml_file_internal

std::string ggml_file_fault(const std::filesystem::path& path) {
  std::optional<sonara::RegularFile> file;
  try {
    file.emplace(sonara::open_regular_file(path));
  } catch (const sonara::FileNotFoundError&) {
    return "文件不存在或不是普通文件";
  } catch (const sonara::NotRegularFileError&) {
    return "文件不存在或不是普通文件";
  } catch (const sonara::Error&) {
    return "无法打开文件";
  }
  const uint64_t size = file->size();
  RecordReader r(*file);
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
  const std::optional<ggml_type> wtype = ggml_file_internal::weight_type_of(h.ftype);
  if (!wtype) return "模型参数 ftype 无效: " + std::to_string(h.ftype);
  // The dimensions before anything is walked or sized from them: within the
  // bounds a file holds a few thousand tensors at most, and the list of them
  // below stays that small whatever the file's size.
  if (std::string fault = dimension_fault(h); !fault.empty()) return fault;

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
  // whisper.cpp looks the blank up by its text (and throws when it is missing);
  // the words it adds itself past the file's are never " ".
  bool has_blank = false;
  for (int32_t i = 0; i < n_words; ++i) {
    uint32_t len = 0;
    std::string word;
    if (!r.read_u32(len) || !(len == 1 ? r.read_text(word, 1) : r.skip(len))) {
      return cut + std::to_string(r.pos()) + " 字节处截断: 词表)";
    }
    has_blank = has_blank || word == " ";
  }

  // The records as such: every one whole and nothing after the last.
  const uint64_t tensors_at = r.pos();
  int tensors = 0;
  if (std::string fault = walk_tensors(r, size, tensors, nullptr); !fault.empty()) return fault;
  if (tensors == 0) return "文件不完整: 只有文件头和词表，没有模型权重";

  // What the header implies must fit in the file before it is listed: a
  // header claiming more layers than the file holds is refused here.
  // The list is kept as it is walked: it never outgrows what the file holds.
  uint64_t needed = tensors_at;
  std::string misfit;
  std::vector<ExpectedTensor> expected;
  ggml_file_internal::each_expected_tensor(h, *wtype, [&](const ExpectedTensor& t) {
    if (!whole_rows(t)) {
      misfit = "模型参数 ftype " + std::to_string(h.ftype) + " 与张量 " + t.name + " 的形状不符";
      return false;
    }
    needed += 3 * 4 + 4 * static_cast<uint64_t>(min_dims(t.ne)) + t.name.size() + data_bytes(t);
    if (needed > size) return false;
    expected.push_back(t);
    return true;
  });
  if (!misfit.empty()) return misfit;
  if (needed > size) {
    return "文件不完整 (文件只有 " + std::to_string(size) + " 字节，容不下模型参数所述的张量)";
  }

  // Each record is one of those tensors, with its shape and storage, and
  // stands once: whisper.cpp counts records, so a tensor given twice would
  // leave the one it replaces unread.
  struct Slot {
    const ExpectedTensor* tensor;
    bool seen;
  };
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
    // whisper.cpp reads the data as the type it gave the tensor, so the
    // record's storage must be laid out alike (f16 or bf16 for f16, say).
    if (ggml_type_size(rec.type) != ggml_type_size(t.type) || ggml_blck_size(rec.type) != ggml_blck_size(t.type)) {
      return "张量 " + t.name + " 的数据类型与模型参数不符" + at;
    }
    return {};
  });
  if (!fault.empty()) return fault;
  for (const auto& t : expected) {
    if (!by_name.at(t.name).seen) return "文件不完整 (缺少张量 " + t.name + ")";
  }

  // A whole file can still hold a vocabulary whisper.cpp cannot use.
  return vocabulary_fault(h, has_blank);
}

}  // namespace voxmill
