// The one JSON reader: any text gives a value within the limits or a
// JsonDecodeError, never another exception, a crash or a deep value.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sonara::Json value;
  try {
    value = sonara::parse_json(sonara::fuzz::as_text(data, size));
  } catch (const sonara::JsonDecodeError&) {
    return 0;
  }
  if (sonara::fuzz::depth_of(value) > sonara::JSON_MAX_DEPTH) {
    sonara::fuzz::broken("a value deeper than the limit was built");
  }
  // What is read is valid UTF-8 with finite numbers, so its text reads back to the same value.
  try {
    if (sonara::parse_json(sonara::dump_json(value)) != value) sonara::fuzz::broken("a value changed through its text");
  } catch (const sonara::JsonDecodeError& e) {
    sonara::fuzz::broken(std::string("a value's own text does not read back: ") + e.what());
  }
  return 0;
}
