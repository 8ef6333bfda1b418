// What the sherpa-onnx library hands back or reads as text, checked and read
// on our side: its token lists and its JSON recognition results.
//
//   Json r = voxmill::k2_internal::parse_result_json(json_text);
//   auto [segments, language] = voxmill::k2_internal::segments_from_result(r, "zh", 2.5);
//
// Stateless; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmill/core/base.h"

namespace voxmill::k2_internal {

// Largest token list and result text accepted.
inline constexpr size_t MAX_TOKENS_TEXT_BYTES = 16u << 20;
inline constexpr size_t MAX_RESULT_JSON_BYTES = 64u << 20;

// A token list in the form the library reads without ending the process:
// every line, trimmed, holds a symbol and optionally an integer id, nothing
// more. Refusals are sonara::ValueError naming `name` and the line.
void check_tokens_text(std::string_view text, const std::string& name);

// The library's result text as JSON: numbers it writes as nan/inf become
// null, raw control characters in strings are escaped and invalid UTF-8 is
// replaced, then it is read with the project's JSON reader (its limits
// apply). Not an object: sonara::ValueError.
Json parse_result_json(std::string_view text);

// Segments and language of one result: segment timestamps when present
// (zipped with durations and texts, the shortest list decides), else token
// timestamps (one segment), else one segment over the whole audio; texts
// trimmed of Unicode white space (U+3000 included), no probability.
// Language: the result's "lang" as it is, empty included; for a result
// without one the caller's language, else "".
std::pair<std::vector<Segment>, std::string> segments_from_result(const Json& result,
                                                                  const std::optional<std::string>& language,
                                                                  double duration_seconds);

}  // namespace voxmill::k2_internal
