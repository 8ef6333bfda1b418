/*
 * Filters log calls by level, turns each accepted one into a record, and passes it to the handlers
 * attached at that moment. Stream handlers build the complete line first and then write it under
 * their own mutex, so threads sharing a handler do not mix lines. Another handler keeps records in
 * memory, and a scoped helper attaches one to a logger and lowers or raises the level for as long
 * as it lives. The logger's own mutex guards its settings but is not held while handlers run.
 */
#include "common/logcore.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace sonara {

namespace {

// write may accept only part of the text, so the loop moves past the accepted bytes and repeats
// until none are left.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return;  // a broken console must not break the caller
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "\033[2;36m";
    case LogLevel::kInfo: return "\033[34m";
    case LogLevel::kWarning: return "\033[33m";
    case LogLevel::kError: return "\033[31m";
    case LogLevel::kCritical: return "\033[1;31m";
    default: return "";
  }
}

}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kCritical: return "CRITICAL";
    default: return "NOTSET";
  }
}

PlainStreamHandler::PlainStreamHandler(int fd) : fd_(fd) {}

void PlainStreamHandler::emit(const LogRecord& record) {
  std::string line = record.message + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  write_all(fd_, line);
}

// The terminal test is made once here and its answer is kept for every later record.
ColourConsoleHandler::ColourConsoleHandler(int fd) : fd_(fd), colour_(::isatty(fd) == 1) {}

void ColourConsoleHandler::emit(const LogRecord& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  // Fills a local struct, where plain localtime would share one static buffer between threads.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%X]", &tm);
  std::string name = level_name(record.level);
  // Pads before any colour codes are added, so they do not count in the width. "INFO" gains four
  // spaces, while "CRITICAL" is exactly eight characters and loses nothing.
  name.resize(8, ' ');
  std::string line;
  if (colour_) {
    line = std::string("\033[2m") + stamp + "\033[0m " + level_colour(record.level) + name + "\033[0m " +
           record.message + "\n";
  } else {
    line = std::string(stamp) + " " + name + " " + record.message + "\n";
  }
  std::lock_guard<std::mutex> lock(mu_);
  write_all(fd_, line);
}

void CaptureHandler::emit(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(record);
}

// Returns a copy, so the caller can walk it while other threads go on emitting.
std::vector<LogRecord> CaptureHandler::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<std::string> CaptureHandler::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureHandler::messages_at(LogLevel level) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// An empty needle matches any record, so the result then tells only whether something was
// captured.
bool CaptureHandler::contains(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : records_) {
    if (r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

void CaptureHandler::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::set_level(LogLevel level) {
  std::lock_guard<std::mutex> lock(mu_);
  level_ = level;
}

std::optional<LogLevel> Logger::level() const {
  std::lock_guard<std::mutex> lock(mu_);
  return level_;
}

// An explicit kNotSet counts the same as no level at all.
LogLevel Logger::effective_level() const {
  std::lock_guard<std::mutex> lock(mu_);
  return level_ && *level_ != LogLevel::kNotSet ? *level_ : LogLevel::kWarning;
}

// Takes mu_ through effective_level, so it must not be called with that mutex already held. With
// no level set, kInfo (20) fails against kWarning (30) and kError (40) passes.
bool Logger::is_enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removes every entry holding this pointer, so a handler added twice goes completely; an unknown
  // one changes nothing.
  std::erase(handlers_, handler);
}

std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_;
}

void Logger::set_propagate(bool propagate) {
  std::lock_guard<std::mutex> lock(mu_);
  propagate_ = propagate;
}

bool Logger::propagate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return propagate_;
}

void Logger::log(LogLevel level, const std::string& message) {
  if (!is_enabled_for(level)) return;
  LogRecord record{name_, level, message, std::chrono::system_clock::now()};
  // Works on a snapshot, so a handler can call back into this logger without deadlock. The copied
  // pointers also keep a handler alive if it is removed meanwhile, and it may still receive this
  // record.
  auto targets = handlers();
  if (targets.empty()) {
    // A level lowered to kDebug lets kInfo past the first check, but without handlers it is still
    // dropped here.
    if (static_cast<int>(level) >= static_cast<int>(LogLevel::kWarning)) {
      write_all(STDERR_FILENO, message + "\n");
    }
    return;
  }
  for (const auto& h : targets) {
    // Each handler has its own try block, so one that throws does not keep the record from the
    // next.
    try {
      h->emit(record);
    } catch (...) {
      // A failing handler never takes the caller down.
    }
  }
}

LogCapture::LogCapture(Logger& logger, LogLevel level)
    : logger_(logger), handler_(std::make_shared<CaptureHandler>()), saved_level_(logger.level()) {
  // The old level was read in the initialiser list, before this overwrites it. The change affects
  // the whole logger, so handlers already attached see the extra records too.
  logger_.set_level(level);
  logger_.add_handler(handler_);
}

LogCapture::~LogCapture() {
  logger_.remove_handler(handler_);
  // set_level takes no empty value, so a level that was never set comes back as kNotSet, which
  // filters identically.
  logger_.set_level(saved_level_.value_or(LogLevel::kNotSet));
}

}  // namespace sonara
