// Small helpers the interface modules share.
//
//   std::string id = sonara::gui::generate_id("默认主题");   // "id_k3x9q0ab"
//   std::string text = sonara::gui::translate("UpdateManager", "前往下载");
//
// Thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sonara::gui {

// A new id for a stored record (theme, template, custom translator) made from
// its display name: the name's ASCII letters and digits lower-cased (at most 24,
// "id" when there are none), "_" and 8 random characters of [a-z0-9]. Never
// empty and never holds ".", so it can stand as one part of a dotted settings
// key; two calls practically never give the same id.
std::string generate_id(const std::string& name);

// The interface's translation of `text` in `context` through the translators
// installed in the running Qt application (the text itself when none has one,
// or when there is no application object).
std::string translate(const char* context, const std::string& text);

// The display text of one of the interface constants' source texts (context
// "Constants").
std::string tr(const std::string& text);


}  // namespace sonara::gui
