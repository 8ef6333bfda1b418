/*
 * Drives an UpdateManager in two ways and checks the signals, stored result, log lines and threads
 * that follow. The direct way emits the manager's _checkFinished signal with a chosen outcome,
 * which exercises the handling of a result without network or thread. The other way calls
 * checkForUpdates against a loopback HTTP server, and there the answer arrives while the test runs
 * the Qt event loop. The fixture's options keep files in a temporary folder and record opened
 * addresses instead of launching a handler. A SignalLog has to be created before the step under
 * test, because it sees nothing emitted before it is connected.
 */
#include "sonara_gui/core/patchwatch.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "support/loopserver.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::LoopServer;
using sonara::testing::TempDir;

// Every signal of the manager, in the order they came.
class SignalLog {
 public:
  // The connections have no context object, so they last as long as the manager and write through
  // this pointer. No signal may be emitted once the log is gone.
  explicit SignalLog(UpdateManager& m) {
    // The flag is read inside the slot, so the entry proves that isChecking() already has its new
    // value when the signal goes out.
    QObject::connect(&m, &UpdateManager::checkingChanged, [this, &m] {
      names.push_back(std::string("checkingChanged:") + (m.isChecking() ? "checking" : "idle"));
    });
    QObject::connect(&m, &UpdateManager::stateChanged, [this] { names.push_back("stateChanged"); });
    // Only this signal carries a record, so positions in infos do not line up with positions in
    // names.
    QObject::connect(&m, &UpdateManager::updateAvailable, [this](const QVariant& info, bool manual) {
      names.push_back(std::string("updateAvailable:") + (manual ? "manual" : "silent"));
      infos.push_back(info);
    });
    QObject::connect(&m, &UpdateManager::noUpdateAvailable, [this](bool manual) {
      names.push_back(std::string("noUpdateAvailable:") + (manual ? "manual" : "silent"));
    });
    QObject::connect(&m, &UpdateManager::updateCheckFailed, [this](const QString& message, bool manual) {
      names.push_back("updateCheckFailed:" + message.toStdString() + (manual ? ":manual" : ":silent"));
    });
  }
  // An entry is the signal's name followed by its arguments, joined with colons, so one comparison
  // covers order, texts and the manual flag.
  std::vector<std::string> names;
  std::vector<QVariant> infos;
};

// Threads of this process named "UpdateChecker".
int update_checker_threads() {
  // Linux lists the threads of a process as folders under /proc/self/task, and comm holds a
  // thread's name. The kernel keeps at most 15 characters of it; "UpdateChecker" has 13, so it can
  // be compared whole.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. The read then fails, name stays empty
    // and the thread is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "UpdateChecker") ++n;
  }
  return n;
}

// Managers are locals of the tests, so they are destroyed before these members. The callbacks in
// the options capture the fixture and rely on that.
class UpdateManagerTest : public ::testing::Test {
 protected:
  // Proxy variables from the developer's shell could otherwise divert the loopback requests.
  void SetUp() override { sonara::testing::clear_proxy_env(); }

  // The default address is a placeholder for tests that feed results through finish and never
  // fetch. Tests that run a real check pass the address of their own server.
  UpdateManagerOptions options(const std::string& url = "http://127.0.0.1:1/m") {
    UpdateManagerOptions o;
    o.current_version = "1.2.0";
    o.channel = "dev";
    o.config_path = dir_ / "runtime" / "update_config.json";
    o.check.manifest_url = url;
    o.check.stall_timeout_ms = 1000;
    o.proxy_url = [] { return std::nullopt; };
    // Stands in for the system's handler: it records the address and reports success, so opened_
    // shows exactly what would have been opened.
    o.open_url = [this](const QUrl& u) {
      opened_.push_back(u.toString().toStdString());
      return true;
    };
    return o;
  }

  // Plays the part of a check that has ended. The slots run before this returns, so callers can
  // look at the outcome straight away without an event loop. Note the flag: silent here is the
  // opposite of the manual flag in the public signals, so silent = false is logged as ":manual".
  static void finish(UpdateManager& m, bool success, bool silent, const std::string& error, const Json& manifest) {
    Q_EMIT m._checkFinished(success, silent, QString::fromStdString(error), QVariant::fromValue(manifest));
  }

  TempDir dir_;
  std::vector<std::string> opened_;
  LogCapture log_{logger()};
};

