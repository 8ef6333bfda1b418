// Internals of the BPE tokenizer that tests reach.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxmill::bpe_internal {

// GPT-2's split of valid UTF-8 text into the pieces merged one by one:
// 's 't 're 've 'm 'll 'd, then ` ?\p{L}+`, ` ?\p{N}+`, ` ?[^\s\p{L}\p{N}]+`,
// `\s+(?!\S)` and `\s+`, tried in this order at each place.
std::vector<std::string> split_gpt2(std::string_view text);

// GPT-2's printable character (UTF-8) standing for one byte.
const std::string& byte_char(unsigned char byte);

}  // namespace voxmill::bpe_internal
