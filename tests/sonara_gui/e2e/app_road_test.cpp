// A new user's road through the real main window, every part real, on a
// private Xvfb screen: download the speech model from the test hub with the
// models view's button, start a live task with the live view against a
// private PulseAudio server playing espeak-ng speech, see the subtitle, stop,
// describe the task in the history and find it again by a word of that
// description, make a template with the model picker, re-transcribe the task
// with it and see the new text in the details. A picture of each step is kept
// under the build folder; any QML warning fails the test.
//
// The window is 1366x768; SONARA_ROAD_WINDOW=1920x1080 walks it at another
// size (the pictures then go to a folder of that name).
#include <QJSValue>
#include <QApplication>
#include <QLabel>
#include <QQmlContext>
#include <QQmlExpression>
#include <QScreen>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "appseams.h"
#include "sonara_gui/core/captionpane.h"
#include "sonara_gui/core/captionpane_internal.h"
#include "support/modelfixtures.h"
#include "support/modelhubenv.h"
#include "support/xserver/openbox.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// QML warnings of the whole run (the program's engine reports through Qt's
// message handler).
std::mutex g_warnings_mu;
std::vector<std::string> g_qml_warnings;
QtMessageHandler g_previous = nullptr;

void record_qml_warnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && (text.contains("qrc:/") || text.contains("QML") || text.contains(".qml"))) {
    std::lock_guard lock(g_warnings_mu);
    g_qml_warnings.push_back(text.toStdString());
  }
  if (g_previous) g_previous(type, context, text);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

QVariant plain(QVariant v) { return v.canConvert<QJSValue>() ? v.value<QJSValue>().toVariant() : v; }

class AppRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_previous = qInstallMessageHandler(record_qml_warnings);
    sonara::testing::install_generated_distribution(models_root(), "silero-vad-v4", "silero-onnx",
                                                    SONARA_SILERO_MODEL);
    env_.hub.add_file(sonara::testing::kWhisperRepo, sonara::testing::kWhisperFile,
                      read_bytes(sonara::testing::generated_whisper_model()));
    const fs::path phrase = dir_ / "phrase.wav", gap = dir_ / "gap.wav";
    sonara::testing::make_speech_wav(phrase, "Good morning everyone. The weather is fine today.");
    sonara::testing::make_silence_wav(gap, 1.0);
    sonara::testing::concat_wavs({gap, phrase, gap}, scene());
    settings_.load_config(Json::object());

    const char* size = std::getenv("SONARA_ROAD_WINDOW");
    const std::string wanted = size ? size : "1366x768";
    const auto x = wanted.find('x');
    width_ = std::stoi(wanted.substr(0, x));
    height_ = std::stoi(wanted.substr(x + 1));
    shots_ = fs::path(SONARA_SCREENSHOT_DIR) / wanted;
    fs::remove_all(shots_);
    fs::create_directories(shots_);
  }
  void TearDown() override { qInstallMessageHandler(g_previous); }

  fs::path models_root() const { return env_.models_root(); }
  fs::path tasks() const { return dir_ / "tasks"; }
  fs::path scene() const { return dir_ / "scene.wav"; }

  // Every part real over this test's folders and the models the user
  // downloads; the re-transcription's results are led by "重新转写第N段 ".
  SonaraAppSeams seams() {
    RealAppParts parts{dir_.path(), models_root(), &settings_, &secrets_, &env_.mm, {}};
    parts.retranscribe = [this](const RetranscribeOptions& o) {
      EngineSeams e;
      e.load_model = [](const voxmill::LoadModelOptions& lo) { return capped_labelled_engine(lo, "重新转写第"); };
      SonaraEngine engine(tasks(), e, EngineTuning{});
      RetranscribeOptions within = o;
      within.models_root = models_root().string();
      return engine.retranscribe(within);
    };
    return real_app_seams(parts);
  }

  // ---- driving the window ---------------------------------------------------

  // The program's window at the test's size, shown, its start-up preload done.
  void show_app(SonaraApp& app) {
    window_ = app.root_window();
    ASSERT_NE(window_, nullptr);
    window_->setGeometry(0, 0, width_, height_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    ASSERT_TRUE(app.wait_for_preload(120s));
  }

  QObject* named(const char* name) {
    QObject* o = window_->findChild<QObject*>(QString::fromLatin1(name));
    EXPECT_NE(o, nullptr) << name;
    return o;
  }
  void click(const char* name) { ASSERT_TRUE(QMetaObject::invokeMethod(named(name), "clicked")); }
  void show_tab(const char* view) {
    QObject* tabs = named("viewTabs");
    const QStringList names = plain(tabs->property("names")).toStringList();
    tabs->setProperty("currentIndex", static_cast<int>(names.indexOf(QString::fromLatin1(view))));
    QTest::qWait(200);  // one frame of the new view
  }
  // The delegate below `root` (list rows are not QObject children of their
  // view) whose modelData satisfies `match`.
  static QQuickItem* delegate_where(QQuickItem* root, const std::function<bool(const QVariantMap&)>& match) {
    for (QQuickItem* child : root->childItems()) {
      const QVariantMap data = plain(child->property("modelData")).toMap();
      if (!data.isEmpty() && match(data)) return child;
      if (QQuickItem* found = delegate_where(child, match)) return found;
    }
    return nullptr;
  }
  // Chooses the entry of a combo box whose entry satisfies `match`, as a click does.
  void choose(const char* box, const std::function<bool(const QVariantMap&)>& match) {
    QObject* b = named(box);
    const QVariantList entries = plain(b->property("model")).toList();
    int index = -1;
    for (int i = 0; i < entries.size() && index < 0; ++i)
      if (match(plain(entries[i]).toMap())) index = i;
    ASSERT_GE(index, 0) << box;
    b->setProperty("currentIndex", index);
    ASSERT_TRUE(QMetaObject::invokeMethod(b, "activated", Q_ARG(int, index)));
  }
  // Asks the question before a template's deletion with the subtitle window
  // over the main window's middle; the screen as it asks goes to `picture`.
  void ask_over_the_subtitle_window(const char* picture);
  void shot(const char* name) {
    QTest::qWait(300);
    const QImage picture = window_->grabWindow();
    EXPECT_TRUE(picture.save(QString::fromStdString((shots_ / name).string()))) << name;
  }

  sonara::testing::ModelHubEnv env_;
  sonara::testing::TempDir dir_;
  TomlConfigManager settings_{dir_.path().string()};
  MemoryCredentialStore store_;
  SecretSettings secrets_{store_, settings_};
  QQuickWindow* window_ = nullptr;
  fs::path shots_;
  int width_ = 1366;
  int height_ = 768;
};

