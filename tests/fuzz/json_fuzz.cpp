// The one JSON reader: any text gives a value within the limits or a
// JsonDecodeError with a short message, never another exception, a crash or
// a deep value; the check made before a file is written agrees with the
// reader.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sonara::Json value;
  try {
    value = sonara::parse_json(sonara::fuzz::as_text(data, size));
  } catch (const sonara::JsonDecodeError& e) {
    // Where the fault lies and an excerpt of the token, never the token whole.
    if (std::strlen(e.what()) > 600) sonara::fuzz::broken(std::string("a refusal echoes its input: ") + e.what());
    return 0;
  }
  if (sonara::fuzz::depth_of(value) > sonara::JSON_MAX_DEPTH) {
    sonara::fuzz::broken("a value deeper than the limit was built");
  }
  // What is read is valid UTF-8 with finite numbers, so its text reads back to the same value.
  const std::string text = sonara::dump_json(value);
  try {
    if (sonara::parse_json(text) != value) sonara::fuzz::broken("a value changed through its text");
  } catch (const sonara::JsonDecodeError& e) {
    sonara::fuzz::broken(std::string("a value's own text does not read back: ") + e.what());
  }
  // Under tight limits, a file is refused before it is written exactly when
  // its reader would refuse it.
  const sonara::JsonLimits tight{3, 200, 12};
  const bool refused = !sonara::json_refusal(value, text.size(), tight).empty();
  bool reads = true;
  try {
    (void)sonara::parse_json(text, tight);
  } catch (const sonara::JsonDecodeError&) {
    reads = false;
  }
  if (refused == reads) sonara::fuzz::broken("the check before writing disagrees with the reader");
  return 0;
}
