// What the sherpa-onnx library hands back, read on our side: any result text
// gives segments and a language or one of our error kinds; any token list is
// accepted or refused with a value error. Never another exception or a crash.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "voxmill/engines/k2result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voxmill::k2_internal;
  const std::string_view text = sonara::fuzz::as_text(data, size);
  try {
    const voxmill::Json result = parse_result_json(text);
    auto [segments, language] = segments_from_result(result, std::string("zh"), 2.5);
    if (segments.empty() && !result.contains("segment_timestamps")) {
      sonara::fuzz::broken("a result without segment times gave no segment");
    }
    for (const auto& s : segments) {
      if (s.probability) sonara::fuzz::broken("a sherpa segment carries a probability");
    }
    // A result that names its language decides, empty included; only one
    // without a language takes the caller's.
    const auto lang = result.find("lang");
    if (lang == result.end() || lang->is_null()) {
      if (language != "zh") sonara::fuzz::broken("the caller's language was lost");
    } else if (lang->is_string() && language != lang->get<std::string>()) {
      sonara::fuzz::broken("the result's own language was replaced");
    }
  } catch (const sonara::JsonDecodeError&) {
  } catch (const sonara::ValueError&) {
  }
  try {
    check_tokens_text(text, "tokens.txt");
  } catch (const sonara::ValueError&) {
  }
  return 0;
}
