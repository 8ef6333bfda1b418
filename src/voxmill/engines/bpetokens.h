// The byte-level BPE tokenizer of a Whisper model folder: reads the
// tokenizer.json a CTranslate2 Whisper conversion ships (the Hugging Face
// tokenizers format) and cuts text into the model's tokens as GPT-2 and
// Whisper do: the text is split by GPT-2's pattern (contractions, runs of
// letters, of digits, of other signs, each with at most one leading blank,
// and runs of white space), each piece's UTF-8 bytes become GPT-2's printable
// byte characters, and the merges are applied lowest rank first.
//
//   BpeTokenizer tok = BpeTokenizer::from_file(model_dir / "tokenizer.json");
//   std::vector<int> ids = tok.encode(" hello world");          // GPT-2: {23748, 995}
//   std::vector<std::string> t = tok.encode_to_tokens(" hello");  // {"Ġhello"}
//
// Text is encoded as ordinary text: the spelling of a special token in it
// ("<|endoftext|>") is cut like any other text, never read as that token.
// Invalid UTF-8 is read as U+FFFD.
//
// Immutable once read; encoding is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/jsonio.h"

namespace voxmill {

// Limits of a tokenizer.json. Whisper's weighs about 2.5 MB, nests five
// levels and holds about 52,000 tokens and 50,000 merges.
inline constexpr size_t BPE_MAX_FILE_BYTES = size_t{32} << 20;
inline constexpr int BPE_MAX_DEPTH = 16;
inline constexpr size_t BPE_MAX_VOCAB = size_t{1} << 20;    // model.vocab entries
inline constexpr size_t BPE_MAX_MERGES = size_t{1} << 20;   // model.merges entries
inline constexpr size_t BPE_MAX_ADDED = size_t{1} << 17;    // added_tokens entries
inline constexpr size_t BPE_MAX_TOKEN_BYTES = 1024;         // one token's text
inline constexpr int64_t BPE_MAX_ID = (int64_t{1} << 24) - 1;

class BpeTokenizer {
 public:
  // Reads a tokenizer.json. A file that cannot be read is a
  // sonara::FileNotFoundError / FileSystemError; one that is not JSON within
  // the limits above a sonara::JsonDecodeError; one that is JSON but no
  // byte-level BPE tokenizer this reader can follow (another model type, a
  // normalizer, another pre-tokenizer, a merge naming a token the vocabulary
  // lacks, counts or ids beyond the limits, ...) a sonara::ValueError saying
  // what. Every message names the file and says to download the model again.
  static BpeTokenizer from_file(const std::filesystem::path& path);
  // The same from the document's text or its parsed value (no file named).
  static BpeTokenizer from_json_text(std::string_view text);
  static BpeTokenizer from_json(const sonara::Json& doc);

  // The ids of `text`, in order. A byte character the vocabulary lacks takes
  // the model's unknown token; without one it is a sonara::ValueError.
  std::vector<int> encode(std::string_view text) const;
  // The same as the tokens' texts (GPT-2's byte characters: " hello" is
  // "Ġhello"), as a CTranslate2 vocabulary names them.
  std::vector<std::string> encode_to_tokens(std::string_view text) const;

  // The id of a token of the vocabulary or of the added tokens
  // ("<|startofprev|>"); none for an unknown text.
  std::optional<int> token_id(std::string_view token) const;
  // The text of an id; empty for an unknown id.
  std::string token_text(int id) const;

 private:
  BpeTokenizer() = default;

  struct Merge {
    uint32_t rank = 0;
    int id = 0;  // the merged token
  };

  std::unordered_map<std::string, int> vocab_;
  std::unordered_map<int, std::string> texts_;    // id -> token text, vocabulary and added tokens
  std::unordered_map<std::string, int> added_;
  std::unordered_map<uint64_t, Merge> merges_;    // (left id << 32 | right id) -> merge
  int byte_ids_[256] = {};                        // -1: not in the vocabulary
  std::optional<int> unknown_id_;
  bool add_prefix_space_ = false;
  bool ignore_merges_ = false;
};

}  // namespace voxmill