// The floating subtitle window, dragged over the middle of the main window,
// lay over the question before a deletion: the question is on the screen,
// whole, while it asks, and the subtitle window is back on top, where it was,
// once it is answered. Without a window manager the main window comes to the
// front; a window manager (openbox) keeps the subtitle window, which stays
// on top, above the main window whatever that does.
void AppRoadTest::ask_over_the_subtitle_window(const char* picture) {
  SonaraApp app(true, seams());
  window_ = app.root_window();
  ASSERT_NE(window_, nullptr);
  window_->setGeometry(0, 0, width_, height_);
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  auto* backend = qobject_cast<Backend*>(app.backend());
  ASSERT_NE(backend, nullptr);
  show_tab("templates");
  named("templateName")->setProperty("text", "会议");
  click("templateSave");

  backend->showSubtitleWindow();
  QWidget* subtitles = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isWindow() && w->inherits("sonara::gui::SubtitleOverlay")) subtitles = w;
  ASSERT_NE(subtitles, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(subtitles));
  const QPoint centre = window_->mapToGlobal(QPoint(window_->width() / 2, window_->height() / 2));
  subtitles->move(centre - QPoint(subtitles->width() / 2, subtitles->height() / 2));
  const QPoint placed = subtitles->pos();
  // What the screen shows in a part of the main window (its own coordinates),
  // against what the window itself draws there: the share of points that
  // differ, every fourth point of every fourth row.
  QScreen* screen = QGuiApplication::primaryScreen();
  const auto hidden_share = [&](QRect scene) {
    const QImage on_screen = screen->grabWindow(0).toImage();
    const QImage drawn = window_->grabWindow();
    scene = scene.intersected(drawn.rect());
    int points = 0, differ = 0;
    for (int y = scene.top(); y <= scene.bottom(); y += 4) {
      for (int x = scene.left(); x <= scene.right(); x += 4) {
        const QColor a = on_screen.pixelColor(window_->mapToGlobal(QPoint(x, y))), b = drawn.pixelColor(x, y);
        ++points;
        if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) >= 24)
          ++differ;
      }
    }
    return points > 0 ? static_cast<double>(differ) / points : 1.0;
  };
  const QRect middle(window_->mapFromGlobal(subtitles->geometry().center()) - QPoint(20, 10), QSize(40, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hidden_share(middle) > 0.3; }, 10000))
      << "the subtitle window does not lie over the main window: " << hidden_share(middle);

  auto* remove = qobject_cast<QQuickItem*>(named("templateDelete"));
  ASSERT_NE(remove, nullptr);
  QTest::mouseClick(window_, Qt::LeftButton, {},
                    remove->mapToScene(QPointF(remove->width() / 2, remove->height() / 2)).toPoint());
  QObject* dialog = named("templateDeleteDialog");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
  QQmlExpression cancel_of(qmlContext(dialog), dialog, "standardButton(Dialog.Cancel)");
  auto* cancel = qobject_cast<QQuickItem*>(cancel_of.evaluate().value<QObject*>());
  ASSERT_NE(cancel, nullptr);
  const QPointF cancel_at = cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2));
  auto* box = dialog->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(box, nullptr);
  const QRectF question_box = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
  auto* frame = dialog->property("background").value<QQuickItem*>();
  ASSERT_NE(frame, nullptr);
  const QRect whole = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height())).toAlignedRect()
                          .united(question_box.toAlignedRect());
  ASSERT_TRUE(whole.intersects(middle)) << "the question is not where the subtitle window lay";
  // The question, its text and both buttons, all of it on the screen.
  const bool seen = QTest::qWaitFor([&] { return hidden_share(whole) < 0.01; }, 10000);
  const QImage asked = screen->grabWindow(0).toImage();
  EXPECT_TRUE(asked.save(QString::fromStdString((shots_ / picture).string())));
  EXPECT_TRUE(seen) << "a share of " << hidden_share(whole) << " of the question is under another window";
  // A live task that starts meanwhile shows the subtitle window only once the
  // question is answered.
  backend->showSubtitleWindow();
  EXPECT_FALSE(subtitles->isVisible()) << "the subtitle window came back while the question asks";

  QTest::mouseClick(window_, Qt::LeftButton, {}, cancel_at.toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return hidden_share(middle) > 0.3; }, 10000))
      << "the subtitle window did not come back on top";
  EXPECT_TRUE(subtitles->isVisible());
  EXPECT_EQ(subtitles->pos(), placed);
  EXPECT_EQ(named("templatesView")->property("templates").toList().size(), 1);
}

