/*
 * Builds the one shared translator table at program start; the header's extern declaration gives
 * this const object external linkage.
 */
#include "sonara_gui/constants.h"

namespace sonara::gui {

// Filled during dynamic initialisation, so another source file's static initialiser must not read
// it: it may not be constructed yet.
const Json BUILTIN_TRANSLATORS = Json::array({
    Json{{"id", "microsoft"},
         {"name", "微软翻译"},
         {"label", "微软翻译"},
         {"short_description", "免费，无需密钥"},
         {"description", "微软 Edge 的在线翻译服务，无需 API 密钥。"}},
    Json{{"id", "google"},
         {"name", "谷歌翻译"},
         {"label", "谷歌翻译"},
         {"short_description", "免费，无需密钥"},
         {"description", "谷歌的在线翻译服务，无需 API 密钥。"}},
    Json{{"id", "deepl"},
         {"name", "DeepL"},
         {"label", "DeepL"},
         {"short_description", "需要 API 密钥"},
         {"description", "DeepL 翻译服务，需要在设置中填写 DeepL API 密钥。"}},
});

}  // namespace sonara::gui
