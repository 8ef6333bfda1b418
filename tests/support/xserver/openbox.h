// A window manager (openbox) on the test's X server, for the tests where one
// matters: it decorates, places and stacks windows, and honours "stay on top".
//
//   sonara::testing::Openbox wm;
//   if (!wm.start()) GTEST_SKIP() << wm.why();
//   ...                           // windows shown now are managed
//
// GUI thread; a QApplication must exist.
#pragma once

#include <memory>
#include <string>

class QProcess;

namespace sonara::testing {

class Openbox {
 public:
  Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;
  ~Openbox();

  // Starts it on $DISPLAY and waits until it has taken over the screen, on
  // its own word, however long a busy machine takes; false with why() when
  // it is not installed, ended, or never took over.
  bool start();
  // Ends it and waits until it is gone: a new one started beside it would
  // find the screen taken and end at once.
  void stop();
  // Holds its process still until resume(): what windows ask of it meanwhile
  // is answered late, all at once, as on a machine too busy to run it.
  void stall();
  void resume();

  const std::string& why() const { return why_; }

 private:
  std::unique_ptr<QProcess> process_;
  std::string why_;
};

}  // namespace sonara::testing
