// Translates two sample sentences with the default translator (Microsoft,
// automatic source language, to Chinese) and prints the translations: a quick
// check that the translation service is reachable from this machine.
#include <iostream>
#include <string>

#include "sonara_engine/translator.h"
#include "sonara_engine/utils/log.h"

namespace {

// A list of texts as the log lines of the system show lists: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'";
    for (char c : items[i]) {
      if (c == '\\' || c == '\'') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += "'";
  }
  return out + "]";
}

}  // namespace

int main() {
  sonara::setup_logging(true, std::string("info"));
  try {
    sonara::TranslatorOptions options;
    options.target_lang = "zh";
    auto translator = sonara::create_translator(options);
    const auto result = translator->translate({"Hello world", "How are you?"});
    std::cout << "翻译结果: " << list_text(result.texts) << std::endl;
  } catch (const std::exception& e) {
    std::cout << "致命错误: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
