// Main of the interface's Qt tests: a Qt application on the offscreen platform
// (no display needed), Qt's test-mode paths so nothing touches the user's own
// files, then every GoogleTest case on the GUI thread. QSignalSpy::wait runs the
// event loop, so queued signals from worker threads arrive.
#include <QGuiApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QStandardPaths::setTestModeEnabled(true);
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
