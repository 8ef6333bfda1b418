// Display names and descriptions of the model catalog in the user's language.
//
//   label = sonara::gui::translate_model_catalog_text(entry.display_name);
//
// The set of translated texts is generated at build time from the fixed
// catalog texts (build-aux/model_catalog_texts.json) and every display name and
// description of the shipped catalog by build-aux/generate_weightnames
// (weightnames.cpp in the build folder is its output). Callable from
// any thread; the result follows the Qt translators installed at the call.
#pragma once

#include <set>
#include <string>

namespace sonara::gui {

// The catalog texts that have translations; exact, case-sensitive members.
const std::set<std::string>& MODEL_CATALOG_TEXTS();

// 翻译模型目录中的名称和描述文本。
// "" stays ""; a text outside MODEL_CATALOG_TEXTS comes back unchanged without
// asking Qt; a member comes back as Qt's translation in the context
// "ModelCatalog" (the text itself when no translator has one).
std::string translate_model_catalog_text(const std::string& text);

}  // namespace sonara::gui
