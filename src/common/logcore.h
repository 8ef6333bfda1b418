// A small named logger with printf-style "%s" arguments, shared by the engine,
// the translation library and the interface (each owns one instance). Each
// argument is put in as shown_text shows it (control characters escaped,
// invalid UTF-8 replaced); the format's own text is kept as written.
//
//   logger.info("已加载模型: %s (%s)", model_id, provider);
//
// Thread-safe: records may come from any thread; each is written whole.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/textform.h"

namespace sonara {

enum class LogLevel { kNotSet = 0, kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

const char* level_name(LogLevel level);  // "DEBUG", "INFO", ...

struct LogRecord {
  std::string logger;
  LogLevel level = LogLevel::kNotSet;
  std::string message;
  std::chrono::system_clock::time_point time;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void emit(const LogRecord& record) = 0;
};

// Writes each record as its message text alone, one line, to a file descriptor.
class PlainStreamHandler : public LogHandler {
 public:
  explicit PlainStreamHandler(int fd);
  void emit(const LogRecord& record) override;
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
};

// "[HH:MM:SS] LEVEL    message", coloured by level when the stream is a terminal;
// no source location.
class ColourConsoleHandler : public LogHandler {
 public:
  explicit ColourConsoleHandler(int fd);
  void emit(const LogRecord& record) override;
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
  bool colour_;
};

// Keeps every record it sees; for tests and diagnostics.
class CaptureHandler : public LogHandler {
 public:
  void emit(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // Messages of records at exactly `level`.
  std::vector<std::string> messages_at(LogLevel level) const;
  bool contains(const std::string& needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;  // guarded by mu_
};

class Logger {
 public:
  explicit Logger(std::string name);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  void set_level(LogLevel level);
  std::optional<LogLevel> level() const;  // empty until set
  LogLevel effective_level() const;        // WARNING when no level is set
  bool is_enabled_for(LogLevel level) const;

  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_handler(const std::shared_ptr<LogHandler>& handler);
  std::vector<std::shared_ptr<LogHandler>> handlers() const;

  void set_propagate(bool propagate);
  bool propagate() const;

  // With no handler at all, records of WARNING and above go to standard error
  // as their bare message, so nothing important is lost before set-up.
  void log(LogLevel level, const std::string& message);

  template <typename... Args>
  void debug(std::string_view fmt, const Args&... args) { logf(LogLevel::kDebug, fmt, args...); }
  template <typename... Args>
  void info(std::string_view fmt, const Args&... args) { logf(LogLevel::kInfo, fmt, args...); }
  template <typename... Args>
  void warning(std::string_view fmt, const Args&... args) { logf(LogLevel::kWarning, fmt, args...); }
  template <typename... Args>
  void error(std::string_view fmt, const Args&... args) { logf(LogLevel::kError, fmt, args...); }
  template <typename... Args>
  void critical(std::string_view fmt, const Args&... args) { logf(LogLevel::kCritical, fmt, args...); }

 private:
  template <typename... Args>
  void logf(LogLevel level, std::string_view fmt, const Args&... args) {
    if (!is_enabled_for(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      log(level, std::string(fmt));
    } else {
      // Arguments are outside text (ids, paths, names, peers' messages): each
      // stays on the record's line and cannot steer a terminal.
      log(level, percent_format(fmt, std::vector<std::string>{shown_text(to_text(args))...}));
    }
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::optional<LogLevel> level_;                       // guarded by mu_
  std::vector<std::shared_ptr<LogHandler>> handlers_;   // guarded by mu_
  bool propagate_ = true;                               // guarded by mu_
};

// Attaches a CaptureHandler for its lifetime and lowers the logger's level so
// every record is seen; restores both afterwards. For tests.
class LogCapture {
 public:
  explicit LogCapture(Logger& logger, LogLevel level = LogLevel::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  CaptureHandler& handler() { return *handler_; }
  std::vector<std::string> messages() const { return handler_->messages(); }
  std::vector<std::string> messages_at(LogLevel level) const { return handler_->messages_at(level); }
  std::vector<LogRecord> records() const { return handler_->records(); }
  bool contains(const std::string& needle) const { return handler_->contains(needle); }
  void clear() { handler_->clear(); }

 private:
  Logger& logger_;
  std::shared_ptr<CaptureHandler> handler_;
  std::optional<LogLevel> saved_level_;
};

}  // namespace sonara
