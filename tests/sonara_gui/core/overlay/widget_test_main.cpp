// Main of the subtitle window's tests: a QApplication (widgets need one), Qt's
// test-mode paths, then every GoogleTest case on the GUI thread.
//
// Built with SONARA_TEST_XVFB, it first starts a private Xvfb server with one
// screen on a display number the server picks itself (-displayfd), runs the
// tests on the xcb platform against it and stops it at the end. Listing the
// tests (CTest's discovery) needs no display. Otherwise the offscreen platform
// runs with one screen of the same size, so a window is placed the same way in
// both. The screen is 1920x1080, or WIDTHxHEIGHT from SONARA_TEST_SCREEN.
#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <cstdio>

#include "common/childproc.h"

namespace {

struct ScreenSize {
  int width = 1920;
  int height = 1080;
};

ScreenSize screen_size() {
  ScreenSize size;
  const char* asked = std::getenv("SONARA_TEST_SCREEN");
  int w = 0, h = 0;
  if (asked != nullptr && std::sscanf(asked, "%dx%d", &w, &h) == 2 && w >= 640 && h >= 480 && w <= 8192 &&
      h <= 8192) {
    size = {w, h};
  }
  return size;
}

#ifdef SONARA_TEST_XVFB
std::unique_ptr<sonara::ChildProcess> start_xvfb() {
  const ScreenSize size = screen_size();
  sonara::SpawnOptions opts;
  opts.argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
               std::to_string(size.width) + "x" + std::to_string(size.height) + "x24", "-nolisten", "tcp",
               "-noreset"};
  opts.search_path = true;
  opts.stdin_mode = sonara::ChildStream::kNull;
  opts.stderr_mode = sonara::ChildStream::kNull;
  auto xvfb = sonara::ChildProcess::spawn(std::move(opts));
  // The server writes its display number once it accepts connections.
  std::string number;
  while (number.find('\n') == std::string::npos) {
    const std::string more = xvfb->read_stdout_some(64);
    if (more.empty()) throw std::runtime_error("Xvfb ended before it was ready");
    number += more;
  }
  number.erase(number.find('\n'));
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return xvfb;
}
#endif

// The offscreen platform's screen, from a configuration file it reads.
std::string offscreen_platform() {
  const ScreenSize size = screen_size();
  const std::string file = "/tmp/sonara-offscreen-" + std::to_string(::getpid()) + ".json";
  std::ofstream(file) << R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": )" << size.width
                      << R"(, "height": )" << size.height << R"(,)"
                      << R"( "logicalDpiX": 96, "logicalDpiY": 96, "dpr": 1}]})";
  return "offscreen:configfile=" + file;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<sonara::ChildProcess> xvfb;
#ifdef SONARA_TEST_XVFB
  if (!GTEST_FLAG_GET(list_tests)) {
    try {
      xvfb = start_xvfb();
    } catch (const std::exception& e) {
      std::cerr << "cannot start Xvfb: " << e.what() << "\n";
      return 1;
    }
  }
#endif
  std::string config;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr || !xvfb) {
    config = offscreen_platform();
    ::setenv("QT_QPA_PLATFORM", config.c_str(), 1);
  }
  QStandardPaths::setTestModeEnabled(true);
  int rc = 0;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  if (!config.empty()) std::remove(config.substr(config.find('=') + 1).c_str());
  if (xvfb) {
    xvfb->terminate();
    if (!xvfb->wait_for(std::chrono::seconds(5))) xvfb->kill_and_reap();
  }
  return rc;
}
