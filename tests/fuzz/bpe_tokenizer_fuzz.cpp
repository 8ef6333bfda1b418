// The tokenizer.json of a Whisper model folder as it arrives on disk: JSON
// text -> a byte-level BPE tokenizer, which then cuts fixed texts and the
// input itself. A refused file is one of our error kinds; an accepted one
// only ever yields ids of its own tokens, and GPT-2's split of any text
// gives the text back when its pieces are joined.
#include <cstdint>

#include "common/errors.h"
#include "common/textform.h"
#include "fuzz_support.h"
#include "voxmill/engines/bpetokens.h"
#include "voxmill/engines/bpetokens_internal.h"

namespace {

void check_split(std::string_view text) {
  const std::string valid = sonara::sanitize_utf8(text);
  std::string joined;
  for (const std::string& piece : voxmill::bpe_internal::split_gpt2(valid)) {
    if (piece.empty()) sonara::fuzz::broken("an empty piece");
    joined += piece;
  }
  if (joined != valid) sonara::fuzz::broken("the pieces do not give the text back");
}

void check_encode(const voxmill::BpeTokenizer& tok, std::string_view text) {
  try {
    const std::vector<int> ids = tok.encode(text);
    if (!text.empty() && ids.empty()) sonara::fuzz::broken("a text without tokens");
    for (int id : ids) {
      if (tok.token_text(id).empty()) sonara::fuzz::broken("an id of no token");
    }
  } catch (const sonara::ValueError&) {
    // A byte the vocabulary lacks.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = sonara::fuzz::as_text(data, size);
  check_split(text);
  try {
    const voxmill::BpeTokenizer tok = voxmill::BpeTokenizer::from_json_text(text);
    for (std::string_view t : {"hello world", " I'm  here\n\n", "字幕 12,5 🎉", "abcabcabc"}) check_encode(tok, t);
    check_encode(tok, text.substr(0, 512));
  } catch (const sonara::Error&) {
  }
  return 0;
}
