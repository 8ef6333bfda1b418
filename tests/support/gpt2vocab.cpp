/*
 * Builds a tokenizer.json from GPT-2's two vocabulary files, encoder.json and vocab.bpe. The token
 * map goes in as it is, the merge rules are rewritten line by line in the spelling asked for, and
 * both are wrapped in a byte-level BPE description. The result is written into the given directory
 * and its path returned.
 */
#include "support/gpt2vocab.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/jsonio.h"

namespace sonara::testing {

std::filesystem::path write_gpt2_tokenizer(const std::filesystem::path& dir, MergeSpelling spelling) {
  const std::filesystem::path from = SONARA_GPT2_VOCAB_DIR;
  if (!std::filesystem::exists(from / "encoder.json") || !std::filesystem::exists(from / "vocab.bpe")) {
    // ADD_FAILURE marks the test as failed but does not leave the function; the throw does that,
    // as there is no path to return.
    ADD_FAILURE() << "GPT-2's vocabulary is missing under " << from << ": run scripts/install.sh";
    throw std::runtime_error("GPT-2 vocabulary missing");
  }
  // Read with the library's own map-backed value: 50,000 keys in order would
  // take seconds, and the order does not matter here.
  const nlohmann::json encoder = nlohmann::json::parse(read_text_file(from / "encoder.json", sonara::JSON_MAX_FILE_BYTES));
  nlohmann::json merges = nlohmann::json::array();
  std::ifstream bpe(from / "vocab.bpe");
  std::string line;
  while (std::getline(bpe, line)) {
    // Skips blank lines and the version header, which are not merge rules.
    if (line.empty() || line.rfind("#version", 0) == 0) continue;
    if (spelling == MergeSpelling::kText) {
      merges.push_back(line);
    } else {
      // Splits at the first blank: the line "a b" becomes ["a", "b"], where kText keeps it as the
      // one string "a b".
      const size_t blank = line.find(' ');
      merges.push_back(nlohmann::json::array({line.substr(0, blank), line.substr(blank + 1)}));
    }
  }
  // In these nested braces, a list made up only of pairs that start with a string becomes a JSON
  // object; other lists become arrays.
  const nlohmann::json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {{{"id", 50256}, {"content", "<|endoftext|>"}, {"single_word", false}, {"special", true}},
        {{"id", 50361}, {"content", "<|startofprev|>"}, {"single_word", false}, {"special", true}}}},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", encoder},
        {"merges", std::move(merges)}}}};
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / "tokenizer.json";
  write_text_atomic(out, doc.dump());
  return out;
}

}  // namespace sonara::testing
