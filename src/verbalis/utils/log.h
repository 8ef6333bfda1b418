// The translation library's own logger, "verbalis" (the engine logs through
// its own "sonara" logger). Tests attach a sonara::LogCapture to it.
//
//   verbalis::logger().info("LLM 翻译: %s 个块，共 %s 行", total, lines);
//
// Thread-safe.
#pragma once

#include "common/logcore.h"

namespace verbalis {

sonara::Logger& logger();

}  // namespace verbalis
