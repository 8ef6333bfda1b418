// Runs the desktop program as a user would start it, on a private Xvfb screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/childproc.h"
#include "support/ipcspace.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sonara::SpawnOptions opts;
    opts.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1366x768x24", "-nolisten", "tcp", "-noreset"};
    opts.search_path = true;
    opts.stdin_mode = sonara::ChildStream::kNull;
    opts.stderr_mode = sonara::ChildStream::kNull;
    xvfb_ = sonara::ChildProcess::spawn(std::move(opts)).release();
    std::string number;
    while (number.find('\n') == std::string::npos) {
      const std::string more = xvfb_->read_stdout_some(64);
      ASSERT_FALSE(more.empty()) << "Xvfb ended before it was ready";
      number += more;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  static void TearDownTestSuite() {
    if (xvfb_) {
      xvfb_->terminate();
      if (!xvfb_->wait_for(5s)) xvfb_->kill_and_reap();
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }

  // The program with its standard-error lines collected.
  struct Run {
    std::unique_ptr<sonara::ChildProcess> child;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    bool wait_for_line(const std::string& needle, std::chrono::seconds timeout) {
      std::unique_lock lock(*mu);
      return cv->wait_for(lock, timeout, [&] {
        for (const auto& l : *lines)
          if (l.find(needle) != std::string::npos) return true;
        return false;
      });
    }
    std::string all() {
      std::lock_guard lock(*mu);
      std::string out;
      for (const auto& l : *lines) out += l + "\n";
      return out;
    }
  };

  Run start(std::vector<std::pair<std::string, std::string>> env) {
    Run run;
    sonara::SpawnOptions opts;
    // In this test's own IPC namespace: the single-instance mark's System V
    // keys come from ftok and can meet another run's on a shared machine.
    opts.argv = ipc_.wrap({SONARA_GUI_PROGRAM});
    opts.search_path = true;
    opts.cwd = home_.path().string();
    opts.env_add = {{"DISPLAY", display_},     {"QT_QPA_PLATFORM", "xcb"},
                    {"HOME", home_.path()},    {"XDG_CONFIG_HOME", (home_ / "config").string()},
                    {"XDG_DATA_HOME", (home_ / "data").string()}, {"SONARA_GUI_NO_UPDATE_CHECK", "1"},
                    {"SONARA_GUI_STRICT_QML", "1"},
                    // The single-instance mark's key files live in the temporary folder.
                    {"TMPDIR", home_.path().string()}};
    for (auto& e : env) opts.env_add.push_back(std::move(e));
    opts.stdin_mode = sonara::ChildStream::kNull;
    opts.stdout_mode = sonara::ChildStream::kNull;
    auto mu = run.mu;
    auto cv = run.cv;
    auto lines = run.lines;
    opts.stderr_lines = [mu, cv, lines](const std::string& line) {
      {
        std::lock_guard lock(*mu);
        lines->push_back(line);
      }
      cv->notify_all();
    };
    run.child = sonara::ChildProcess::spawn(std::move(opts));
    return run;
  }

  static sonara::ChildProcess* xvfb_;
  static std::string display_;
  sonara::testing::TempDir home_;
  sonara::testing::IpcSpace ipc_;
};

sonara::ChildProcess* HostTest::xvfb_ = nullptr;
std::string HostTest::display_;

TEST_F(HostTest, ShowsTheMainWindowWithoutQmlWarningsAndPicturesEachView) {
  const fs::path shots = SONARA_SCREENSHOT_DIR;
  fs::remove_all(shots);
  Run run = start({{"SONARA_GUI_SCREENSHOT_DIR", shots.string()}, {"SONARA_GUI_STALL_LOG", "1"}});
  const auto status = run.child->wait_for(120s);
  ASSERT_TRUE(status.has_value()) << run.all();
  run.child->wait_stderr_drained(5s);
  EXPECT_EQ(status->returncode(), 0) << run.all();
  EXPECT_TRUE(run.wait_for_line("主窗口已显示", 1s)) << run.all();
  // Qt says nothing either (a font size of 0 reached a font once).
  EXPECT_EQ(run.all().find("QFont::"), std::string::npos) << run.all();
  // Switching through every view: the longest the GUI thread was not serving
  // its event loop.
  const std::string lines = run.all();
  const std::string mark = "界面线程最长停顿: ";
  const auto at = lines.find(mark);
  ASSERT_NE(at, std::string::npos) << lines;
  const double stall_ms = std::stod(lines.substr(at + mark.size()));
  // What the GUI thread itself spent in the longest turn of its event loop:
  // the wall time of a stall also holds what a busy machine (and the display
  // server on it) keeps the program waiting.
  const std::string busy_mark = "界面线程自身处理器时间: ";
  const auto busy_at = lines.find(busy_mark, at);
  ASSERT_NE(busy_at, std::string::npos) << lines;
  const double busy_ms = std::stod(lines.substr(busy_at + busy_mark.size()));
  std::printf("longest GUI stall while switching views: %.1f ms, %.1f ms of the GUI thread's own processor time\n",
              stall_ms, busy_ms);
  RecordProperty("gui_stall_ms", static_cast<int>(stall_ms));
  EXPECT_LT(busy_ms, 2000.0) << "a view took seconds to show";
  const std::vector<std::string> views = {"live", "history", "templates", "translators", "models", "themes", "updates"};
  for (std::size_t i = 0; i < views.size(); ++i) {
    const fs::path png = shots / ("view-" + std::to_string(i) + "-" + views[i] + ".png");
    SCOPED_TRACE(png.string());
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(fs::file_size(png), 1000u);
  }
}

TEST_F(HostTest, ASecondStartWarnsAndEndsWithStatusOneWhileTheFirstRunsOn) {
  Run first = start({});
  ASSERT_TRUE(first.wait_for_line("主窗口已显示", 120s)) << first.all();

  Run second = start({{"SONARA_GUI_AUTO_ACCEPT_DIALOGS", "1"}});
  const auto status = second.child->wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->returncode(), 1) << second.all();
  EXPECT_FALSE(second.all().find("主窗口已显示") != std::string::npos);

  EXPECT_FALSE(first.child->poll().has_value()) << "the first instance ended: " << first.all();
  first.child->terminate();
  ASSERT_TRUE(first.child->wait_for(30s).has_value());

  // The mark of the ended first instance does not block a new start.
  Run third = start({});
  EXPECT_TRUE(third.wait_for_line("主窗口已显示", 120s)) << third.all();
  third.child->terminate();
  third.child->wait_for(30s);
}

// The "主窗口已显示, N ms" line's N, or -1.
long shown_after_ms(const std::string& lines) {
  const std::string mark = "主窗口已显示, ";
  const auto at = lines.find(mark);
  if (at == std::string::npos) return -1;
  return std::stol(lines.substr(at + mark.size()));
}

TEST_F(HostTest, ReportsTheTimeFromStartToTheFirstFrameColdAndWarm) {
  // Cold: a new home (settings, theme and task index made on this start);
  // warm: the same home again.
  for (const char* kind : {"cold", "warm"}) {
    SCOPED_TRACE(kind);
    Run run = start({});
    ASSERT_TRUE(run.wait_for_line("主窗口已显示", 120s)) << run.all();
    const long ms = shown_after_ms(run.all());
    EXPECT_GT(ms, 0) << run.all();
    EXPECT_LT(ms, 60000);
    std::printf("start to first frame (%s): %ld ms\n", kind, ms);
    RecordProperty(std::string("start_to_window_ms_") + kind, static_cast<int>(ms));
    run.child->terminate();
    ASSERT_TRUE(run.child->wait_for(30s).has_value());
  }
}

}  // namespace