TEST_F(AppRoadTest, AQuestionIsSeenOverTheSubtitleWindowAndGivesItBackItsPlace) {
  ask_over_the_subtitle_window("question-over-the-subtitle-window.png");
}

TEST_F(AppRoadTest, UnderAWindowManagerAQuestionIsSeenWholeOverTheSubtitleWindow) {
  sonara::testing::Openbox wm;
  if (!wm.start()) GTEST_SKIP() << wm.why();
  ask_over_the_subtitle_window("question-over-the-subtitle-window-openbox.png");
}

TEST_F(AppRoadTest, DownloadLiveSubtitleHistorySearchAndRetranscriptionWithAPickedTemplate) {
  if (sonara::testing::audio_skip_requested()) GTEST_SKIP() << "audio tests skipped on request";
  SONARA_START_PULSEBOX(box);  // before anything opens the audio layer

  SonaraApp app(true, seams());
  ASSERT_NO_FATAL_FAILURE(show_app(app));
  auto* backend = qobject_cast<Backend*>(app.backend());
  auto* history = qobject_cast<TaskListManager*>(app.jobroster());
  ASSERT_TRUE(backend && history);

  // 1. The speech model, downloaded from the hub with the models view's button.
  show_tab("models");
  const auto whisper = [](const QVariantMap& r) {
    return r.value("model_id") == "whisper-small" && r.value("distribution") == "pywhispercpp-ggml";
  };
  QQuickItem* row = delegate_where(window_->contentItem(), whisper);
  ASSERT_NE(row, nullptr);
  QList<QQuickItem*> stack{row};
  QQuickItem* download = nullptr;
  while (!stack.isEmpty() && !download) {
    QQuickItem* item = stack.takeLast();
    if (item->objectName() == "downloadModelButton") download = item;
    stack.append(item->childItems());
  }
  ASSERT_NE(download, nullptr);
  auto* models = qobject_cast<ModelManager*>(app.model_manager());
  ASSERT_NE(models, nullptr);
  QSignalSpy downloaded(models, &ModelManager::downloadFinished);
  ASSERT_TRUE(QMetaObject::invokeMethod(download, "clicked"));
  ASSERT_TRUE(downloaded.wait(120000));
  ASSERT_TRUE(downloaded.at(0).at(1).toBool()) << downloaded.at(0).at(2).toString().toStdString();
  QVariantMap installed;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QQuickItem* r = delegate_where(window_->contentItem(), whisper);
        installed = r ? plain(r->property("modelData")).toMap() : QVariantMap();
        return installed.value("installed").toBool();
      },
      60000));
  shot("1-model-downloaded.png");

  // 2. A live task on the private PulseAudio server; the subtitle arrives.
  show_tab("live");
  choose("liveModel", [&](const QVariantMap& e) { return whisper(plain(e.value("value")).toMap()); });
  named("liveTranslate")->setProperty("checked", false);
  click("liveStartButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->state() != "starting"; }, 120000))
      << backend->lastError().toStdString();
  ASSERT_EQ(backend->state(), "running") << backend->lastError().toStdString();
  box->play_file_async(scene().string());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->latestText().isEmpty(); }, 120000));
  box->wait_playback();
  EXPECT_TRUE(backend->latestText().startsWith("第1段"));
  EXPECT_EQ(named("liveSubtitle")->property("text").toString(), backend->latestText());
  SubtitleOverlay* overlay = backend->overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(SubtitleOverlayProbe::label(*overlay)->text(), backend->latestText());
  shot("2-live-subtitle.png");
  const QString task_id = backend->currentTaskId();
  ASSERT_FALSE(task_id.isEmpty());

  // 3. Stop.
  click("liveStopButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->state() == "idle"; }, 120000));
  shot("3-stopped.png");

  // 4. The history: the task described, then found by a word of that description.
  show_tab("history");
  QObject* view = named("historyView");
  const auto row_of_task = [&]() -> QQuickItem* {
    return delegate_where(qobject_cast<QQuickItem*>(view),
                          [&](const QVariantMap& r) { return r.value("taskId").toString() == task_id; });
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QMetaObject::invokeMethod(named("historyRefresh"), "clicked");
        QQuickItem* r = row_of_task();
        return r && plain(r->property("modelData")).toMap().value("status") == "completed";
      },
      60000));
  ASSERT_TRUE(QMetaObject::invokeMethod(row_of_task(), "clicked"));
  named("historyDescription")->setProperty("text", "周一晨会 天气播报");
  click("historySaveDescription");
  named("historySearch")->setProperty("text", "天气");
  ASSERT_TRUE(QMetaObject::invokeMethod(named("historySearch"), "accepted"));
  const QVariantList found = plain(plain(view->property("page")).toMap().value("items")).toList();
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].toMap().value("taskId").toString(), task_id);
  ASSERT_NE(row_of_task(), nullptr);
  shot("4-history-found.png");

  // 5. A template whose model comes from the picker.
  show_tab("templates");
  click("templateNew");
  named("templateName")->setProperty("text", "重新转写用");
  choose("templateModelPick", [&](const QVariantMap& e) { return whisper(plain(e.value("row")).toMap()); });
  EXPECT_EQ(named("templateDistribution")->property("text").toString(), "pywhispercpp-ggml");
  EXPECT_EQ(named("templateEngine")->property("text").toString(), "pywhispercpp");
  named("templateTranslate")->setProperty("checked", false);
  click("templateSave");
  shot("5-template-picked.png");

  // 6. Re-transcription of the found task with that template.
  show_tab("history");
  ASSERT_TRUE(QMetaObject::invokeMethod(row_of_task(), "clicked"));
  choose("historyTemplate", [](const QVariantMap& t) { return t.value("name") == "重新转写用"; });
  named("historyTranslate")->setProperty("checked", false);
  QSignalSpy finished(history, &TaskListManager::retranscribeFinished);
  click("historyRetranscribe");
  EXPECT_TRUE(qobject_cast<QQuickItem*>(named("historyProgress"))->isVisible());
  const QString progress = named("historyProgressText")->property("text").toString();
  EXPECT_TRUE(progress.startsWith("正在")) << progress.toStdString();
  shot("6-retranscribing.png");
  // A warm engine may be done while the picture above is taken.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 180000));
  ASSERT_TRUE(finished.at(0).at(1).toBool()) << finished.at(0).at(2).toString().toStdString();

  // 7. The new text in the details.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QVariantList shown = plain(named("historyResults")->property("model")).toList();
        return !shown.isEmpty() && plain(shown[0]).toMap().value("text").toString().startsWith("重新转写第1段");
      },
      10000))
      << plain(named("historyResults")->property("model")).toList().size();
  EXPECT_EQ(view->property("message").toString(), "重新转写完成");
  shot("7-retranscribed.png");

  std::lock_guard lock(g_warnings_mu);
  EXPECT_TRUE(g_qml_warnings.empty()) << g_qml_warnings.front();
}

