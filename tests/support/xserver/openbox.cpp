#include "support/xserver/openbox.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/types.h>

#include "support/xserver/xserver.h"

namespace sonara::testing {

Openbox::Openbox() : process_(std::make_unique<QProcess>()) {}

Openbox::~Openbox() { stop(); }

bool Openbox::start() {
  const QString openbox = QStandardPaths::findExecutable("openbox");
  if (openbox.isEmpty()) {
    why_ = "openbox is not installed";
    return false;
  }
  XServer server;
  if (!server.connected()) {
    why_ = "cannot reach the X server on $DISPLAY";
    return false;
  }
  process_->start(openbox, {"--sm-disable"});
  if (!process_->waitForStarted(5000)) {
    why_ = "openbox did not start";
    return false;
  }
  // A window shown before the window manager has taken over the screen is
  // managed late, moving it in the middle of a test. The root keeps the
  // check window's name after the window manager that set it ended, so the
  // name alone proves nothing: this one has taken over once the root bears
  // its process id and a check window that exists and names itself.
  const auto pid = static_cast<std::uint32_t>(process_->processId());
  QElapsedTimer clock;
  clock.start();
  const auto ended = [&] {
    if (process_->state() != QProcess::NotRunning) return false;
    why_ = "openbox ended before it took over the screen: " + process_->readAllStandardError().toStdString();
    return true;
  };
  while (server.root_cardinal("_OPENBOX_PID") != pid || server.window_manager_check() == 0) {
    if (ended()) return false;
    if (clock.elapsed() > 120000) {
      why_ = "openbox never took over the screen";
      return false;
    }
    QTest::qWait(10);
  }
  // It is still starting: what it reads meanwhile (a window's request to be
  // shown) it may hold until its event loop runs. Once that loop answers a
  // question, nothing is held.
  while (!server.window_manager_round_trip(1000)) {
    if (ended()) return false;
    if (clock.elapsed() > 120000) {
      why_ = "openbox never answered on the X server";
      return false;
    }
  }
  return true;
}

void Openbox::stall() {
  if (process_->state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(process_->processId()), SIGSTOP);
}

void Openbox::resume() {
  if (process_->state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(process_->processId()), SIGCONT);
}

void Openbox::stop() {
  if (process_->state() == QProcess::NotRunning) return;
  resume();  // a stalled process would end only once let go
  process_->terminate();
  if (!process_->waitForFinished(60000)) {
    process_->kill();
    process_->waitForFinished(-1);
  }
}

}  // namespace sonara::testing
