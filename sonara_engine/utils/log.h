// The engine's one logger, "sonara", and its one-time console set-up.
//
//   sonara::logger().info("音频采集已启动: %s", name);
//   sonara::setup_logging(verbose, level);   // first call in the process wins
//
// Thread-safe logging from any thread; setup_logging is called from the thread
// that starts the process.
#pragma once

#include <optional>
#include <string>

#include "common/logcore.h"
#include "common/jsonio.h"

namespace sonara {

// The process-wide engine logger; the same object before and after set-up.
Logger& get_logger();
inline Logger& logger() { return get_logger(); }

// The logging configuration record (format, datefmt, handlers, default_level).
const Json& LOGGING_CONFIG();

// Level word -> level for verbose output: debug, info, warning, error, critical.
std::optional<LogLevel> level_from_word(const std::string& word);

// The level set-up chooses: WARNING unless verbose; with verbose the lower-cased
// (not trimmed) word, INFO when absent, empty or unknown.
LogLevel choose_level(bool verbose, const std::optional<std::string>& level);

// First call configures the logger (one console handler, level, no propagation);
// every later call returns at once.
void setup_logging(bool verbose = false, const std::optional<std::string>& level = std::nullopt);

}  // namespace sonara
