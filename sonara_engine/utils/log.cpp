/*
 * The engine's single logger is created on first use and given its level and one stderr handler by
 * a one-time setup. Atomic flags record whether setup has run and whether colour output may be
 * used; the testing hooks change or reset them.
 */
#include "sonara_engine/utils/log.h"

#include "sonara_engine/utils/log_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace sonara {

namespace {

std::atomic<bool> g_initialized{false};
std::atomic<bool> g_colour_available{true};

// A missing standard stream is replaced by the null device; failures are ignored.
void ensure_stream(int fd) {
  if (::fcntl(fd, F_GETFD) != -1) return;
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) return;
  // open returns the lowest free descriptor, so with stdin open and stdout closed it returns 1
  // itself; closing it then would undo the repair.
  if (null_fd != fd) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

}  // namespace

Logger& get_logger() {
  static Logger engine_logger("sonara");
  return engine_logger;
}

const Json& LOGGING_CONFIG() {
  static const Json config = Json::parse(R"({
    "format": "%(message)s",
    "datefmt": "[%X]",
    "handlers": {"stream_handler": {"enabled": true, "use_rich": true}},
    "default_level": "WARNING"
  })");
  return config;
}

std::optional<LogLevel> level_from_word(const std::string& word) {
  if (word == "debug") return LogLevel::kDebug;
  if (word == "info") return LogLevel::kInfo;
  if (word == "warning") return LogLevel::kWarning;
  if (word == "error") return LogLevel::kError;
  if (word == "critical") return LogLevel::kCritical;
  return std::nullopt;
}

LogLevel choose_level(bool verbose, const std::optional<std::string>& level) {
  // Without verbose the requested level is ignored, even "debug".
  if (!verbose) return LogLevel::kWarning;
  const std::string word = ascii_lower(level && !level->empty() ? *level : "info");
  // Case does not matter, and unknown words fall back: "DEBUG" gives debug, "trace" gives info.
  return level_from_word(word).value_or(LogLevel::kInfo);
}

void setup_logging(bool verbose, const std::optional<std::string>& level) {
  // The exchange lets exactly one caller through, even among threads; later calls change neither
  // level nor handlers.
  if (g_initialized.exchange(true)) return;
  ensure_stream(STDOUT_FILENO);
  ensure_stream(STDERR_FILENO);
  LogLevel chosen = choose_level(verbose, level);

  const Json& handler_cfg = LOGGING_CONFIG()["handlers"]["stream_handler"];
  std::shared_ptr<LogHandler> handler;
  if (handler_cfg.value("use_rich", false) && g_colour_available.load()) {
    handler = std::make_shared<ColourConsoleHandler>(STDERR_FILENO);
  } else {
    handler = std::make_shared<PlainStreamHandler>(STDERR_FILENO);
  }
  Logger& log = get_logger();
  log.set_level(chosen);
  log.add_handler(std::move(handler));
  // Keeps records from also reaching a parent logger's handlers.
  log.set_propagate(false);
}

void _set_colour_console_available_for_testing(bool available) { g_colour_available.store(available); }

void _reset_logging_for_testing() {
  Logger& log = get_logger();
  // Handlers must go before the flag is cleared, or the next setup would add a second one and
  // print each message twice.
  for (const auto& h : log.handlers()) log.remove_handler(h);
  log.set_level(LogLevel::kNotSet);
  log.set_propagate(true);
  g_initialized.store(false);
  g_colour_available.store(true);
}

bool _logging_initialized() { return g_initialized.load(); }

}  // namespace sonara
