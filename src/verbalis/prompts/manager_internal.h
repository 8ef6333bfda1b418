// How the prompt manager renders prompts and reads answers, apart for tests and fuzzing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "verbalis/prompts/manager.h"

namespace verbalis {

// The words a language code is placed into a prompt as ("en" -> "English");
// "auto" asks the model to detect it; unknown codes are placed as they are.
std::string language_words(const std::string& code);

// Fills {name} placeholders in one pass; unknown names stay as written.
std::string fill_placeholders(const std::string& pattern,
                              const std::vector<std::pair<std::string, std::string>>& values);

// Reply readers of the two layouts.
ParsedReply parse_block_reply(const std::string& reply);
ParsedReply parse_plain_reply(const std::string& reply);

}  // namespace verbalis
