// The result record of a translation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace verbalis {

struct TranslationResult {
  std::vector<std::string> texts;     // one per input text, in input order
  std::optional<std::string> summary;  // collected chunk summaries, when asked for
};

}  // namespace verbalis
