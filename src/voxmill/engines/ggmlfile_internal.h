// Inside of the whisper.cpp model file check, for its tests: the tensors
// whisper.cpp's loader creates for a header, which tests write out as whole
// files of any shape.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <ggml.h>

namespace voxmill::ggml_file_internal {

// The header's settings, in the file's order.
struct Hparams {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
      n_text_layer, n_mels, ftype;
};

// A tensor whisper.cpp creates for the header and then fills from the file.
struct ExpectedTensor {
  std::string name;
  std::array<int64_t, 4> ne;  // ggml order: ne[0] innermost; 1 past the tensor's own dimensions
  ggml_type type;
};

// The type of the large matrices for a header's ftype, as whisper.cpp's loader
// finds it: the quantisation version (thousands) dropped, then ggml's table
// (ggml_ftype_to_ggml_type, which aborts the process on a value it lacks).
std::optional<ggml_type> weight_type_of(int32_t ftype);

// Every tensor whisper.cpp's loader creates for the header, in its order and
// with its names, shapes and types, each handed to `visit` until it returns
// false. Returns false when stopped.
bool each_expected_tensor(const Hparams& hp, ggml_type wtype, const std::function<bool(const ExpectedTensor&)>& visit);

}  // namespace voxmill::ggml_file_internal
