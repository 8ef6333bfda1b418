// The main window with fake parts: what it makes, in which order, what QML
// sees, the preload and the delayed update check.
#include "sonara_gui/app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "sonara_engine/core.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/utils/log.h"
#include "sonara_gui/backend.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/host/viewhost.h"  // PrintTo for points
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/stallwatch.h"
#include "support/testhub.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;
using sonara::gui::SonaraApp;
using sonara::gui::SonaraAppSeams;

// Everything the fakes see, in order, from any thread.
struct CallLog {
  // One lock covers both vectors, and add() appends to both under it, so an index found in calls
  // is valid in on_gui.
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::vector<bool> on_gui;        // guarded by mu: the call ran on the GUI thread

  // Whether the call is on the GUI thread is judged here, in the calling thread, by comparing it
  // with the thread of the application object; it could not be told later from the text.
  void add(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    on_gui.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  }
  // Returns a copy, so callers can search it without the lock while the preload thread goes on
  // recording.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool has(const std::string& call) {
    // Goes through all(), which takes the lock itself. Holding mu here as well would deadlock, as
    // std::mutex is not recursive.
    const auto c = all();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
  // Judges the first matching call and gives false when there was none, so a false result alone
  // does not show that the call ran on another thread.
  bool ran_on_gui(const std::string& call) {
    std::lock_guard lock(mu);
    const auto it = std::find(calls.begin(), calls.end(), call);
    return it != calls.end() && on_gui[static_cast<size_t>(it - calls.begin())];
  }
  // The entries that start with `prefix`, in order.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : all())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

// One fake for every part: the members the window calls on any of them, each
// recorded as "<name>.<member>", and the backend's task signals.
class FakePart : public QObject, public sonara::gui::IndexPreparer {
  Q_OBJECT

 public:
  // The object name doubles as the part's identity: the test QML reads it to show which object it
  // was given, object_text prints it when one part is passed to another, and the fixture finds
  // fakes by it.
  FakePart(const std::string& name, std::shared_ptr<CallLog> log) : name_(name), log_(std::move(log)) {
    setObjectName(QString::fromStdString(name));
    log_->add("make " + name);
  }
  // Destruction is recorded like a call, so the tests can check both the order of teardown and
  // which parts were left alive.
  ~FakePart() override { log_->add("~" + name_); }

  // Holds the bare member name, without arguments, to match what note() compares. It is set by the
  // factory before the window gets the part.
  std::string throw_on;               // a member that throws when called
  // A shared_future can be copied to several fakes and released by one promise. The default one is
  // invalid, which means getMicrophones does not wait.
  std::shared_future<void> hold_mics;  // getMicrophones waits for it when valid

  // The task list's index build: called on its C++ face, never by name.
  void prepareIndex() override { note("prepareIndex"); }

 public Q_SLOTS:
  // The members below are slots, so the meta-object system can reach them by name on a plain
  // QObject. Their names and parameter types are part of what the window depends on.
  void setParentWindow(QObject* window) { note("setParentWindow(" + object_text(window) + ")"); }
  void setThemeManager(QObject* themes) { note("setThemeManager(" + object_text(themes) + ")"); }
  QVariantList getMicrophones() {
    if (hold_mics.valid()) {
      // Recorded before the wait, so a test can tell that the preload is now blocked inside this
      // call. The plain entry follows after the release.
      log_->add(name_ + ".getMicrophones waiting");
      hold_mics.wait();
    }
    note("getMicrophones");
    return {};
  }
  // The comma operator records the call and then yields an empty list, keeping these one-line
  // fakes in a single return.
  QVariantList getLoopbackDevices() { return note("getLoopbackDevices"), QVariantList{}; }
  void refreshModelCatalog() { note("refreshModelCatalog"); }
  QVariantList getDownloadableModels(const QString& kind) {
    return note("getDownloadableModels(" + kind.toStdString() + ")"), QVariantList{};
  }
  void clearCache() { note("clearCache"); }
  void onTaskSessionCreated(const QVariantMap& task) { note("onTaskSessionCreated(" + id_of(task) + ")"); }
  // Takes the record as a QVariant: the window relays the backend's map to it.
  void onTaskSaved(const QVariant& task) { note("onTaskSaved(" + id_of(task.toMap()) + ")"); }
  void checkForUpdates(bool silent) { note(std::string("checkForUpdates(") + (silent ? "true" : "false") + ")"); }

 Q_SIGNALS:
  // The window connects to these on its backend. A test emits them itself, from whichever thread
  // it wants the event to come from.
  void taskFinished();
  void taskSessionCreated(const QVariantMap& task);
  void taskSaved(const QVariantMap& task);

 private:
  // Cuts the arguments off before comparing, so "getDownloadableModels(asr)" is matched as
  // "getDownloadableModels". The throw comes before the record, hence a failing member leaves no
  // entry and the log lists just the calls that completed.
  void note(const std::string& member) {
    const std::string bare = member.substr(0, member.find('('));
    if (bare == throw_on) throw sonara::RuntimeError(name_ + " 出错了");
    log_->add(name_ + "." + member);
  }
  static std::string object_text(QObject* o) {
    if (o == nullptr) return "null";
    // An object without a name is shown by its class, which is how the window itself appears as
    // "sonara::gui::SonaraApp" in the expected calls.
    return o->objectName().isEmpty() ? o->metaObject()->className() : o->objectName().toStdString();
  }
  static std::string id_of(const QVariantMap& task) { return task.value("id").toString().toStdString(); }

  std::string name_;
  // Shared, because a part may outlive the fixture's hold on this log: tests that run several
  // cases replace log_, and a preload left running still records here.
  std::shared_ptr<CallLog> log_;
};

// A part that lacks the members the window calls on the backend.
class Mute : public QObject {
  Q_OBJECT
};

// Reads every context property on its first evaluation.
constexpr const char* kWindowQml = R"(import QtQuick
import QtQuick.Window
Window {
    property var seen: [Backend, TemplateManager, TranslatorManager, ModelManager, TaskListManager,
                        UpdateManager, SubtitleThemeManager].map(o => o ? o.objectName : "")
}
)";

// Builds a window from fakes and watches them from outside. The window owns the parts; fakes_
// keeps plain pointers in order of creation, which are valid as long as the window that took the
// parts.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window icon belongs to the whole process, so one set by an earlier test would otherwise
    // still be there.
    QGuiApplication::setWindowIcon(QIcon());
    write(home_ / "window.qml", kWindowQml);
    write(home_ / "plain.qml", "import QtQml\nQtObject {}\n");
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the QML engine opens it.
    std::ofstream(path) << text;
  }

  // Seams with a fake for each part, recording into log_. The QML file is
  // one of the test's own; the app icon exists.
  SonaraAppSeams seams(const std::string& qml = "window.qml") {
    SonaraAppSeams s;
    // Makes one factory per part. throw_on_, hold_mics_ and log_ are read when the window calls
    // the factory, not when seams() returns, so a test may set them up to the moment it constructs
    // the window.
    const auto fake = [this](const char* name) {
      return [this, name]() -> std::unique_ptr<QObject> {
        auto part = std::make_unique<FakePart>(name, log_);
        // The pointer is noted before ownership passes to the window; fake() relies on it.
        fakes_.push_back(part.get());
        if (!throw_on_.empty()) part->throw_on = throw_on_;
        if (hold_mics_.valid()) part->hold_mics = hold_mics_;
        return part;
      };
    };
    s.make_backend = fake("Backend");
    s.make_template_manager = fake("TemplateManager");
    s.make_translator_manager = fake("TranslatorManager");
    s.make_model_manager = fake("ModelManager");
    s.make_task_list_manager = fake("TaskListManager");
    s.make_update_manager = fake("UpdateManager");
    s.make_subtitle_theme_manager = fake("SubtitleThemeManager");
    s.platform = sonara::Platform::kLinux;
    s.version = "9.9.9";
    // Short enough to wait for in a test. Tests in which the check would only disturb reset the
    // value, and then no check is scheduled.
    s.update_check_delay = 20ms;
    s.set_packaged_mode = [this](bool packaged) { log_->add(packaged ? "packaged(true)" : "packaged(false)"); };
    // The path is fixed here and returned for whatever name is asked, while the requested name
    // goes to the log. So the test sees that main.qml was wanted although its own small file is
    // loaded.
    const auto file = (home_ / qml).string();
    s.get_qml_path = [this, file](const QString& name) {
      log_->add("qml(" + name.toStdString() + ")");
      return QString::fromStdString(file);
    };
    // Both arguments are recorded, since the icon must be asked for with the flag for QML use off.
    s.get_resource_path = [this](const QString& name, bool for_qml) {
      log_->add("resource(" + name.toStdString() + (for_qml ? ",true)" : ",false)"));
      return QString::fromStdString(icon_.string());
    };
    return s;
  }

  // Returns the first match in order of creation. Tests that build several windows clear fakes_ in
  // between, so that the name finds the part of the current one.
  FakePart* fake(const std::string& name) {
    for (FakePart* f : fakes_)
      if (f->objectName().toStdString() == name) return f;
    return nullptr;
  }

  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::vector<FakePart*> fakes_;
  std::string throw_on_;
  std::shared_future<void> hold_mics_;
  sonara::testing::TempDir home_;
  std::filesystem::path icon_ = std::filesystem::path(SONARA_GUI_HOST_DIR) / "assets/icons/app.png";
};

