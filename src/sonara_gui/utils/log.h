// The desktop interface's own logger, "sonara_gui", apart from the engine's
// "sonara" logger.
//
//   sonara::gui::logger().warning("检查更新失败: %s", text);
//   sonara::gui::setup_interface_logging();   // first call in the process wins
//
// Tests attach a sonara::LogCapture to logger() to read the exact lines.
// Thread-safe: records may come from any thread.
#pragma once

#include "common/logcore.h"

namespace sonara::gui {

// The process-wide interface logger; the same object before and after set-up.
Logger& logger();

// First call gives the logger one console handler on standard error at `level`
// and stops propagation; later calls return at once.
void setup_interface_logging(LogLevel level = LogLevel::kDebug);

}  // namespace sonara::gui
