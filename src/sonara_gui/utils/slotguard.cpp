/*
 * Carries the text of a failed action to the log and to a notices object, which keeps the latest
 * text under a mutex and signals it to its receivers.
 */
#include "sonara_gui/utils/slotguard.h"

#include <QCoreApplication>
#include <QThread>

#include "common/errors.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {

UserNotices::UserNotices(QObject* parent) : QObject(parent) {}

void UserNotices::post(const QString& text) {
  {
    // The lock ends before the signal goes out: a directly connected receiver may call
    // lastNotice(), which takes the same non-recursive mutex and would deadlock.
    std::lock_guard lock(mutex_);
    last_ = text;
  }
  Q_EMIT noticePosted(text);
}

QString UserNotices::lastNotice() const {
  std::lock_guard lock(mutex_);
  return last_;
}

UserNotices& user_notices() {
  // Never destroyed: slots on other threads may still report while the
  // application object goes away.
  static UserNotices* notices = [] {
    auto* n = new UserNotices();
    // A QObject can be pushed only from the thread it lives in, so the move happens here, on the
    // thread that just made it.
    if (auto* app = QCoreApplication::instance(); app != nullptr && n->thread() != app->thread()) {
      n->moveToThread(app->thread());
    }
    return n;
  }();
  return *notices;
}

void log_slot_failure(std::string_view what, std::string_view text) {
  logger().error("%s", std::string(what) + "失败: " + std::string(text));
}

void report_slot_failure(std::string_view what, std::string_view text, UserNotices& notices) {
  log_slot_failure(what, text);
  notices.post(QString::fromStdString(std::string(what) + "失败: " + std::string(text)));
}

void report_slot_failure(std::string_view what, const std::exception_ptr& error, UserNotices& notices) {
  const std::string head = std::string(what) + "失败: ";
  logger().error("%s", head + error_chain_text(error));
  notices.post(QString::fromStdString(head + error_text(error)));
}

}  // namespace sonara::gui
