// Whole whisper.cpp model files of any header, laid out the way whisper.cpp's
// loader reads them: the settings, mel filters, a vocabulary and every tensor
// the header implies, with zero weights. For tests of the model file check
// with shapes no generator of real models would write. Header-only; programs
// that include it link whisper.cpp (for ggml's type table).
//
//   sonara::testing::WhisperFileShape shape;
//   shape.n_vocab = 256;
//   sonara::testing::write_file(dir / "ggml-small.bin", sonara::testing::whisper_file_bytes(shape));
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "voxmill/engines/ggmlfile_internal.h"

namespace sonara::testing {

struct WhisperFileShape {
  int32_t n_vocab = 51865;  // the multilingual size
  int32_t n_audio_ctx = 1500;
  int32_t state = 8;  // audio and text alike
  int32_t heads = 2;  // audio and text alike
  int32_t audio_layers = 1;
  int32_t text_ctx = 448;
  int32_t text_layers = 1;
  int32_t n_mels = 80;
  int32_t ftype = 1;     // f16 matrices
  int32_t words = 256;   // written (at most n_vocab); whisper.cpp adds the rest itself
  bool blank = true;     // the word " " among them, at 220 as in the real vocabulary
};

inline std::string whisper_file_bytes(const WhisperFileShape& s) {
  namespace gi = voxmill::ggml_file_internal;
  std::string b;
  auto i32 = [&b](int32_t v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  const gi::Hparams hp{s.n_vocab, s.n_audio_ctx, s.state,     s.heads,  s.audio_layers, s.text_ctx,
                       s.state,   s.heads,       s.text_layers, s.n_mels, s.ftype};
  const auto wtype = gi::weight_type_of(s.ftype);
  if (!wtype) throw std::invalid_argument("no weight type for ftype " + std::to_string(s.ftype));

  i32(0x67676d6c);
  for (int32_t v : {hp.n_vocab, hp.n_audio_ctx, hp.n_audio_state, hp.n_audio_head, hp.n_audio_layer, hp.n_text_ctx,
                    hp.n_text_state, hp.n_text_head, hp.n_text_layer, hp.n_mels, hp.ftype}) {
    i32(v);
  }
  const int32_t n_fft = 201;
  i32(s.n_mels);
  i32(n_fft);
  b.append(static_cast<size_t>(s.n_mels) * n_fft * sizeof(float), '\0');
  const int32_t words = std::min(s.words, s.n_vocab);
  i32(words);
  for (int32_t i = 0; i < words; ++i) {
    const std::string w = s.blank && i == 220 ? " " : "w" + std::to_string(i);
    i32(static_cast<int32_t>(w.size()));
    b += w;
  }
  gi::each_expected_tensor(hp, *wtype, [&](const gi::ExpectedTensor& t) {
    int32_t n_dims = 1;
    for (int d = 1; d < 4; ++d) {
      if (t.ne[static_cast<size_t>(d)] != 1) n_dims = d + 1;
    }
    i32(n_dims);
    i32(static_cast<int32_t>(t.name.size()));
    i32(static_cast<int32_t>(t.type));
    for (int d = 0; d < n_dims; ++d) i32(static_cast<int32_t>(t.ne[static_cast<size_t>(d)]));
    b += t.name;
    const auto bytes = static_cast<size_t>(t.ne[0] / ggml_blck_size(t.type)) * ggml_type_size(t.type) *
                       static_cast<size_t>(t.ne[1] * t.ne[2] * t.ne[3]);
    b.append(bytes, '\0');
    return true;
  });
  return b;
}

}  // namespace sonara::testing
