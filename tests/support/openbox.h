// A window manager (openbox) on the test's X server, for the tests where one
// matters: it decorates, places and stacks windows, and honours "stay on top".
//
//   sonara::testing::Openbox wm;
//   if (!wm.start()) GTEST_SKIP() << wm.why();
//   ...                           // windows shown now are managed
//
// Header-only; the program links Qt Widgets and Test. GUI thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include <string>

namespace sonara::testing {

class Openbox {
 public:
  Openbox() = default;
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;
  ~Openbox() { stop(); }

  // Starts it on $DISPLAY and waits until it has taken over the screen; false
  // with why() when it is not installed or never took over.
  bool start() {
    const QString openbox = QStandardPaths::findExecutable("openbox");
    const QString xprop = QStandardPaths::findExecutable("xprop");
    if (openbox.isEmpty() || xprop.isEmpty()) {
      why_ = "openbox or xprop is not installed";
      return false;
    }
    process_.start(openbox, {"--sm-disable"});
    if (!process_.waitForStarted(5000)) {
      why_ = "openbox did not start";
      return false;
    }
    // A window shown before the window manager has taken over the screen is
    // managed late, moving it in the middle of a test. The wait ends on the
    // window manager's own word, however long a busy machine takes.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      QProcess p;
      p.start(xprop, {"-root", "_NET_SUPPORTING_WM_CHECK"});
      if (p.waitForFinished(5000) && p.readAllStandardOutput().contains("window id")) break;
      if (process_.state() == QProcess::NotRunning || clock.elapsed() > 60000) {
        why_ = "openbox never took over the screen";
        return false;
      }
      QTest::qWait(20);
    }
    // After windows it did not manage came and went, the first window openbox
    // manages is at times never exposed; a first window of its own takes that.
    QWidget first;
    first.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    first.resize(40, 40);
    first.show();
    (void)QTest::qWaitForWindowExposed(&first, 3000);
    return true;
  }

  // Ends it and waits until it is gone, however long a busy machine takes: a
  // new one started beside it would find the screen taken and end at once.
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(60000)) {
      process_.kill();
      process_.waitForFinished(-1);
    }
  }

  const std::string& why() const { return why_; }

 private:
  QProcess process_;
  std::string why_;
};

}  // namespace sonara::testing
