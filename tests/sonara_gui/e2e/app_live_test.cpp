// The desktop application as a user drives it: the main window with every
// real part, a live task started with the live view's own button against a
// private PulseAudio server playing espeak-ng speech, recognised by the
// generated whisper model. The subtitle must reach the subtitle window and
// the saved task the history, and the GUI thread must keep serving its
// event loop throughout.
#include <QCoreApplication>
#include <QJSValue>
#include <QLabel>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sonara_engine/core.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_gui/app.h"
#include "sonara_gui/backend.h"
#include "sonara_gui/core/captionpane.h"
#include "sonara_gui/core/captionpane_internal.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/stallwatch.h"
#include "appseams.h"
#include "support/modelfixtures.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "voxmill/factory.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sonara::testing::TempDir;

class AppLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonara::testing::clear_proxy_env();
    sonara::testing::install_generated_whisper(models_root());
    sonara::testing::install_generated_distribution(models_root(), "silero-vad-v4", "silero-onnx",
                                                    SONARA_SILERO_MODEL);
    const fs::path phrase = dir_ / "phrase.wav", gap = dir_ / "gap.wav";
    sonara::testing::make_speech_wav(phrase, "Good morning everyone. The weather is fine today.");
    sonara::testing::make_silence_wav(gap, 1.0);
    sonara::testing::concat_wavs({gap, phrase, gap}, scene());
    settings_.load_config(default_settings());
  }

  fs::path models_root() const { return dir_ / "models"; }
  fs::path tasks() const { return dir_ / "tasks"; }
  fs::path scene() const { return dir_ / "scene.wav"; }

  // Every part real, over this test's folders; decodes capped for the random weights.
  SonaraAppSeams seams() { return real_app_seams({dir_.path(), models_root(), &settings_, &secrets_, &models_, {}}); }

  TempDir dir_;
  sonara::testing::ScopedEnv voxmill_root_{"VOXMILL_MODELS_ROOT", (dir_ / "voxmill").string()};
  TomlConfigManager settings_{dir_.path().string()};
  MemoryCredentialStore store_;
  SecretSettings secrets_{store_, settings_};
  weightkit::ModelManagement models_{[this] {
    weightkit::ModelManagementSeams m;
    m.catalog_source = SONARA_TEST_MODEL_CATALOG;
    m.data_dir = dir_ / "data";
    return m;
  }()};
};

TEST_F(AppLiveTest, ALiveTaskStartedFromTheLiveViewReachesTheSubtitleWindowAndTheHistory) {
  if (sonara::testing::audio_skip_requested()) GTEST_SKIP() << "audio tests skipped on request";
  SONARA_START_PULSEBOX(box);  // before anything opens the audio layer

  SonaraApp app(true, seams());
  QQuickWindow* window = app.root_window();
  ASSERT_NE(window, nullptr);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(app.wait_for_preload(120s));  // device lists, catalog and task index filled
  auto* backend = qobject_cast<Backend*>(app.backend());
  auto* history = qobject_cast<TaskListManager*>(app.jobroster());
  ASSERT_TRUE(backend && history);

  // The live tab, its form filled as a user would.
  QObject* tabs = window->findChild<QObject*>("viewTabs");
  ASSERT_NE(tabs, nullptr);
  tabs->setProperty("currentIndex", 0);
  QObject* view = window->findChild<QObject*>("liveView");
  ASSERT_NE(view, nullptr);
  view->findChild<QObject*>("liveModel")->setProperty("text", "whisper-small");
  view->findChild<QObject*>("liveTranslate")->setProperty("checked", false);
  QObject* start = view->findChild<QObject*>("liveStartButton");
  QObject* stop = view->findChild<QObject*>("liveStopButton");
  ASSERT_TRUE(start && stop);

  GuiStallWatch stalls;
  stalls.start();
  ASSERT_TRUE(QMetaObject::invokeMethod(start, "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->state() != "starting"; }, 120000)) << backend->lastError().toStdString();
  ASSERT_EQ(backend->state(), "running") << backend->lastError().toStdString();
  box->play_file_async(scene().string());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->latestText().isEmpty(); }, 120000));
  stalls.stop();
  double worst = stalls.max_stall_ms();
  double worst_blocked = stalls.max_blocked_ms();
  double worst_busy = stalls.max_busy_ms();
  box->wait_playback();  // blocks this thread: not counted

  // The subtitle window shows what was recognised; so does the live view.
  SubtitleOverlay* overlay = backend->overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_TRUE(backend->latestText().startsWith("第1段"));
  EXPECT_EQ(SubtitleOverlayProbe::label(*overlay)->text(), backend->latestText());
  const QString task_id = backend->currentTaskId();
  ASSERT_FALSE(task_id.isEmpty());

  stalls.start();
  ASSERT_TRUE(QMetaObject::invokeMethod(stop, "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->state() == "idle"; }, 120000));
  // The saved task reaches the history through the window's wiring.
  const auto row_of_task = [&]() -> QVariantMap {
    const QVariantMap page = history->queryTasks("all", "all", "", 1, 20).toMap();
    for (const QVariant& item : page.value("items").toList()) {
      if (item.toMap().value("taskId").toString() == task_id) return item.toMap();
    }
    return {};
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return row_of_task().value("status").toString() == "completed"; }, 60000))
      << history->queryTasks("all", "all", "", 1, 20).toMap().value("items").toList().size();
  stalls.stop();
  worst = std::max(worst, stalls.max_stall_ms());
  worst_blocked = std::max(worst_blocked, stalls.max_blocked_ms());
  worst_busy = std::max(worst_busy, stalls.max_busy_ms());
  EXPECT_GE(row_of_task().value("resultCount").toInt(), 1);
  EXPECT_TRUE(fs::exists(tasks() / task_id.toStdString() / "session.json"));

  std::printf("longest GUI stall from the start click to the saved task in the history: %.1f ms "
              "(%.1f ms without waits for a processor, %.1f ms of the GUI thread's own processor time)\n",
              worst, worst_blocked, worst_busy);
  RecordProperty("gui_max_stall_ms", std::to_string(worst));
  RecordProperty("gui_max_busy_ms", std::to_string(worst_busy));
  // What the GUI thread itself spends between two turns of its event loop:
  // recognition or file work done on it would cost that thread's processor
  // time, however busy or idle the machine is.
  EXPECT_LT(worst_busy, 250.0);
}

}  // namespace
}  // namespace sonara::gui