// Each row feeds one result to a fresh manager and compares the whole signal list, so an extra
// signal fails a row as surely as a missing one.
TEST_F(UpdateManagerTest, EachResultEmitsItsSignalsInOrder) {
  const Json newer = Json::parse(R"({"dev": {"version": "1.3.0", "url": "https://example.org/dl"}})");
  struct Case {
    const char* name;
    bool success;
    bool silent;
    std::string error;
    Json manifest;
    std::string ignored;  // version ignored before the check
    std::vector<std::string> want;
    // Kept last and given a default so that rows can leave it out. The row about another channel
    // sets it, to show that an ignored version counts for its own channel alone.
    std::string ignored_channel = "dev";
  };
  // No row expects "checkingChanged:checking", because finish starts no check. stateChanged
  // appears in exactly the rows whose fetch succeeded, even when the manifest turns out unusable.
  // For the same-version rows, "1.2" equals the current "1.2.0" since a missing part counts as
  // zero.
  const Case cases[] = {
      {"interactive failure", false, false, "网络请求失败: Not Found", Json::object(), "",
       {"checkingChanged:idle", "updateCheckFailed:网络请求失败: Not Found:manual"}},
      {"interactive failure without text", false, false, "", Json::object(), "",
       {"checkingChanged:idle", "updateCheckFailed:检查更新失败:manual"}},
      {"silent failure", false, true, "boom", Json::object(), "", {"checkingChanged:idle"}},
      {"channel missing", true, false, "", Json::parse(R"({"macos_dmg": {"version": "9", "url": "https://x"}})"), "",
       {"checkingChanged:idle", "stateChanged", "updateCheckFailed:当前渠道暂未配置更新信息:manual"}},
      {"channel entry is a string", true, true, "", Json::parse(R"({"dev": "1.3"})"), "",
       {"checkingChanged:idle", "stateChanged"}},
      {"version 0", true, false, "", Json::parse(R"({"dev": {"version": 0, "url": "https://x"}})"), "",
       {"checkingChanged:idle", "stateChanged", "updateCheckFailed:当前渠道更新信息不完整:manual"}},
      {"no url", true, false, "", Json::parse(R"({"dev": {"version": "1.3"}})"), "",
       {"checkingChanged:idle", "stateChanged", "updateCheckFailed:当前渠道更新信息不完整:manual"}},
      {"same version, interactive", true, false, "", Json::parse(R"({"dev": {"version": "1.2", "url": "https://x"}})"),
       "", {"checkingChanged:idle", "stateChanged", "noUpdateAvailable:manual"}},
      {"same version, silent", true, true, "", Json::parse(R"({"dev": {"version": "1.2", "url": "https://x"}})"), "",
       {"checkingChanged:idle", "stateChanged"}},
      {"newer, silent", true, true, "", newer, "", {"checkingChanged:idle", "stateChanged", "updateAvailable:silent"}},
      {"newer but ignored, silent", true, true, "", newer, "1.3.0", {"checkingChanged:idle", "stateChanged"}},
      {"newer but ignored, interactive", true, false, "", newer, "1.3.0",
       {"checkingChanged:idle", "stateChanged", "updateAvailable:manual"}},
      {"ignored under another channel", true, true, "", newer, "1.3.0",
       {"checkingChanged:idle", "stateChanged", "updateAvailable:silent"}, "macos_dmg"},
      {"version that cannot be compared, silent", true, true, "",
       Json::parse(R"({"dev": {"version": "1.3.0-beta", "url": "https://x"}})"), "",
       {"checkingChanged:idle", "stateChanged"}},
      // Mended: an interactive check always answers.
      {"version that cannot be compared, interactive", true, false, "",
       Json::parse(R"({"dev": {"version": "1.3.0-beta", "url": "https://x"}})"), "",
       {"checkingChanged:idle", "stateChanged", "updateCheckFailed:无法比较版本号: 1.3.0-beta:manual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the ignore list left by the previous row. Without this, dev 1.3.0 would still be
    // ignored when the row for another channel runs, and its updateAvailable would not come.
    fs::remove_all(dir_ / "runtime");
    // Written before the manager exists, so the entry is in place however early the manager reads
    // the file.
    if (!c.ignored.empty()) IgnoreList(dir_ / "runtime" / "update_config.json").ignore(c.ignored_channel, c.ignored);
    UpdateManager m(options());
    SignalLog log(m);
    finish(m, c.success, c.silent, c.error, c.manifest);
    EXPECT_EQ(log.names, c.want);
  }
}

// One manager is taken through a series of results, and each block builds on the state the one
// before it left. Reordering the blocks changes what they prove.
TEST_F(UpdateManagerTest, StoredResultDrivesPropertiesAndActions) {
  UpdateManager m(options());
  SignalLog log(m);
  EXPECT_FALSE(m.openUpdateUrl());  // nothing found yet
  EXPECT_FALSE(m.ignoreCurrentVersion());
  // A refused ignore must leave no trace on disk, not even the folder.
  EXPECT_FALSE(fs::exists(dir_ / "runtime"));
  EXPECT_EQ(m.currentVersion(), "1.2.0");
  EXPECT_EQ(m.currentChannel(), "dev");
  EXPECT_EQ(m.currentChannelText(), "开发环境");

  finish(m, true, true, "",
         Json::parse(R"({"dev": {"version": "1.4", "url": "https://example.org/dl", "description": "说明"}})"));
  EXPECT_EQ(m.latestVersion(), "1.4");
  EXPECT_EQ(m.latestDescription(), "说明");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(m.latest_update_info().dump(),
            R"({"channel":"dev","channelText":"开发环境","version":"1.4","description":"说明",)"
            R"("url":"https://example.org/dl","actionText":"前往下载","ignored":false})");
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(log.infos.size(), 1u);
  const QVariantMap sent = log.infos[0].toMap();
  EXPECT_EQ(sent.value("version").toString(), "1.4");

  EXPECT_TRUE(m.openUpdateUrl());
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org/dl"}));
  EXPECT_TRUE(m.ignoreCurrentVersion());
  // A separate IgnoreList reads the file back, which proves the version reached the disk and not
  // just the manager's memory.
  EXPECT_TRUE(IgnoreList(dir_ / "runtime" / "update_config.json").is_ignored("dev", "1.4"));
  EXPECT_TRUE(log_.contains("已忽略版本: channel=dev, version=1.4"));

  // A failed check keeps the stored result; the record already sent is a copy.
  finish(m, false, false, "x", Json::object());
  EXPECT_EQ(m.latestVersion(), "1.4");
  // This fetch succeeds but names no version. Unlike the failed check above, it replaces the
  // stored result, so afterwards there is nothing to open or ignore.
  finish(m, true, true, "", Json::parse(R"({"dev": {"version": "", "url": "https://x"}})"));
  EXPECT_EQ(m.latestVersion(), "");
  EXPECT_EQ(sent.value("version").toString(), "1.4");
  EXPECT_FALSE(m.openUpdateUrl());
  EXPECT_FALSE(m.ignoreCurrentVersion());

  // Only web addresses reach the system's handler.
  finish(m, true, true, "", Json::parse(R"({"dev": {"version": "1.5", "url": "file:///etc/passwd"}})"));
  EXPECT_FALSE(m.openUpdateUrl());
  // Still the one address opened earlier, so the refused one never reached the callback.
  EXPECT_EQ(opened_.size(), 1u);

  // A list that cannot be written: false, logged, nothing thrown.
  sonara::testing::write_file(dir_ / "blocker", "x");
  // "blocker" is a regular file, so no folder can be made beneath it. This fails even for root,
  // which permission bits would not stop.
  UpdateManagerOptions blocked = options();
  blocked.config_path = dir_ / "blocker" / "update_config.json";
  UpdateManager b(blocked);
  finish(b, true, true, "", Json::parse(R"({"dev": {"version": "1.5", "url": "https://x"}})"));
  EXPECT_FALSE(b.ignoreCurrentVersion());
  EXPECT_FALSE(log_.messages_at(LogLevel::kError).empty());
}

// The action text depends on the channel: dev gave "前往下载" above, while the store channel sends the
// user to the store.
TEST_F(UpdateManagerTest, StoreChannelUsesItsOwnActionText) {
  UpdateManagerOptions o = options();
  o.channel = "windows_msix";
  UpdateManager m(o);
  finish(m, true, true, "", Json::parse(R"({"windows_msix": {"version": "2", "url": "https://apps.example/p"}})"));
  EXPECT_EQ(m.latest_update_info()["actionText"], "前往商店");
  EXPECT_EQ(m.currentChannelText(), "Windows MSIX");
}

TEST_F(UpdateManagerTest, ACheckRunsOnItsOwnThreadAndAnswersThroughTheEventLoop) {
  // Both flags are declared before the server, so they outlive the handler that refers to them.
  std::atomic<bool> release{false};
  std::atomic<bool> replied{false};
  LoopServer server([&release, &replied](httplib::Server& s, LoopServer& self) {
    s.Get("/manifest.json", [&release, &replied, &self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      // The deadline bounds the handler: if an assertion ends the test before release is set, the
      // server is not held up for ever.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!release && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      replied = true;
      res.set_content(R"({"dev": {"version": "1.3", "url": "https://example.org/dl"}})", "application/json");
    });
  });
  UpdateManager m(options(server.url() + "/manifest.json"));
  SignalLog log(m);
  // Connected after the log, so once the spy has counted updateAvailable, the log already holds
  // that entry too.
  QSignalSpy available(&m, &UpdateManager::updateAvailable);

  m.checkForUpdates(false);  // returns at once while the server holds the reply
  EXPECT_FALSE(replied);
  EXPECT_TRUE(m.isChecking());
  EXPECT_EQ(log.names, (std::vector<std::string>{"checkingChanged:checking"}));

  m.checkForUpdates(true);  // refused while one runs
  EXPECT_EQ(log.names.size(), 1u);
  EXPECT_TRUE(log_.contains("版本检查已在进行中，忽略重复请求"));

  release = true;
  // wait() runs the event loop, which the result needs to get from the checker's thread to this
  // one.
  ASSERT_TRUE(available.wait(20000));
  EXPECT_FALSE(m.isChecking());
  // The answer is manual, as the first call asked. The refused silent call did not change the mode
  // of the running check.
  EXPECT_EQ(log.names, (std::vector<std::string>{"checkingChanged:checking", "checkingChanged:idle", "stateChanged",
                                                 "updateAvailable:manual"}));
  EXPECT_EQ(available.at(0).at(1).toBool(), true);
  // A single request proves that the refused call never went to the network.
  EXPECT_EQ(server.hits(), 1u);
}

TEST_F(UpdateManagerTest, ASilentCheckThatFailsSaysNothing) {
  LoopServer server([](httplib::Server& s, LoopServer&) {
    s.Get("/manifest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  UpdateManager m(options(server.url() + "/manifest.json"));
  SignalLog log(m);
  // Two changes are awaited: the start of the check and its end. The start is emitted inside
  // checkForUpdates, so the spy must exist before that call.
  QSignalSpy checking(&m, &UpdateManager::checkingChanged);
  m.checkForUpdates();  // silent by default
  while (checking.count() < 2) ASSERT_TRUE(checking.wait(20000));
  EXPECT_EQ(log.names, (std::vector<std::string>{"checkingChanged:checking", "checkingChanged:idle"}));
  // Silent concerns the signals alone; the reason for the failure is still logged.
  EXPECT_TRUE(log_.contains("检查更新失败: 网络请求失败: Internal Server Error"));
}

TEST_F(UpdateManagerTest, AManagerGoneBeforeItsCheckEndsDropsTheResult) {
  LoopServer server([](httplib::Server& s, LoopServer& self) {
    s.Get("/manifest.json", [&self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      // The delay holds the reply back so that the manager can be destroyed while its check is
      // still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      res.set_content("{}", "application/json");
    });
  });
  {
    // The inner scope destroys the manager right after the check has started.
    UpdateManager m(options(server.url() + "/manifest.json"));
    m.checkForUpdates(false);
  }
  // The check was cancelled and its thread joined; nothing reaches the event loop.
  EXPECT_EQ(update_checker_threads(), 0);
  // Gives a queued result, had one been left behind, the chance to be delivered and cause trouble
  // here.
  QCoreApplication::processEvents();
  // Zero is allowed too, as the check may be cancelled before its request reaches the server.
  EXPECT_LE(server.hits(), 1u);
}

TEST_F(UpdateManagerTest, AManagerGoingAwayCancelsItsCheckAndWaitsForTheThread) {
  std::atomic<bool> hang_over{false};
  LoopServer server([&hang_over](httplib::Server& s, LoopServer& self) {
    s.Get("/manifest.json", [&self, &hang_over](const httplib::Request& req, httplib::Response&) {
      self.record(req);
      self.hang(std::chrono::seconds(60));
      hang_over = true;
    });
  });
  auto o = options(server.url() + "/manifest.json");
  o.check.stall_timeout_ms = 120000;  // only the cancellation ends this check
  // Held by pointer so that the test picks the moment of destruction.
  auto m = std::make_unique<UpdateManager>(o);
  m->checkForUpdates(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the handler has recorded the request, so the manager goes away with a transfer
  // truly under way.
  while (server.hits() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.hits(), 1u);
  // Also shows that the thread is found by its name; without this, the zero expected after the
  // reset could pass for the wrong reason.
  EXPECT_EQ(update_checker_threads(), 1);
  m.reset();
  EXPECT_FALSE(hang_over);  // the cancellation ended the check, not the server
  // Joined, not left running: nothing of it can log after the process's loggers are gone.
  EXPECT_EQ(update_checker_threads(), 0);
  EXPECT_FALSE(log_.contains("版本检查线程仍在运行，已放弃等待"));
  EXPECT_FALSE(log_.contains("检查更新失败"));  // a cancelled check is no failure to report
}

}  // namespace
}  // namespace sonara::gui