// The order is that of the preload's steps, and tests use positions in this list: a step at index
// 2 has two completed calls before it.
const std::vector<std::string> kPreloadCalls = {
    "Backend.getMicrophones", "Backend.getLoopbackDevices", "ModelManager.refreshModelCatalog",
    "ModelManager.getDownloadableModels(asr)", "TaskListManager.prepareIndex"};

// Follows one window through its whole life: construction, what the QML sees, the preload, the
// delayed check and the teardown.
TEST_F(AppTest, BuildsItsPartsInOrderOffersThemToQmlThenPreloadsAndChecksForUpdates) {
  // Installed before the window exists, because the preload may finish and log its message at any
  // time after construction.
  sonara::LogCapture gui_log(sonara::gui::logger());
  {
    // The block ends the window's life inside the test, so that the order of destruction can be
    // read from the log afterwards.
    auto app = std::make_unique<SonaraApp>(true, seams());
    const std::vector<std::string> construction = {
        "packaged(true)",
        "make Backend",
        "Backend.setParentWindow(sonara::gui::SonaraApp)",
        "make TemplateManager",
        "make TranslatorManager",
        "make ModelManager",
        "make TaskListManager",
        "make UpdateManager",
        "make SubtitleThemeManager",
        "Backend.setThemeManager(SubtitleThemeManager)",
        "qml(qml/main.qml)"};
    // A snapshot, since the preload thread may already be adding entries. For the same reason just
    // the leading entries are compared with the expected construction.
    const auto calls = log_->all();
    ASSERT_GE(calls.size(), construction.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + construction.size()), construction);
    EXPECT_FALSE(log_->has("resource(assets/icons/app.png,false)")) << "no icon step off macOS";

    // The QML saw all seven objects on its first evaluation.
    QQuickWindow* window = app->root_window();
    ASSERT_NE(window, nullptr);
    // The names come from the objects themselves. An empty one would mean that its context
    // property was not yet set when the binding was first evaluated.
    const QStringList seen = window->property("seen").toStringList();
    QStringList names;
    for (const char* n : SonaraApp::context_property_names()) names << n;
    EXPECT_EQ(seen, names);
    EXPECT_EQ(window->title(), QString("声桥 - 9.9.9"));
    EXPECT_EQ(app->backend(), fake("Backend"));
    EXPECT_EQ(app->captionstyles(), fake("SubtitleThemeManager"));

    // Waiting first makes the log complete as far as the preload goes, so the filtered comparison
    // below cannot see half of it.
    ASSERT_TRUE(app->wait_for_preload(30s));
    std::vector<std::string> preload;
    // Other calls can lie between the preload's, such as the update check, so the log is filtered
    // to the known names and then compared, which still checks their order.
    for (const auto& c : log_->all())
      if (std::find(kPreloadCalls.begin(), kPreloadCalls.end(), c) != kPreloadCalls.end()) preload.push_back(c);
    EXPECT_EQ(preload, kPreloadCalls);
    EXPECT_FALSE(log_->ran_on_gui("Backend.getMicrophones")) << "the preload runs on its own thread";
    EXPECT_EQ(gui_log.messages_at(sonara::LogLevel::kInfo), std::vector<std::string>{"缓存数据预加载完成"});

    // qWaitFor runs the event loop while it waits. The delayed check is delivered by that loop, so
    // a plain sleep would never see it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_->has("UpdateManager.checkForUpdates(true)"); }, 10000));
    EXPECT_TRUE(log_->ran_on_gui("UpdateManager.checkForUpdates(true)"));
    EXPECT_EQ(log_->starting("UpdateManager.checkForUpdates").size(), 1u);
    // Drops everything recorded so far; what follows is the record of the teardown.
    log_->calls.clear();
  }
  // The backend goes first, while the task list still takes its last events.
  EXPECT_EQ(log_->starting("~"),
            (std::vector<std::string>{"~Backend", "~SubtitleThemeManager", "~UpdateManager", "~TaskListManager",
                                      "~ModelManager", "~TranslatorManager", "~TemplateManager"}));
  // The default is checked on a fresh set of seams because the window above ran with the shortened
  // delay.
  EXPECT_EQ(SonaraAppSeams{}.update_check_delay, std::chrono::milliseconds(1500));
  // Loading the window's module set the engine's logging up at debug level.
  EXPECT_EQ(sonara::logger().effective_level(), sonara::LogLevel::kDebug);
}

TEST_F(AppTest, TaskEventsFromAWorkerThreadReachTheTaskListOnTheGuiThread) {
  SonaraAppSeams s = seams();
  // Without a delay there is no update check, which leaves the log to the preload and the task
  // events.
  s.update_check_delay.reset();
  SonaraApp app(false, std::move(s));
  FakePart* backend = fake("Backend");
  // The signals are emitted from a thread that is not the GUI thread, as a recording worker would
  // do. The receiving slots must still run on the GUI thread.
  std::thread worker([backend] {
    Q_EMIT backend->taskSessionCreated(QVariantMap{{"id", "t1"}});
    Q_EMIT backend->taskSaved(QVariantMap{{"id", "t1"}});
    Q_EMIT backend->taskFinished();
  });
  // After the join the signals have been emitted but need not have been handled: events queued for
  // the GUI thread wait until its loop runs, which happens in the wait below.
  worker.join();
  // taskFinished was emitted last and leads to clearCache, so once that is logged the two earlier
  // events have been delivered as well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_->has("TaskListManager.clearCache"); }, 10000));
  EXPECT_EQ(log_->starting("TaskListManager.on"),
            (std::vector<std::string>{"TaskListManager.onTaskSessionCreated(t1)", "TaskListManager.onTaskSaved(t1)"}));
  for (const char* call : {"TaskListManager.onTaskSessionCreated(t1)", "TaskListManager.onTaskSaved(t1)",
                           "TaskListManager.clearCache"}) {
    SCOPED_TRACE(call);
    EXPECT_TRUE(log_->ran_on_gui(call));
  }
  EXPECT_TRUE(app.wait_for_preload(30s));
}

// The steps run in sequence and the first exception ends the sequence. With refreshModelCatalog
// failing, the two device lists are done, while the downloadable models and the index are never
// asked for.
TEST_F(AppTest, AFailingPreloadStepLogsOneErrorAndSkipsTheStepsAfterIt) {
  struct Case {
    const char* failing;
    size_t done_before;  // preload calls made before the failing one
  };
  for (const Case& c : {Case{"getMicrophones", 0}, Case{"refreshModelCatalog", 2}, Case{"prepareIndex", 4}}) {
    SCOPED_TRACE(c.failing);
    // A new log and an empty list of fakes keep the calls of one case from satisfying the next.
    // Parts of the previous window still hold the old log.
    log_ = std::make_shared<CallLog>();
    fakes_.clear();
    // Must be set before the window is built, because the factories copy it into the parts as they
    // make them.
    throw_on_ = c.failing;
    sonara::LogCapture gui_log(sonara::gui::logger());
    SonaraAppSeams s = seams();
    s.update_check_delay.reset();
    SonaraApp app(false, std::move(s));
    ASSERT_TRUE(app.wait_for_preload(30s));
    std::vector<std::string> made;
    // Goes through the expected list and keeps what was recorded, so the result shows which steps
    // completed.
    for (const auto& call : kPreloadCalls)
      if (log_->has(call)) made.push_back(call);
    EXPECT_EQ(made, std::vector<std::string>(kPreloadCalls.begin(), kPreloadCalls.begin() + c.done_before));
    const auto errors = gui_log.messages_at(sonara::LogLevel::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("缓存数据预加载失败: ", 0), 0u) << errors[0];
    // The text thrown by the fake has to be part of the logged line, so the cause of the failure
    // is not lost.
    EXPECT_NE(errors[0].find("出错了"), std::string::npos) << errors[0];
    EXPECT_FALSE(gui_log.contains("缓存数据预加载完成"));
  }
}

