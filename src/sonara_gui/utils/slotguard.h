// What the person at the screen hears about a failed action.
//
// Every slot or invokable the QML interface calls runs its body through
// guard_slot(): an exception never reaches Qt's event loop (where it would end
// the process) and never vanishes into a log alone. It is logged as
// "<what>失败: <text>" and the same text is posted to the notices, which the
// main window shows in a bar.
//
//   bool TemplateManager::deleteTemplate(const QString& id) {
//     return guard_slot("删除模板", false, [&] { ...; return true; });
//   }
//
// post() and guard_slot() may be called from any thread; receivers get the
// signal on their own thread.
#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sonara::gui {

class UserNotices : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString lastNotice READ lastNotice NOTIFY noticePosted)

 public:
  explicit UserNotices(QObject* parent = nullptr);

  Q_INVOKABLE void post(const QString& text);
  Q_INVOKABLE QString lastNotice() const;

 Q_SIGNALS:
  void noticePosted(const QString& text);

 private:
  mutable std::mutex mutex_;
  QString last_;
};

// The application's notices. Made on first use and kept for the life of the
// process; call it once on the GUI thread early so it lives there.
UserNotices& user_notices();

// Logs "<what>失败: <text>" at error level to the interface logger.
void log_slot_failure(std::string_view what, std::string_view text);

// Logs "<what>失败: <text>" at error level to the interface logger and posts
// the same line to `notices`.
void report_slot_failure(std::string_view what, std::string_view text, UserNotices& notices);
// The same for an error: the notice carries its message, the log line the
// whole chain of errors it was raised from.
void report_slot_failure(std::string_view what, const std::exception_ptr& error, UserNotices& notices);

// Runs `body`; on any exception reports it (above) and returns `fallback`.
template <typename R, typename F>
R guard_slot(std::string_view what, R fallback, F&& body, UserNotices& notices) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception&) {
    report_slot_failure(what, std::current_exception(), notices);
  } catch (...) {
    report_slot_failure(what, "未知错误", notices);
  }
  return fallback;
}

template <typename R, typename F>
R guard_slot(std::string_view what, R fallback, F&& body) noexcept {
  return guard_slot(what, std::move(fallback), std::forward<F>(body), user_notices());
}

// For slots that return nothing.
template <typename F>
void guard_slot(std::string_view what, F&& body, UserNotices& notices) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception&) {
    report_slot_failure(what, std::current_exception(), notices);
  } catch (...) {
    report_slot_failure(what, "未知错误", notices);
  }
}

template <typename F>
void guard_slot(std::string_view what, F&& body) noexcept {
  guard_slot(what, std::forward<F>(body), user_notices());
}

// For the settings managers' saves, whose failures reach the interface through
// their own signal: runs `body` (returning bool); on an exception logs it
// (log_slot_failure), hands its text to `report` and returns false.
template <typename F, typename Report>
bool guard_save(std::string_view what, F&& body, Report&& report) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    log_slot_failure(what, e.what());
    report(QString::fromUtf8(e.what()));
  } catch (...) {
    log_slot_failure(what, "未知错误");
    report(QStringLiteral("未知错误"));
  }
  return false;
}

}  // namespace sonara::gui
