// Inside the settings store, for tests and the fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/jsonio.h"

namespace sonara::gui {

// Refuses (ValueError) text whose arrays and inline tables nest deeper than
// `max_nesting`, or whose dotted keys have more parts, before the parser sees it.
void check_toml_nesting(std::string_view text, int max_nesting);

// The whole reader: UTF-8 check, nesting limits, TOML parse. Throws on refusal.
Json parse_settings_text(const std::string& text, int max_nesting = 32);

// Why load_config, with these limits, would refuse `text` ("" when it reads
// back): the check save_config makes before it writes.
std::string settings_text_refusal(const std::string& text, uint64_t max_file_bytes, int max_nesting);

// What save_config writes for `config` (an object).
std::string render_settings_text(const Json& config);

}  // namespace sonara::gui