// The two files fail in different ways: plain.qml loads but its root is a QtObject, not a window,
// and missing.qml does not exist. Both must end with a null root window and a working application.
TEST_F(AppTest, WithoutARootWindowThereIsNoTitleButThePreloadAndTheCheckStillRun) {
  for (const char* qml : {"plain.qml", "missing.qml"}) {
    SCOPED_TRACE(qml);
    log_ = std::make_shared<CallLog>();
    fakes_.clear();
    SonaraApp app(false, seams(qml));
    EXPECT_EQ(app.root_window(), nullptr);
    ASSERT_TRUE(app.wait_for_preload(30s));
    EXPECT_TRUE(log_->has("TaskListManager.prepareIndex"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return log_->has("UpdateManager.checkForUpdates(true)"); }, 10000));
  }
}

TEST_F(AppTest, SetsTheIconOnlyOnMacosAndOnlyWhenTheAssetIsThere) {
  // `asked` tells whether the icon's path is looked up at all, `icon` whether one ends up set.
  // They differ in one case, macOS without the asset: the path is asked for and comes back empty.
  struct Case {
    const char* name;
    sonara::Platform platform;
    bool asset;
    bool asked;
    bool icon;
  };
  const Case cases[] = {{"linux", sonara::Platform::kLinux, true, false, false},
                        {"windows", sonara::Platform::kWindows, true, false, false},
                        {"macos", sonara::Platform::kMacos, true, true, true},
                        {"macos without the asset", sonara::Platform::kMacos, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so an icon set by one platform's case is not taken for the result of
    // the next.
    QGuiApplication::setWindowIcon(QIcon());
    log_ = std::make_shared<CallLog>();
    fakes_.clear();
    sonara::LogCapture gui_log(sonara::gui::logger(), sonara::LogLevel::kWarning);
    SonaraAppSeams s = seams();
    s.platform = c.platform;
    s.update_check_delay.reset();
    // An empty path stands for an absent asset. This lookup records another text than the usual
    // one, which is why the check below accepts either.
    if (!c.asset) s.get_resource_path = [this](const QString&, bool) { return log_->add("resource(asked)"), QString(); };
    SonaraApp app(false, std::move(s));
    EXPECT_EQ(log_->has("resource(assets/icons/app.png,false)") || log_->has("resource(asked)"), c.asked);
    EXPECT_EQ(!QGuiApplication::windowIcon().isNull(), c.icon);
    ASSERT_NE(app.root_window(), nullptr);
    // The window must agree with the application, with an icon in the one case and none in the
    // others.
    EXPECT_EQ(!app.root_window()->icon().isNull(), c.icon);
    EXPECT_TRUE(app.wait_for_preload(30s));
    // A missing asset passes quietly: nothing at warning level or above may be logged in any of
    // the cases.
    EXPECT_TRUE(gui_log.messages().empty());
  }
}

TEST_F(AppTest, AStepThatThrowsEndsTheConstructionBeforeTheInterfaceLoads) {
  SonaraAppSeams s = seams();
  // Mute is a valid QObject but has none of the expected slots, so the first call made on the
  // backend, setParentWindow, cannot be carried out.
  s.make_backend = [] { return std::make_unique<Mute>(); };
  EXPECT_THROW(SonaraApp(false, std::move(s)), sonara::Error);
  // The backend is made and called before the next part is created, so the exception leaves the
  // log without the other parts and without a request for the QML.
  EXPECT_FALSE(log_->has("make TemplateManager"));
  EXPECT_FALSE(log_->has("qml(qml/main.qml)"));
}

TEST_F(AppTest, APreloadStillRunningAtTheEndIsLeftWithTheObjectsItUses) {
  std::promise<void> release;
  // The factories copy this future into the fakes, so the preload stops in its first step until
  // the promise is fulfilled.
  hold_mics_ = release.get_future().share();
  SonaraAppSeams s = seams();
  s.update_check_delay.reset();
  // Bounds how long the window's destructor waits for the preload. Since the preload is blocked
  // here, the destructor has to give up after this time instead of hanging.
  s.preload_join_bound = 100ms;
  {
    SonaraApp app(false, std::move(s));
    // Makes sure the preload is inside the backend when the window is destroyed; otherwise it
    // might not have started and the case would not arise.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_->has("Backend.getMicrophones waiting"); }, 10000));
  }
  // The parts the preload calls were not freed under it; the others were.
  EXPECT_FALSE(log_->has("~Backend"));
  EXPECT_FALSE(log_->has("~ModelManager"));
  EXPECT_FALSE(log_->has("~TaskListManager"));
  EXPECT_TRUE(log_->has("~TemplateManager"));
  EXPECT_TRUE(log_->has("~SubtitleThemeManager"));
  // Released after the checks above, so the thread was still blocked when they ran. It resumes
  // inside a backend that must still exist, and records into the shared log.
  release.set_value();
  // The left preload ends at its next step without calling further.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_->has("Backend.getMicrophones"); }, 10000));
}

TEST_F(AppTest, TheInterfaceShowsEveryPostedNoticeInItsMessageBar) {
  // Declared before the window, which keeps a pointer to it, so it is destroyed after the window.
  sonara::gui::UserNotices notices;
  SonaraAppSeams s = seams();
  s.update_check_delay.reset();
  s.notices = &notices;
  // The qrc scheme reads the QML built into the program as a resource, replacing the small test
  // file.
  s.get_qml_path = [](const QString& name) { return "qrc:/" + name; };  // the real interface
  SonaraApp app(true, std::move(s));
  QQuickWindow* window = app.root_window();
  ASSERT_NE(window, nullptr);
  QObject* bar = window->findChild<QObject*>("noticeBar");
  QObject* text = window->findChild<QObject*>("noticeText");
  ASSERT_TRUE(bar && text);
  // A bar that was already showing would make the check after the post meaningless.
  EXPECT_FALSE(bar->property("visible").toBool());
  // The post and the bar are on the same thread, so the change is expected at once, with no event
  // loop in between.
  notices.post("删除模板失败: 磁盘已满");
  EXPECT_TRUE(bar->property("visible").toBool());
  EXPECT_EQ(text->property("text").toString(), QString("删除模板失败: 磁盘已满"));
  EXPECT_TRUE(app.wait_for_preload(30s));
}

// A notice posted while the interface was still being built reaches the bar.
TEST_F(AppTest, ANoticePostedBeforeTheInterfaceLoadedIsShown) {
  sonara::gui::UserNotices notices;
  // Posted before any window exists, so no connection can carry it; the interface has to read the
  // last notice when it loads.
  notices.post("字幕主题“手写”中有无效的值, 已按允许范围调整: 字号 999 超出范围 10–100");
  SonaraAppSeams s = seams();
  s.update_check_delay.reset();
  s.notices = &notices;
  s.get_qml_path = [](const QString& name) { return "qrc:/" + name; };
  SonaraApp app(true, std::move(s));
  QQuickWindow* window = app.root_window();
  ASSERT_NE(window, nullptr);
  QObject* bar = window->findChild<QObject*>("noticeBar");
  QObject* text = window->findChild<QObject*>("noticeText");
  ASSERT_TRUE(bar && text);
  EXPECT_TRUE(bar->property("visible").toBool());
  EXPECT_EQ(text->property("text").toString(), notices.lastNotice());
  EXPECT_TRUE(app.wait_for_preload(30s));
}

// Collects the QML engine's warnings about the views these tests drive while
// it lives (the live, history and models views have their own tests).
class QmlWarnings {
 public:
  // Qt has one message handler for the whole process, so the previous one is kept and put back in
  // the destructor. While this object lives, messages that are not collected are dropped, as
  // handle() does not pass them on.
  QmlWarnings() { previous_ = qInstallMessageHandler(&QmlWarnings::handle); }
  ~QmlWarnings() { qInstallMessageHandler(previous_); }
  // Static, because it reads the static list that the handler fills. The list is emptied as it is
  // returned, so a warning is reported once.
  static std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  // Qt wants a plain function pointer here, which is why this and the data it writes are static.
  // Messages can come from any thread, hence the lock.
  static void handle(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    // The file name in the text covers warnings raised at a QML location, and the category covers
    // those from Qt's QML modules that name no file. The category may be null and is tested first.
    const bool from_qml = msg.contains(".qml") || (ctx.category && QByteArray(ctx.category).startsWith("qml"));
    const bool elsewhere =
        msg.contains("LiveView.qml") || msg.contains("HistoryView.qml") || msg.contains("ModelsView.qml");
    if (type >= QtWarningMsg && from_qml && !elsewhere) {
      std::lock_guard lock(mu_);
      lines_.push_back(msg.toStdString());
    }
  }
  static inline std::mutex mu_;
  static inline std::vector<std::string> lines_;
  QtMessageHandler previous_ = nullptr;
};

// The real interface over the real template, translator, update and theme
// managers on a settings file of the test's own.
class ViewsTest : public AppTest {
 protected:
  // The seams start as fakes and are then replaced one by one by real managers. The backend and
  // the task list stay fakes unless a derived fixture sets their factories before calling this.
  void SetUp() override {
    AppTest::SetUp();
    sonara::testing::clear_proxy_env();
    // The settings are loaded before the window is made, since the template and theme managers are
    // built over this object.
    settings_.load_config();
    SonaraAppSeams s = seams();
    s.update_check_delay.reset();
    s.notices = &notices_;
    s.get_qml_path = [](const QString& name) { return "qrc:/" + name; };
    // A derived fixture's real backend changes where notices go: the pointer to the test's own
    // object is cleared, so notices() then lists nothing that the backend posts.
    if (make_backend_) {
      s.make_backend = make_backend_;
      s.notices = nullptr;  // the backend posts to the application's notices
    }
    s.make_template_manager = [this] { return std::make_unique<sonara::gui::TemplateManager>(settings_); };
    s.make_translator_manager = [this] {
      sonara::gui::TranslatorManagerOptions o;
      o.secrets = &secrets_;
      return std::make_unique<sonara::gui::TranslatorManager>(std::move(o));
    };
    s.make_update_manager = [this] {
      sonara::gui::UpdateManagerOptions o;
      o.channel = "dev";
      // Kept in the temporary home, so the test neither reads nor writes the user's own update
      // settings.
      o.config_path = home_ / "update_config.json";
      return std::make_unique<sonara::gui::UpdateManager>(std::move(o));
    };
    s.make_subtitle_theme_manager = [this] {
      return std::make_unique<sonara::gui::SubtitleThemeManager>(settings_);
    };
    // The manager works on the fixture's models_, so a test can install a model through models_
    // directly and then look at how the view learns of it.
    s.make_model_manager = [this] {
      return std::make_unique<sonara::gui::ModelManager>(
          sonara::gui::ModelManagerOptions{&models_, &notices_, std::chrono::seconds(5)});
    };
    if (make_task_list_) s.make_task_list_manager = make_task_list_;
    app_ = std::make_unique<SonaraApp>(true, std::move(s));
    // A fatal failure in SetUp skips the test body, so the tests may use the root window without
    // checking it again.
    ASSERT_NE(app_->root_window(), nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no window. Waiting for the
    // preload first means the destructor finds it finished and has no reason to leave parts
    // behind.
    if (app_) {
      EXPECT_TRUE(app_->wait_for_preload(30s));
    }
    app_.reset();
  }

  // A missing name is reported here, with the name, and null is returned. The helpers below test
  // for null, so a renamed item gives a readable failure rather than a crash.
  QObject* item(const char* name) {
    QObject* found = app_->root_window()->findChild<QObject*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void set(const char* name, const char* property, const QVariant& value) {
    if (QObject* o = item(name)) o->setProperty(property, value);
  }
  void click(const char* name) {
    // Emits the button's signal directly. It works for a button in a view that is not shown and
    // does not ask whether the button is enabled; tests that care about either use real mouse
    // events.
    if (QObject* o = item(name)) QMetaObject::invokeMethod(o, "clicked");
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // Gives all notices since the fixture was made, in order, so later expectations in a test
    // contain the earlier ones too.
    for (const auto& args : posted_) out.push_back(args.at(0).toString().toStdString());
    return out;
  }
  // What a combo box offers: the `key` field of each entry of its list.
  QStringList values_of(const char* box, const char* key = "value") {
    QStringList out;
    QObject* b = item(box);
    if (b == nullptr) return out;
    QVariant m = b->property("model");
    // A list built in JavaScript reaches C++ wrapped in a QJSValue, and toList() on the wrapper
    // would give nothing. It is unwrapped into ordinary variants first.
    if (m.canConvert<QJSValue>()) m = m.value<QJSValue>().toVariant();
    for (const QVariant& e : m.toList()) out << e.toMap().value(key).toString();
    return out;
  }
  // The `key` field of the entry a combo box shows.
  QString chosen(const char* box, const char* key = "value") {
    QObject* b = item(box);
    // QStringList::value returns an empty string for an index outside the list, so a box with
    // nothing selected, at index -1, gives "".
    return b ? values_of(box, key).value(b->property("currentIndex").toInt()) : QString();
  }
  // Picks the entry whose `key` field is `value`, as a click on it does.
  void choose(const char* box, const QString& value, const char* key = "value") {
    // indexOf gives -1 for an entry that is not offered, and the assertion names the box and the
    // value. It ends this helper but not the calling test.
    const int i = static_cast<int>(values_of(box, key).indexOf(value));
    ASSERT_GE(i, 0) << box << " offers no " << value.toStdString();
    QObject* b = item(box);
    b->setProperty("currentIndex", i);
    // Setting currentIndex from code does not emit activated, which a combo box sends for a user's
    // choice. Without this call the view's handler would not run.
    ASSERT_TRUE(QMetaObject::invokeMethod(b, "activated", Q_ARG(int, i)));
  }

  // Empty factories are tested for in SetUp. The order of the members below matters: they are
  // built from top to bottom and destroyed in reverse, so what others refer to comes first.
  SonaraAppSeams::Factory make_backend_;  // empty: the fake, with the notices above
  SonaraAppSeams::Factory make_task_list_;  // empty: the fake
  // Before app_, so warnings from loading the interface are caught, and so are those from its
  // destruction.
  QmlWarnings warnings_;
  sonara::gui::TomlConfigManager settings_{home_.path().string()};
  sonara::gui::MemoryCredentialStore store_;
  // Refers to both the credential store and the settings, and must follow them. Keys that the
  // tests type stay in memory.
  sonara::gui::SecretSettings secrets_{store_, settings_};
  sonara::gui::UserNotices notices_;
  // Points the models root into the temporary home before models_ is built, so installed models of
  // the real user have no influence.
  sonara::testing::ScopedEnv models_root_{"VOXMILL_MODELS_ROOT", (home_ / "voxmill").string()};
  // The lambda is called on the spot to fill in the seams, since the member has to be initialised
  // with them. The catalog is the tests' own and the data lies in the temporary home.
  sonara::weightkit::ModelManagement models_{[this] {
    sonara::weightkit::ModelManagementSeams m;
    m.catalog_source = SONARA_TEST_MODEL_CATALOG;
    m.data_dir = home_ / "data";
    return m;
  }()};
  QSignalSpy posted_{&notices_, &sonara::gui::UserNotices::noticePosted};
  // Last, so that it is destroyed before the settings, notices and models it works with, even if
  // TearDown did not get to it.
  std::unique_ptr<SonaraApp> app_;
};

// A failed start is said once: beside the live view's controls while that view
// is shown, in the message bar when another view is.
class LiveFailureTest : public ViewsTest {
 protected:
  void SetUp() override {
    // Set before ViewsTest::SetUp, which reads it while building the window.
    make_backend_ = [this] {
      sonara::gui::BackendSeams b;
      b.make_engine = [this] {
        sonara::EngineSeams e;
        // Empty device lists keep the real audio system out of the tests, so they give the same
        // result on a machine without a microphone.
        e.list_devices = [] { return std::vector<sonara::AudioDeviceInfo>{}; };
        e.list_loopback_devices = [] { return std::vector<sonara::AudioDeviceInfo>{}; };
        return std::make_unique<sonara::SonaraEngine>(home_ / "tasks", e);
      };
      // An empty object is the answer for an unknown template. Any template id therefore makes a
      // start fail, with a message containing that id, before audio is needed.
      b.template_entry = [](const std::string&) { return sonara::Json::object(); };
      b.subtitle_window = false;
      return std::make_unique<sonara::gui::Backend>(b);
    };
    ViewsTest::SetUp();
  }
};

// Runs the same failure twice, once with the live view shown and once with another, and checks
// which of the two places speaks.
TEST_F(LiveFailureTest, AFailedStartIsSaidOnceWhereTheUserIs) {
  auto* backend = qobject_cast<sonara::gui::Backend*>(app_->backend());
  ASSERT_NE(backend, nullptr);
  QObject* tabs = item("viewTabs");
  QObject* bar = item("noticeBar");
  QObject* error = item("liveError");
  ASSERT_TRUE(tabs && bar && error);
  // The first half depends on the live view being the one shown at start-up.
  ASSERT_EQ(tabs->property("currentName").toString(), "live");
  // startTask returns true although the task cannot run: the request is accepted, and the failure
  // arrives later through lastError.
  ASSERT_TRUE(backend->startTask({{"template_id", "gone"}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->lastError().isEmpty(); }, 30000));
  EXPECT_EQ(error->property("text").toString(), "模板不存在: gone");
  EXPECT_FALSE(bar->property("visible").toBool());  // the live view already says it

  tabs->setProperty("currentIndex", 1);
  // A different id gives a different message. The wait below can then tell the new failure from
  // the one still held in lastError.
  ASSERT_TRUE(backend->startTask({{"template_id", "gone too"}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->lastError() == "模板不存在: gone too"; }, 30000));
  EXPECT_TRUE(bar->property("visible").toBool());
  EXPECT_EQ(item("noticeText")->property("text").toString(), "模板不存在: gone too");

  // The live view's way to the models view (offered for a missing model)
  // leads there, to that model.
  tabs->setProperty("currentIndex", 0);
  const QVariantMap whisper{{"model_id", "whisper-small"}, {"distribution", "pywhispercpp-ggml"}, {"kind", "asr"}};
  // Raises the view's own signal with the map it would send. The argument is wrapped twice because
  // the signal's parameter is itself a QVariant.
  ASSERT_TRUE(QMetaObject::invokeMethod(item("liveView"), "openModelsRequested", Q_ARG(QVariant, QVariant(whisper))));
  EXPECT_EQ(tabs->property("currentName").toString(), "models");
  // The key joins the model id and the distribution with a slash, which is how one row is told
  // from another distribution of the same model.
  EXPECT_EQ(item("modelsView")->property("focusKey").toString(), "whisper-small/pywhispercpp-ggml");
  // Any QML warning collected during the test becomes a failure of its own, with its text.
  for (const auto& w : warnings_.take()) ADD_FAILURE() << w;
}

// The live, templates, history and models views over the real backend and
// managers: what one view changes, the lists of the others show at once, and
// what the user chose in those lists stays chosen.
class CrossViewTest : public LiveFailureTest {
 protected:
  // Makes an LLM translator in the translators view, as a user does; its
  // entry in the translator lists ("llm:<id>"), or "" when none was saved.
  QString make_llm_translator(const sonara::gui::TranslatorManager& translators) {
    // Starts from an empty form, so the entry is a new one and does not overwrite a translator
    // chosen before.
    click("translatorNew");
    set("translatorName", "text", "本地模型");
    set("translatorBase", "text", "http://127.0.0.1:1/v1");
    click("translatorSave");
    const auto list = translators.custom_translator_list();
    // Correct as long as no other custom translator exists; the helper finds the new entry by
    // being the single one.
    EXPECT_EQ(list.size(), 1u);
    return list.size() == 1 ? "llm:" + QString::fromStdString(list[0]["id"]) : QString();
  }
};

TEST_F(CrossViewTest, ListsFollowChangesMadeInAnotherViewAndKeepTheirChoice) {
  auto* translators = qobject_cast<sonara::gui::TranslatorManager*>(app_->glossdesk());
  auto* templates = qobject_cast<sonara::gui::TemplateManager*>(app_->template_manager());
  ASSERT_TRUE(translators && templates);
  // Both boxes get a choice before their lists change. A list that is rebuilt tends to fall back
  // to its first entry, and this choice would reveal it.
  choose("templateTranslator", "google");
  choose("liveTranslator", "google");

  // A translator made in the translators view, after start-up.
  const QString llm = make_llm_translator(*translators);
  ASSERT_FALSE(llm.isEmpty());
  for (const char* box : {"templateTranslator", "liveTranslator"}) {
    SCOPED_TRACE(box);
    EXPECT_TRUE(values_of(box).contains(llm)) << values_of(box).join(", ").toStdString();
    EXPECT_EQ(chosen(box), "google");
  }

  // Templates saved in the templates view reach the live and history views;
  // a template chosen there stays chosen when another is saved.
  choose("templateTranslator", llm);
  // Saves two templates with the new translator selected, so that the one picked below is not the
  // first in the list and a lost selection would be seen.
  for (const char* name : {"会议", "讲座"}) {
    click("templateNew");
    set("templateName", "text", QString::fromUtf8(name));
    click("templateSave");
  }
  const sonara::Json saved = templates->template_list();
  ASSERT_EQ(saved.size(), 2u);
  // The list keeps the order of saving here, so index 1 is 讲座.
  const QString lecture = QString::fromStdString(saved[1]["id"]);
  choose("liveTemplate", lecture);
  // The entries of the history view's box carry the template's id under "id", whereas the live
  // view's box uses "value".
  choose("historyTemplate", lecture, "id");
  click("templateNew");
  set("templateName", "text", "周会");
  click("templateSave");
  ASSERT_EQ(templates->template_list().size(), 3u);
  EXPECT_EQ(values_of("liveTemplate").size(), 4);  // and "不使用模板"
  EXPECT_EQ(values_of("historyTemplate", "id").size(), 3);
  EXPECT_EQ(chosen("liveTemplate"), lecture);
  EXPECT_EQ(chosen("historyTemplate", "id"), lecture);

  // The translator deleted in its view leaves the other lists; choices of
  // other translators stay.
  ASSERT_TRUE(QMetaObject::invokeMethod(item("translatorsView"), "choose",
                                        Q_ARG(QVariant, item("translatorsView")->property("translators")
                                                            .toList().size() - 1)));
  click("translatorDelete");
  // Accepting the dialog stands for its confirming button; the click before it only asks the
  // question.
  ASSERT_TRUE(QMetaObject::invokeMethod(item("translatorDeleteDialog"), "accept"));
  EXPECT_TRUE(translators->custom_translator_list().empty());
  for (const char* box : {"templateTranslator", "liveTranslator"}) {
    SCOPED_TRACE(box);
    EXPECT_FALSE(values_of(box).contains(llm));
  }
  // Removing another entry shortens the list under the box, and the choice has to survive that.
  EXPECT_EQ(chosen("liveTranslator"), "google");
  for (const auto& w : warnings_.take()) ADD_FAILURE() << w;
}

// A template chosen in the live view greys out the fields it decides, and they
// show what it will run: its model, languages, translator, whether it
// translates, its source and whether it keeps the audio. Choosing no template
// brings the user's own choices back.
TEST_F(CrossViewTest, AChosenTemplateShowsWhatItWillRun) {
  auto* translators = qobject_cast<sonara::gui::TranslatorManager*>(app_->glossdesk());
  auto* templates = qobject_cast<sonara::gui::TemplateManager*>(app_->template_manager());
  ASSERT_TRUE(translators && templates);
  // The template needs a translator that is not the live view's own choice, so that showing the
  // template's is a visible change.
  const QString llm = make_llm_translator(*translators);
  ASSERT_FALSE(llm.isEmpty());

  // The values are picked to differ from the view's initial state where that can be seen, for
  // instance translation on while the user's own setting is off.
  sonara::gui::TaskTemplate meeting;
  meeting.name = "会议模板";
  meeting.audio_source = "loopback";
  meeting.model_id = "whisper-small";
  meeting.distribution = "pywhispercpp-ggml";
  meeting.engine = "pywhispercpp";
  meeting.enable_translation = true;
  meeting.translator_type = llm.toStdString();
  meeting.source_lang = "ja";
  meeting.target_lang = "en";
  meeting.keep_audio = false;
  // An empty id asks for a new template; the later call with the id changes the same one.
  ASSERT_TRUE(templates->save_template("", meeting));
  const QString id = QString::fromStdString(templates->template_list()[0]["id"]);

  // The texts the boxes give these entries in their own lists.
  const auto text_of = [&](const char* box, const std::function<bool(const QVariant&)>& is) {
    // Finds the text a box gives to one of its own entries. The expected texts are thus taken from
    // the interface and need not be repeated here.
    QVariant m = item(box)->property("model");
    if (m.canConvert<QJSValue>()) m = m.value<QJSValue>().toVariant();
    for (const QVariant& e : m.toList()) {
      const QVariantMap entry = e.toMap();
      if (is(entry.value("value"))) return entry.value("text").toString();
    }
    return QString();
  };
  const QString model_text = text_of("liveModel", [](const QVariant& v) {
    // In the model box the value of an entry is a map, and both fields are compared because one
    // model id can come in several distributions.
    return v.toMap().value("model_id") == "whisper-small" && v.toMap().value("distribution") == "pywhispercpp-ggml";
  });
  const QString llm_text = text_of("liveTranslator", [&](const QVariant& v) { return v.toString() == llm; });
  ASSERT_FALSE(model_text.isEmpty());
  ASSERT_EQ(llm_text, "[LLM] 本地模型");

  struct Shown {
    QString audio_source, model, source_lang, target_lang, translator;
    bool translate, keep_audio;
  };
  const auto shown = [&] {
    // displayText is what the user reads in a box, which need not be its selected entry: the
    // template's value can be shown while the user's own selection is kept beneath. The language
    // boxes are editable and show editText.
    return Shown{item("liveAudioSource")->property("displayText").toString(),
                 item("liveModel")->property("displayText").toString(),
                 item("liveSourceLang")->property("editText").toString(),
                 item("liveTargetLang")->property("editText").toString(),
                 item("liveTranslator")->property("displayText").toString(),
                 item("liveTranslate")->property("checked").toBool(),
                 item("liveKeepAudio")->property("checked").toBool()};
  };
  // Compares field by field with non-fatal checks, so one run reports every field that is wrong.
  // The trace set by the caller says which stage it was.
  const auto expect_shown = [&](const Shown& want) {
    const Shown got = shown();
    EXPECT_EQ(got.audio_source, want.audio_source);
    EXPECT_EQ(got.model, want.model);
    EXPECT_EQ(got.source_lang, want.source_lang);
    EXPECT_EQ(got.target_lang, want.target_lang);
    EXPECT_EQ(got.translator, want.translator);
    EXPECT_EQ(got.translate, want.translate);
    EXPECT_EQ(got.keep_audio, want.keep_audio);
  };
  // Remembered before a template is chosen; this is what must come back at the end.
  const Shown own = shown();
  ASSERT_EQ(own.model, "默认模型");
  // If translation were on already, the template's true would prove nothing.
  ASSERT_FALSE(own.translate);

  {
    SCOPED_TRACE("会议模板 chosen");
    choose("liveTemplate", id);
    // The fields must show the template's values and, below, be disabled, since changing them
    // would have no effect on what runs.
    expect_shown({"系统内录", model_text, "ja", "en", llm_text, true, false});
    for (const char* field : {"liveAudioSource", "liveModel", "liveSourceLang", "liveTargetLang", "liveTranslate",
                              "liveTranslator", "liveKeepAudio"}) {
      EXPECT_FALSE(item(field)->property("enabled").toBool()) << field;
    }
  }
  {
    SCOPED_TRACE("the template changed in the templates' store while chosen");
    meeting.target_lang = "ko";
    meeting.enable_translation = false;
    // Saved past the view, straight into the manager, without choosing the template again. The
    // shown fields have to follow the stored template and not a copy taken when it was chosen.
    ASSERT_TRUE(templates->save_template(id.toStdString(), meeting));
    ASSERT_EQ(chosen("liveTemplate"), id);
    expect_shown({"系统内录", model_text, "ja", "ko", llm_text, false, false});
  }
  {
    SCOPED_TRACE("no template");
    // The entry for no template has an empty value, so this picks it.
    choose("liveTemplate", "");
    expect_shown(own);
    EXPECT_TRUE(item("liveModel")->property("enabled").toBool());
    EXPECT_TRUE(item("liveTranslate")->property("enabled").toBool());
  }
  for (const auto& w : warnings_.take()) ADD_FAILURE() << w;
}

// A model a live start fetched by itself (the voice-activity model) shows as
// installed in the models view once the task has started or ended.
TEST_F(CrossViewTest, TheModelListsLearnOfAModelALiveStartInstalled) {
  // The preload refreshes the model catalog too. Were it still running, its refresh could update
  // the rows and hide whether the live start did.
  ASSERT_TRUE(app_->wait_for_preload(30s));
  QObject* models = item("modelsView");
  ASSERT_NE(models, nullptr);
  choose("modelKindBox", "vad");
  // Reads the rows anew on each call, so the same lambda serves as a check and as the condition of
  // a wait.
  const auto vad_installed = [&] {
    QVariant rows = models->property("rows");
    if (rows.canConvert<QJSValue>()) rows = rows.value<QJSValue>().toVariant();
    for (const QVariant& r : rows.toList()) {
      const QVariantMap row = r.toMap();
      if (row["model_id"] == "silero-vad-v4" && row["distribution"] == "silero-onnx") return row["installed"].toBool();
    }
    ADD_FAILURE() << "no silero-vad-v4 row";
    return false;
  };
  ASSERT_FALSE(vad_installed());
  // Installed behind the models view, from the test hub, as a live start's
  // download is: by the engine, straight through the model management.
  sonara::testing::TestHub hub;
  // Sends downloads to the local hub for the rest of this test; the variable is restored when the
  // guard goes.
  sonara::testing::ScopedEnv domain{"MODELSCOPE_DOMAIN", hub.url()};
  hub.add_file("voxmill/silero-vad-v4-silero-onnx", "silero_vad.onnx", sonara::testing::read_file(SONARA_SILERO_MODEL));
  // Returns when the model is installed. No manager of the interface takes part, so none is told.
  models_.download_model("silero-vad-v4", {.distribution = "silero-onnx", .progress_callback = {}});
  // The view must still be out of date here, or the check at the end would pass without the live
  // start doing anything.
  EXPECT_FALSE(vad_installed());
  auto* backend = qobject_cast<sonara::gui::Backend*>(app_->backend());
  // The start fails on its unknown template, which is enough: the lists have to be refreshed when
  // a task ends, however it ends.
  ASSERT_TRUE(backend->startTask({{"template_id", "gone"}}));
  // Both conditions are needed, since the error text can be set before the backend has returned to
  // idle.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->lastError().isEmpty() && backend->state() == "idle"; }, 30000));
  EXPECT_TRUE(QTest::qWaitFor(vad_installed, 5000));
  for (const auto& w : warnings_.take()) ADD_FAILURE() << w;
}

// The message bar keeps its line while it shows nothing: the buttons of the
// views stay where they are when a notice comes, when a long one wraps, and
// when it goes.
TEST_F(ViewsTest, ANoticeMovesNoButtonOfTheViews) {
  QQuickWindow* window = app_->root_window();
  ASSERT_NE(window, nullptr);
  // A fixed size makes wrapping and positions independent of the window's initial size.
  window->resize(1366, 768);
  QObject* tabs = item("viewTabs");
  const std::vector<std::pair<const char*, std::vector<const char*>>> views = {
      {"themes", {"themeNewButton", "themeUseButton", "themeDeleteButton", "themeSaveButton"}},
      {"templates", {"templateNew", "templateSave"}},
      {"translators", {"translatorNew", "proxySave"}},
  };
  // Positions are taken in the window's coordinates, so a shift of any parent shows up too.
  // Positions within the parent would miss it.
  const auto where = [&](const char* name) {
    auto* control = qobject_cast<QQuickItem*>(item(name));
    return control ? control->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
  };
  // Twelve repetitions make the text too long for one line at the width set above.
  const QString long_notice = QString("删除模板失败: ") + QString("磁盘已满，请清理磁盘后重试。").repeated(12);
  for (const auto& [view, controls] : views) {
    SCOPED_TRACE(view);
    const QStringList names = tabs->property("names").toStringList();
    tabs->setProperty("currentIndex", names.indexOf(view));
    // Gives the layout time to settle in the view just shown. Positions read earlier could change
    // without any notice being the cause.
    QTest::qWait(50);
    std::vector<QPointF> before;
    for (const char* c : controls) before.push_back(where(c));
    // The long notice replaces the short one while the bar is open, so the growth of a visible bar
    // is covered as well as its first appearance.
    for (const QString& notice : {QString("删除模板失败: 磁盘已满"), long_notice}) {
      notices_.post(notice);
      QTest::qWait(50);
      ASSERT_TRUE(item("noticeBar")->property("visible").toBool());
      for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(controls[i]);
        EXPECT_EQ(where(controls[i]), before[i]) << notice.size() << " characters of notice";
      }
    }
    click("noticeClose");
    QTest::qWait(50);
    EXPECT_FALSE(item("noticeBar")->property("visible").toBool());
    for (size_t i = 0; i < controls.size(); ++i) EXPECT_EQ(where(controls[i]), before[i]) << controls[i];
  }
  // The long notice is shown whole: it grows upward over the content.
  notices_.post(long_notice);
  QTest::qWait(50);
  auto* bar = qobject_cast<QQuickItem*>(item("noticeBar"));
  auto* text = qobject_cast<QQuickItem*>(item("noticeText"));
  ASSERT_TRUE(bar && text);
  // More than one and a half line heights means at least two lines, so the text has wrapped and
  // was not cut to a single line.
  EXPECT_GT(text->height(), 1.5 * QFontMetricsF(text->property("font").value<QFont>()).height());
  EXPECT_GE(bar->height(), text->height());
  // The lower edge stays on the window's bottom within one pixel, so the extra height can only
  // have gone upward.
  EXPECT_NEAR(bar->mapToScene(QPointF(0, bar->height())).y(), window->height(), 1.0);
  EXPECT_EQ(QmlWarnings::take(), std::vector<std::string>{});
}

// Every question before a deletion, in the main window over real parts (a
// real task list too), driven with the mouse and the keyboard: whichever way
// one closes, the next one opens; a press beside it does not close it unseen.
class DialogsTest : public LiveFailureTest {
 protected:
  void SetUp() override {
    // The task list is made over the same tasks directory as the engine of LiveFailureTest, so
    // tasks written there appear in the history view. It must be set before the base SetUp runs.
    make_task_list_ = [this] {
      sonara::gui::TaskListSeams t;
      t.template_lookup = [](const std::string&) { return sonara::Json::object(); };
      // Opening a path does nothing here, so no test starts a file manager on the desktop.
      t.open_path = [](const std::string&) {};
      return std::make_unique<sonara::gui::TaskListManager>(home_ / "tasks", home_ / "tasks.db", t);
    };
    LiveFailureTest::SetUp();
  }

  QQuickWindow* window() { return app_->root_window(); }
  void show_tab(const char* name) {
    QObject* tabs = item("viewTabs");
    tabs->setProperty("currentIndex", tabs->property("names").toStringList().indexOf(name));
    QTest::qWait(50);
  }
  // The shown, enabled item named `name` (list delegates included).
  QQuickItem* shown(const QString& name) {
    // Walks the visual tree with an explicit stack. findChild follows QObject parents, and
    // delegates of a list need not be reachable that way. Several delegates can share a name; the
    // first one found that is visible and enabled is taken.
    std::vector<QQuickItem*> todo{window()->contentItem()};
    while (!todo.empty()) {
      QQuickItem* at = todo.back();
      todo.pop_back();
      if (at->objectName() == name && at->isVisible() && at->isEnabled()) return at;
      for (QQuickItem* child : at->childItems()) todo.push_back(child);
    }
    return nullptr;
  }
  static QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  // Sends real mouse events to the window, so whatever lies on top receives them. That is the
  // point in these tests: an open dialog must catch a press meant for the button beneath it.
  void press_at(QPoint p, bool twice = false) {
    if (twice) {
      QTest::mouseDClick(window(), Qt::LeftButton, {}, p);
    } else {
      QTest::mouseClick(window(), Qt::LeftButton, {}, p);
    }
    QTest::qWait(50);
  }
  // The dialog's standard button of `which` ("Ok", "Cancel").
  QQuickItem* dialog_button(QObject* dialog, const char* which) {
    // standardButton and its enum belong to QML, so the call is evaluated as an expression in the
    // dialog's own context, where the name Dialog is known. A button the dialog does not have
    // gives null.
    QQmlExpression e(qmlContext(dialog), dialog, QString("standardButton(Dialog.%1)").arg(which));
    return qobject_cast<QQuickItem*>(e.evaluate().value<QObject*>());
  }
  // Open, and seen: in the window, above the view that asked.
  bool open_and_seen(QObject* dialog) {
    // `opened` alone could be true for a dialog placed outside the window. The content's rectangle
    // must also lie wholly within it, which for a window of w by h means inside (0, 0, w, h).
    auto* box = dialog->property("contentItem").value<QQuickItem*>();
    if (!dialog->property("opened").toBool() || box == nullptr || !box->isVisible()) return false;
    const QRectF r(box->mapToScene(QPointF(0, 0)), box->size());
    return QRectF(0, 0, window()->width(), window()->height()).contains(r);
  }
};

TEST_F(DialogsTest, EveryWayOfClosingAQuestionLeavesTheNextOneAbleToOpen) {
  // Something to delete in each view.
  show_tab("templates");
  set("templateName", "text", "会议");
  click("templateSave");
  show_tab("translators");
  click("translatorNew");
  set("translatorName", "text", "本地模型");
  click("translatorSave");
  show_tab("themes");
  click("themeNewButton");
  set("themeName", "text", "第二主题");
  click("themeSaveButton");
  sonara::testing::TestHub hub;
  sonara::testing::ScopedEnv domain{"MODELSCOPE_DOMAIN", hub.url()};
  // The content is 4096 arbitrary bytes: the model is installed and removed in this test but never
  // loaded.
  hub.add_file("voxmill/whisper-small-pywhispercpp-ggml", "ggml-small.bin", std::string(4096, 'w'));
  models_.download_model("whisper-small", {.distribution = "pywhispercpp-ggml", .progress_callback = {}});
  // The model was installed without the view's knowledge, so the catalog is refreshed to make its
  // remove button appear.
  QMetaObject::invokeMethod(app_->model_manager(), "refreshModelCatalog");
  std::string task_id;
  {
    // A separate manager on the shared directory writes one finished task. Its block ends before
    // the history view is refreshed, so the view reads completed files.
    sonara::TaskManager root(home_ / "tasks");
    auto task = root.create_task(sonara::Json{{"audio_source", "microphone"}});
    task->add_result("first words", "transcription", "en", {});
    root.finish_current_task("completed");
    task_id = task->task_id;
  }
  show_tab("history");
  QMetaObject::invokeMethod(item("historyRefresh"), "clicked");
  QObject* history = item("historyView");
  // The delete button acts on the selected task, so the new one is selected by its id.
  QMetaObject::invokeMethod(history, "select", Q_ARG(QVariant, QString::fromStdString(task_id)));

  struct Question {
    const char* tab;
    const char* opener;
    const char* dialog;
    // Checked on the store or the disk where there is one, not on the dialog, because a dialog can
    // close without doing its work.
    std::function<bool()> done;  // what 确定 did
  };
  auto* templates = qobject_cast<sonara::gui::TemplateManager*>(app_->template_manager());
  auto* translators = qobject_cast<sonara::gui::TranslatorManager*>(app_->glossdesk());
  // One entry per view that deletes something. For the themes one must remain, as the view starts
  // with one and the test added a second.
  const std::vector<Question> questions = {
      {"templates", "templateDelete", "templateDeleteDialog", [&] { return templates->template_list().empty(); }},
      {"translators", "translatorDelete", "translatorDeleteDialog",
       [&] { return translators->custom_translator_list().empty(); }},
      {"themes", "themeDeleteButton", "themeDeleteDialog",
       [&] { return item("themesView")->property("themes").toList().size() == 1; }},
      {"models", "removeModelButton", "modelRemoveDialog",
       [&] { return !models_.is_model_downloaded("whisper-small", {.distribution = "pywhispercpp-ggml"}); }},
      {"history", "historyDeleteTask", "historyDeleteDialog",
       [&] { return !std::filesystem::exists(home_ / "tasks" / task_id); }},
  };
  for (const Question& q : questions) {
    SCOPED_TRACE(q.dialog);
    show_tab(q.tab);
    QObject* dialog = item(q.dialog);
    // Found once, before the first dialog opens; the same point is then pressed throughout, also
    // while a dialog covers the view.
    QQuickItem* opener = shown(q.opener);
    ASSERT_TRUE(dialog && opener) << q.opener << " is not there to click";
    const QPoint at = centre_of(opener);
    // Four pixels from the left edge at half height, away from a dialog that stands in the
    // window's middle.
    const QPoint beside(4, window()->height() / 2);

    press_at(at);
    ASSERT_TRUE(open_and_seen(dialog)) << "the first click on " << q.opener;
    // A second click on the button, a click beside: it stays open.
    press_at(at);
    EXPECT_TRUE(open_and_seen(dialog)) << "closed by a second click on " << q.opener;
    press_at(beside);
    EXPECT_TRUE(open_and_seen(dialog)) << "closed by a click beside it";
    // Escape closes it; the next opens.
    QTest::keyClick(window(), Qt::Key_Escape);
    QTest::qWait(50);
    EXPECT_FALSE(dialog->property("visible").toBool()) << "Escape left it open";
    // Checks more than the closing: a dialog whose open state got out of step with what is shown
    // would ignore this second request.
    press_at(at);
    EXPECT_TRUE(open_and_seen(dialog)) << "after Escape";
    // 取消 closes it; a double click opens the next and keeps it.
    QQuickItem* cancel = dialog_button(dialog, "Cancel");
    ASSERT_NE(cancel, nullptr);
    press_at(centre_of(cancel));
    EXPECT_FALSE(dialog->property("visible").toBool()) << "取消 left it open";
    // The first click of the pair opens the dialog and the second arrives when it is already open.
    // It must neither close it nor press something in it.
    press_at(at, true);
    EXPECT_TRUE(open_and_seen(dialog)) << "after 取消, by a double click";
    // Closed by the program, not by a button: the next still opens.
    QMetaObject::invokeMethod(dialog, "close");
    QTest::qWait(50);
    press_at(at);
    EXPECT_TRUE(open_and_seen(dialog)) << "after a close by the program";
    // 确定 does what it asked about.
    QQuickItem* ok = dialog_button(dialog, "Ok");
    ASSERT_NE(ok, nullptr);
    press_at(centre_of(ok));
    EXPECT_FALSE(dialog->property("visible").toBool());
    // A deletion may finish after the dialog has closed, so its effect is waited for with the
    // event loop running.
    EXPECT_TRUE(QTest::qWaitFor(q.done, 5000)) << "确定 did nothing";
  }
  for (const auto& w : warnings_.take()) ADD_FAILURE() << w;
}

// Covers the form's way into the store and back: the fields set here are read from the stored
// template, then from the form again after choosing it.
TEST_F(ViewsTest, TheTemplatesViewCreatesRefusesATakenNameAndDeletes) {
  auto* templates = qobject_cast<sonara::gui::TemplateManager*>(app_->template_manager());
  ASSERT_NE(templates, nullptr);
  set("templateName", "text", "会议");
  set("templateAudioSource", "currentIndex", 1);  // 系统内录
  set("templateTranslate", "checked", false);
  set("templateCutoff", "value", 12);
  click("templateSave");
  const sonara::Json list = templates->template_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "会议");
  EXPECT_EQ(list[0]["audio_source"], "loopback");
  EXPECT_EQ(list[0]["enable_translation"], false);
  EXPECT_EQ(list[0]["cutoff"], 12);
  // No device was picked, and -1 is what gets stored for that.
  EXPECT_EQ(list[0]["device_index"], -1);
  // After saving, the new template is the current one, so it can be deleted without being chosen
  // first.
  EXPECT_TRUE(item("templateDelete")->property("enabled").toBool());

  click("templateNew");
  set("templateName", "text", "会议");
  click("templateSave");
  // The refused save leaves the store as it was: one template, neither replaced nor doubled.
  EXPECT_EQ(templates->template_list().size(), 1u);
  EXPECT_EQ(notices(), std::vector<std::string>{"模板名称已存在: 会议"});

  // Choose the stored one and confirm its deletion.
  ASSERT_TRUE(QMetaObject::invokeMethod(item("templatesView"), "choose", Q_ARG(QVariant, 0)));
  // The form still held the refused entry; choosing index 0 loads the stored template into it.
  EXPECT_EQ(item("templateName")->property("text").toString(), QString("会议"));
  ASSERT_TRUE(QMetaObject::invokeMethod(item("templateDeleteDialog"), "accept"));
  EXPECT_EQ(templates->template_list().size(), 0u);
  EXPECT_EQ(QmlWarnings::take(), std::vector<std::string>{});
}

// The fields are checked where they end up, in the translator manager and the settings, and the
// messages where the user reads them.
TEST_F(ViewsTest, TheTranslatorsViewSavesACustomTranslatorTestsItAndSavesTheProxy) {
  auto* translators = qobject_cast<sonara::gui::TranslatorManager*>(app_->glossdesk());
  ASSERT_NE(translators, nullptr);
  click("translatorNew");
  set("translatorName", "text", "本地模型");
  set("translatorModel", "text", "m1");
  set("translatorBase", "text", "http://127.0.0.1:1/v1");  // nothing listens there
  set("translatorKey", "text", "sk-view-test");
  click("translatorSave");
  const sonara::Json customs = translators->custom_translator_list();
  ASSERT_EQ(customs.size(), 1u);
  EXPECT_EQ(customs[0]["name"], "本地模型");
  EXPECT_EQ(customs[0]["llm_base"], "http://127.0.0.1:1/v1");
  EXPECT_EQ(customs[0]["llm_key"], "sk-view-test");

  // The test translation runs off the GUI thread; its result reaches the form.
  sonara::gui::GuiStallWatch stalls;
  // Started just before the click and stopped when the result is in, so the measurement covers the
  // test translation and little else.
  stalls.start();
  click("translatorTest");
  QObject* result = item("translatorTestResult");
  // The view's `testing` flag is true while the translation runs, and waiting for it to drop keeps
  // the GUI loop running, which the result needs to arrive.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !item("translatorsView")->property("testing").toBool(); }, 60000));
  stalls.stop();
  const QString text = result->property("text").toString();
  EXPECT_FALSE(text.isEmpty());
  // Nothing answers at that address, so the test has to fail, and the form must say why in a text
  // that does not contain the key.
  EXPECT_FALSE(item("translatorsView")->property("testOk").toBool()) << text.toStdString();
  EXPECT_FALSE(text.contains("sk-view-test"));
  std::printf("longest GUI stall during a test translation: %.1f ms (%.1f ms without waits for a processor, "
              "%.1f ms of its own processor time)\n",
              stalls.max_stall_ms(), stalls.max_blocked_ms(), stalls.max_busy_ms());
  // The bound is on the GUI thread's own processor time, not on the whole stall, because a busy
  // machine can delay the thread without the program being at fault.
  EXPECT_LT(stalls.max_busy_ms(), 250.0);

  set("proxyEnabled", "checked", true);
  set("proxyHost", "text", "proxy.lan");
  set("proxyPort", "text", "3128");
  click("proxySave");
  // Read back through the helper that builds the URL, so enabling, host and port are checked
  // together.
  EXPECT_EQ(sonara::gui::get_proxy_url(settings_), std::optional<std::string>("http://proxy.lan:3128"));
  // Said on the proxy's own line, not in the test translation's result.
  EXPECT_EQ(item("proxyStatus")->property("text").toString(), QString("代理设置已保存"));
  EXPECT_NE(item("translatorTestResult")->property("text").toString(), QString("代理设置已保存"));
  // A port out of range is refused with a message, not turned into 65535.
  set("proxyPort", "text", "99999");
  click("proxySave");
  // The port is checked as typed and the notice repeats it, so the user can see which input was
  // refused.
  EXPECT_EQ(notices(), std::vector<std::string>{"代理端口无效: 99999（端口应在 1 到 65535 之间）"});
  // The refused save has changed nothing: the earlier, valid proxy is still the one in force.
  EXPECT_EQ(sonara::gui::get_proxy_url(settings_), std::optional<std::string>("http://proxy.lan:3128"));
  // The form keeps what was typed, to be mended beside the notice.
  EXPECT_EQ(item("proxyPort")->property("text").toString(), QString("99999"));
  // The line that said the proxy was saved is cleared, so it does not stand beside a form whose
  // content was refused.
  EXPECT_EQ(item("proxyStatus")->property("text").toString(), QString(""));
  set("proxyPort", "text", "3128");
  set("proxyHost", "text", "proxy lan");
  click("proxySave");
  // The list grows over the test: the first entry is from the port above, the second from the host
  // with a space in it.
  EXPECT_EQ(notices(), (std::vector<std::string>{"代理端口无效: 99999（端口应在 1 到 65535 之间）", "代理地址无效"}));
  EXPECT_EQ(item("proxyHost")->property("text").toString(), QString("proxy lan"));
  // Again the stored proxy is the earlier one, although the form now holds a valid port and the
  // refused host.
  EXPECT_EQ(sonara::gui::get_proxy_url(settings_), std::optional<std::string>("http://proxy.lan:3128"));
  EXPECT_EQ(QmlWarnings::take(), std::vector<std::string>{});
}

}  // namespace

#include "app_test.moc"
