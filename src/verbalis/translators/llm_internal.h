// Line alignment of the LLM translator, apart for tests and fuzzing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace verbalis {

// Fits a chunk's translated lines to the chunk (the rule in llm.h). Returns the lines
// to keep, or nullopt when lines are missing.
std::optional<std::vector<std::string>> align_translated_lines(const std::vector<std::string>& chunk,
                                                               std::vector<std::string> translated);

}  // namespace verbalis
