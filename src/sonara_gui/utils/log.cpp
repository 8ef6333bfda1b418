/*
 * Holds the interface's single logger and attaches its console output once.
 */
#include "sonara_gui/utils/log.h"

#include <unistd.h>

#include <atomic>
#include <memory>

namespace sonara::gui {

Logger& logger() {
  static Logger interface_logger("sonara_gui");
  return interface_logger;
}

void setup_interface_logging(LogLevel level) {
  static std::atomic<bool> done{false};
  // The atomic exchange lets one of several racing callers through; a second handler would print
  // each record twice.
  if (done.exchange(true)) return;
  Logger& log = logger();
  log.set_level(level);
  log.add_handler(std::make_shared<ColourConsoleHandler>(STDERR_FILENO));
  log.set_propagate(false);
}

}  // namespace sonara::gui
