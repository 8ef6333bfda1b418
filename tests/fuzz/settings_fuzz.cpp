// The settings file reader: TOML text -> settings or a refusal, never a crash
// or a deep value; what it accepts is written and read back with the same
// values.
#include <cstdint>
#include <string>

#include "common/jsonio.h"
#include "fuzz_support.h"
#include "sonara_gui/settingsfile_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kNesting = 32;
  sonara::Json value;
  try {
    value = sonara::gui::parse_settings_text(std::string(sonara::fuzz::as_text(data, size)), kNesting);
  } catch (const std::exception&) {
    return 0;  // refused: the store treats the file as unreadable
  }
  if (!value.is_object()) sonara::fuzz::broken("the settings are not a table");
  if (sonara::fuzz::depth_of(value) > kNesting + 1) sonara::fuzz::broken("a value deeper than the limit was accepted");
  std::string text;
  try {
    text = sonara::gui::render_settings_text(value);
  } catch (const std::exception& e) {
    sonara::fuzz::broken(std::string("accepted settings cannot be written: ") + e.what());
  }
  sonara::Json again;
  try {
    again = sonara::gui::parse_settings_text(text, kNesting + 2);
  } catch (const std::exception& e) {
    sonara::fuzz::broken(std::string("written settings do not read back: ") + e.what() + "\n" + text);
  }
  // TOML puts a table's plain keys before its sub-tables, so only key order
  // may change, and only once: the written text is a fixed point. NaN never
  // equals itself; compare texts.
  if (nlohmann::json::parse(again.dump()).dump() != nlohmann::json::parse(value.dump()).dump()) {
    sonara::fuzz::broken("settings changed through a save:\n" + text);
  }
  if (sonara::gui::render_settings_text(again) != text) sonara::fuzz::broken("a second save writes other text:\n" + text);
  return 0;
}