// Both ways to a model that is missing end on that model in the models view:
// 前往模型页下载 under a live start that failed for it, and under a
// re-transcription that failed for it. Each message names the model by its
// catalog name.
TEST_F(AppRoadTest, TheWayToTheModelsViewShowsTheMissingModel) {
  if (sonara::testing::audio_skip_requested()) GTEST_SKIP() << "audio tests skipped on request";
  SONARA_START_PULSEBOX(box);  // before anything opens the audio layer
  // A saved task with its audio, and a template naming the model.
  std::string id;
  {
    TaskManager root(tasks());
    auto task = root.create_task(Json{{"audio_source", "microphone"}, {"source_lang", "en"}, {"keep_audio", true}});
    const sonara::testing::WavData speech = sonara::testing::read_wav16(scene());
    task->add_audio_chunk(std::string(reinterpret_cast<const char*>(speech.samples.data()), speech.samples.size() * 2));
    task->add_result("good morning", "transcription", "en", {});
    root.finish_current_task("completed");
    id = task->task_id;
  }
  TaskTemplate t;
  t.name = "晨会";
  t.model_id = "whisper-small";
  t.distribution = "pywhispercpp-ggml";
  t.engine = "pywhispercpp";
  ASSERT_TRUE(TemplateManager(settings_).save_template("", t));

  SonaraApp app(true, seams());
  ASSERT_NO_FATAL_FAILURE(show_app(app));
  auto* backend = qobject_cast<Backend*>(app.backend());
  auto* history = qobject_cast<TaskListManager*>(app.jobroster());
  ASSERT_TRUE(backend && history);
  QObject* tabs = named("viewTabs");
  const auto marked_model = [&]() -> QVariantMap {
    QList<QQuickItem*> stack{window_->contentItem()};
    while (!stack.isEmpty()) {
      QQuickItem* item = stack.takeLast();
      if (item->objectName() == "modelFocusedRow" && item->isVisible()) return plain(item->property("modelData")).toMap();
      stack.append(item->childItems());
    }
    return {};
  };
  const QString named_model = "语音识别模型 Whisper Small（pywhispercpp-ggml）未安装";

  // 1. The live view: the default model is not installed.
  show_tab("live");
  named("liveTranslate")->setProperty("checked", false);
  click("liveStartButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->state() == "idle" && !backend->lastError().isEmpty(); }, 60000));
  EXPECT_TRUE(named("liveError")->property("text").toString().startsWith(named_model))
      << named("liveError")->property("text").toString().toStdString();
  shot("missing-model-1-live.png");
  click("liveGoToModels");
  QTest::qWait(300);
  EXPECT_EQ(tabs->property("currentName").toString(), "models");
  EXPECT_EQ(marked_model().value("model_id").toString(), "whisper-small");
  EXPECT_EQ(marked_model().value("distribution").toString(), "pywhispercpp-ggml");
  shot("missing-model-2-models.png");

  // 2. The history: the task re-transcribed with the template.
  show_tab("history");
  QObject* view = named("historyView");
  const auto row_of_task = [&]() -> QQuickItem* {
    return delegate_where(qobject_cast<QQuickItem*>(view),
                          [&](const QVariantMap& r) { return r.value("taskId").toString().toStdString() == id; });
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QMetaObject::invokeMethod(named("historyRefresh"), "clicked");
        return row_of_task() != nullptr;
      },
      60000));
  ASSERT_TRUE(QMetaObject::invokeMethod(row_of_task(), "clicked"));
  choose("historyTemplate", [](const QVariantMap& e) { return e.value("name") == "晨会"; });
  named("historyTranslate")->setProperty("checked", false);
  QSignalSpy finished(history, &TaskListManager::retranscribeFinished);
  click("historyRetranscribe");
  ASSERT_TRUE(finished.wait(60000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return named("historyProgressText")->property("text").toString().startsWith(named_model); }, 5000))
      << named("historyProgressText")->property("text").toString().toStdString();
  shot("missing-model-3-history.png");
  show_tab("live");  // away from the models view, so the way back is seen
  show_tab("history");
  click("historyGoToModels");
  QTest::qWait(300);
  EXPECT_EQ(tabs->property("currentName").toString(), "models");
  EXPECT_EQ(marked_model().value("model_id").toString(), "whisper-small");

  std::lock_guard lock(g_warnings_mu);
  EXPECT_TRUE(g_qml_warnings.empty()) << g_qml_warnings.front();
}

}  // namespace
}  // namespace sonara::gui
