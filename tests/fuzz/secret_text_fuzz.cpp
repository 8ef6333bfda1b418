// The rule that hides keys in error texts, over texts a service may send
// back: it never fails, leaves no part of a key of 8 characters or more in
// the text, and, where the text is the inside of a JSON string, none in what
// that string spells either (a key echoed with \u escapes, "\/" or any mix).
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/httpclient.h"
#include "common/jsonio.h"
#include "fuzz_support.h"

namespace {

const std::string kKey = "sk-live/0123456789";

bool shows_part_of_key(const std::string& text) {
  for (size_t i = 0; i + 8 <= kKey.size(); ++i) {
    if (text.find(kKey.substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sonara::SecretTexts secrets{.keys = {kKey}, .values = {"application/json"}, .places = {"/v1"}};
  const std::string shown = sonara::hide_secrets(std::string(sonara::fuzz::as_text(data, size)), secrets);
  if (shows_part_of_key(shown)) sonara::fuzz::broken("a part of the key is shown: " + shown);
  sonara::Json spelled;
  try {
    spelled = sonara::parse_json("\"" + shown + "\"");
  } catch (const sonara::Error&) {
    return 0;  // not the inside of a JSON string
  }
  if (spelled.is_string() && shows_part_of_key(spelled.get<std::string>())) {
    sonara::fuzz::broken("a part of the key is spelled with escapes: " + shown);
  }
  return 0;
}
