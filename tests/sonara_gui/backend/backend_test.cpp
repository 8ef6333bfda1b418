// The interface backend: the options a live task starts with, and live tasks
// driven through it for real (the real Silero segmenter, the generated whisper
// model with capped decodes) from a fake source and from a private PulseAudio
// server playing espeak-ng speech. Everything the backend reports must arrive
// on the GUI thread, in order; the subtitle window gets the text there.
#include <QColor>
#include <QCoreApplication>
#include <QJSValue>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "sonara_engine/core.h"
#include "sonara_gui/backend.h"
#include "sonara_gui/backend_internal.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/core/captionpane.h"
#include "sonara_gui/core/captionpane_internal.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/stallwatch.h"
#include "support/fakelivesource.h"
#include "support/loopserver.h"
#include "support/modelfixtures.h"
#include "support/modelhubenv.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "verbalis/verbalis.h"
#include "voxmill/factory.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;

// ---- options -> plan ----------------------------------------------------

LivePlanSources sources_with(Json templates, Json kwargs = Json::object()) {
  LivePlanSources s;
  s.template_entry = [templates](const std::string& id) {
    return templates.contains(id) ? templates[id] : Json::object();
  };
  s.translator_kwargs = [kwargs](const std::string& type) {
    return kwargs.contains(type) ? kwargs[type] : Json::object();
  };
  s.proxy_url = [] { return std::optional<std::string>("http://proxy:8080"); };
  s.models_root = "/models";
  return s;
}

TEST(LivePlan, TemplateFillsTheOptionsAndGivenKeysWin) {
  TaskTemplate t;
  t.name = "会议";
  t.audio_source = "microphone";
  t.device_index = 3;
  t.model_id = "whisper-small";
  t.distribution = "pywhispercpp-ggml";
  t.engine = "pywhispercpp";
  t.source_lang = "ja";
  t.target_lang = "zh";
  t.cutoff = 8;
  t.keep_audio = false;
  t.enable_translation = true;
  t.translator_type = "google";
  Json entry = t.to_json();
  entry["id"] = "meet_1";
  const LivePlanSources src = sources_with(Json{{"meet_1", entry}});

  LivePlan p = plan_live_task(Json{{"template_id", "meet_1"}}, src);
  EXPECT_EQ(p.start.device_index, std::optional<int>(3));
  EXPECT_EQ(p.start.audio_source, "microphone");
  EXPECT_EQ(p.start.model_id, std::optional<std::string>("whisper-small"));
  EXPECT_EQ(p.start.distribution, std::optional<std::string>("pywhispercpp-ggml"));
  EXPECT_EQ(p.start.engine, std::optional<std::string>("pywhispercpp"));
  EXPECT_EQ(p.start.source_lang, "ja");
  EXPECT_DOUBLE_EQ(p.start.vad_max_duration, 8.0);
  EXPECT_FALSE(p.start.keep_audio);
  EXPECT_EQ(p.start.models_root, std::optional<std::string>("/models"));
  ASSERT_TRUE(p.translator);
  EXPECT_EQ(p.translator->translator_type, "google");
  EXPECT_EQ(p.translator->source_lang, "ja");
  EXPECT_EQ(p.translator->proxy, std::optional<std::string>("http://proxy:8080"));

  // The view's own choices win over the template's; QML sends numbers as reals.
  p = plan_live_task(Json{{"template_id", "meet_1"}, {"device_index", -1.0}, {"source_lang", "en"},
                          {"translate", false}, {"cutoff", 3.5}},
                     src);
  EXPECT_EQ(p.start.device_index, std::nullopt);
  EXPECT_EQ(p.start.source_lang, "en");
  EXPECT_DOUBLE_EQ(p.start.vad_max_duration, 3.5);
  EXPECT_FALSE(p.translator);
}

TEST(LivePlan, DefaultsWithoutTemplate) {
  LivePlan p = plan_live_task(Json::object(), sources_with(Json::object()));
  EXPECT_EQ(p.start.audio_source, "microphone");
  EXPECT_EQ(p.start.device_index, std::nullopt);
  EXPECT_EQ(p.start.model_id, std::nullopt);  // the engine's default model
  EXPECT_TRUE(p.start.keep_audio);           // saved tasks can be transcribed again
  EXPECT_DOUBLE_EQ(p.start.vad_max_duration, 5.0);
  EXPECT_FALSE(p.translator);
  // An empty model choice from a form counts as none.
  p = plan_live_task(Json{{"model_id", ""}, {"distribution", ""}}, sources_with(Json::object()));
  EXPECT_EQ(p.start.model_id, std::nullopt);
  EXPECT_EQ(p.start.distribution, std::nullopt);
}

TEST(LivePlan, CustomLlmTranslatorTakesItsStoredSettings) {
  const Json kwargs = {{"llm:abc",
                        {{"llm_provider", "openai"},
                         {"llm_model", "gpt-4o-mini"},
                         {"llm_key", "sk-secret"},
                         {"openai_append", false},
                         {"llm_base", "http://127.0.0.1:9/v1"}}},
                       {"deepl", {{"api_key", "dk"}}}};
  LivePlan p = plan_live_task(Json{{"enable_translation", true}, {"translator_type", "llm:abc"}},
                              sources_with(Json::object(), kwargs));
  ASSERT_TRUE(p.translator);
  EXPECT_EQ(p.translator_type, "llm:abc");
  EXPECT_EQ(p.translator->translator_type, "llm");
  EXPECT_EQ(p.translator->llm_key, std::optional<std::string>("sk-secret"));
  EXPECT_EQ(p.translator->llm_model, std::optional<std::string>("gpt-4o-mini"));
  EXPECT_EQ(p.translator->llm_base, std::optional<std::string>("http://127.0.0.1:9/v1"));
  EXPECT_FALSE(p.translator->openai_append);

  p = plan_live_task(Json{{"enable_translation", true}, {"translator_type", "deepl"}},
                     sources_with(Json::object(), kwargs));
  EXPECT_EQ(p.translator->api_key, std::optional<std::string>("dk"));
}

TEST(LivePlan, UnusableOptionsAreRefusedWithAMessage) {
  const LivePlanSources src = sources_with(Json::object());
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"template_id", "gone"}}, "模板不存在: gone"},
      {Json{{"device_index", 1.5}}, "device_index"},
      {Json{{"device_index", "2"}}, "device_index"},
      {Json{{"model_id", 3}}, "model_id"},
      {Json{{"keep_audio", "yes"}}, "keep_audio"},
      {Json{{"cutoff", "5"}}, "cutoff"},
      {Json::array(), "映射"},
  };
  for (const auto& [options, expected] : cases) {
    SCOPED_TRACE(options.dump());
    try {
      plan_live_task(options, src);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST(LivePlan, AnLlmTranslatorWithoutAKeyIsRefusedByItsDisplayName) {
  LivePlanSources src = sources_with(Json::object(), Json{{"llm:fakemodel_9amf", {{"llm_provider", "custom"},
                                                                                  {"llm_model", "m"},
                                                                                  {"llm_key", ""}}}});
  src.llm_key_refusal = [](const std::string& type) {
    return llm_key_missing_message(type == "llm:fakemodel_9amf" ? "本地模型" : "");
  };
  const std::pair<const char*, std::string> cases[] = {
      {"llm:fakemodel_9amf", "LLM 翻译器“本地模型”缺少 API 密钥，请先在翻译器设置中填写密钥"},
      // A record gone from the settings: no name to show, and still no id.
      {"llm:gone_1", "LLM 翻译器缺少 API 密钥，请先在翻译器设置中填写密钥"},
  };
  for (const auto& [type, expected] : cases) {
    SCOPED_TRACE(type);
    try {
      plan_live_task(Json{{"enable_translation", true}, {"translator_type", type}}, src);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// ---- live tasks ---------------------------------------------------------

// A QML value as plain variants (arrays and objects come as QJSValue).
QVariant plain_value(QVariant v) { return v.canConvert<QJSValue>() ? v.value<QJSValue>().toVariant() : v; }

std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Installs the distribution the way the models view does and waits until the
// live view's failure (`error`) and its way to the models view are gone.
void install_and_see_the_failure_go(ModelManager& models, const char* model_id, const char* distribution,
                                    QObject* error, QObject* to_models) {
  QSignalSpy finished(&models, &ModelManager::downloadFinished);
  ASSERT_TRUE(models.downloadModel(model_id, distribution));
  ASSERT_TRUE(finished.wait(60000));
  ASSERT_TRUE(finished.front().at(1).toBool()) << finished.front().at(2).toString().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return error->property("text").toString().isEmpty(); }, 5000))
      << error->property("text").toString().toStdString();
  EXPECT_FALSE(to_models->property("visible").toBool());
}

// Everything the backend emits, with the thread it came on.
struct EventLog {
  std::vector<std::string> events;
  std::vector<QVariantMap> created, saved;
  std::vector<QString> errors;
  bool off_gui_thread = false;

  void note(const std::string& e) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) off_gui_thread = true;
    events.push_back(e);
  }
  void attach(Backend& b) {
    QObject::connect(&b, &Backend::stateChanged, [this](const QString& s) { note("state:" + s.toStdString()); });
    QObject::connect(&b, &Backend::taskSessionCreated, [this](const QVariant& m) {
      EXPECT_EQ(m.metaType(), QMetaType::fromType<QVariantMap>());
      created.push_back(m.toMap());
      note("created");
    });
    QObject::connect(&b, &Backend::taskSaved, [this](const QVariant& m) {
      EXPECT_EQ(m.metaType(), QMetaType::fromType<QVariantMap>());
      saved.push_back(m.toMap());
      note("saved");
    });
    QObject::connect(&b, &Backend::taskFinished, [this] { note("finished"); });
    QObject::connect(&b, &Backend::errorOccurred, [this](const QString& m) {
      errors.push_back(m);
      note("error");
    });
    QObject::connect(&b, &Backend::subtitleReceived, [this](const QString&, const QString&) {
      if (QThread::currentThread() != QCoreApplication::instance()->thread()) off_gui_thread = true;
    });
  }
  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  // The events without subtitles, in order.
  std::string joined() const {
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
};

// The live view in a 1366x768 window over a backend, as the main window holds
// it, with every QML warning kept (each fails the test at the end); pictures
// go to screenshots/ beside the test program.
class LiveViewWindow {
 public:
  LiveViewWindow(Backend& backend, QObject* templates, QObject* models) {
    QObject::connect(&engine_, &QQmlEngine::warnings, [this](const QList<QQmlError>& w) { warnings_ += w; });
    engine_.rootContext()->setContextProperty("Backend", &backend);
    engine_.rootContext()->setContextProperty("TemplateManager", templates);
    engine_.rootContext()->setContextProperty("TranslatorManager", QVariant::fromValue<QObject*>(nullptr));
    engine_.rootContext()->setContextProperty("ModelManager", models);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQmlComponent component(&engine_);
    component.setData("import QtQuick\nimport QtQuick.Controls\n"
                      "ApplicationWindow { width: 1366; height: 768; visible: true\n"
                      "  LiveView { anchors.fill: parent; anchors.margins: 12 } }\n",
                      QUrl("qrc:/qml/LiveViewHost.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    if (!window_) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    view_ = window_->findChild<QObject*>("liveView");
  }
  ~LiveViewWindow() {
    for (const auto& w : warnings_) ADD_FAILURE() << w.toString().toStdString();
  }

  QQuickWindow* window() const { return window_.get(); }
  QObject* view() const { return view_; }
  // The view's control named `name`, or null.
  QObject* named(const char* name) const { return view_ ? view_->findChild<QObject*>(name) : nullptr; }
  void keep(const QString& name) {
    const QString shots = QCoreApplication::applicationDirPath() + "/screenshots";
    QDir().mkpath(shots);
    QTest::qWait(100);
    EXPECT_TRUE(window_->grabWindow().save(shots + "/" + name + ".png"));
  }

 private:
  QQmlEngine engine_;
  QList<QQmlError> warnings_;
  std::unique_ptr<QQuickWindow> window_;
  QObject* view_ = nullptr;
};

class BackendLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new TempDir();
    sonara::testing::install_generated_whisper(models_->path());
    sonara::testing::install_generated_distribution(models_->path(), "silero-vad-v4", "silero-onnx",
                                                    SONARA_SILERO_MODEL);
    const fs::path wav = models_->path() / "phrase.wav";
    sonara::testing::make_speech_wav(wav, "Good morning everyone. The weather is fine today.");
    const fs::path gap = models_->path() / "gap.wav";
    sonara::testing::make_silence_wav(gap, 1.0);
    sonara::testing::concat_wavs({gap, wav, gap}, models_->path() / "scene.wav");
    speech_ = new std::vector<int16_t>(sonara::testing::read_wav16(models_->path() / "scene.wav").samples);
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete models_;
  }

  void SetUp() override {
    sonara::testing::clear_proxy_env();
    settings_ = std::make_unique<TomlConfigManager>(dir_.path().string());
    settings_->load_config(default_settings());
    themes_ = std::make_unique<SubtitleThemeManager>(*settings_);
  }
  void TearDown() override {
    backend_.reset();  // before the theme manager it points at
    themes_.reset();
  }

  // The engine over this test's task folder, with tagged capped decodes and,
  // when given, a fake live source.
  std::function<std::unique_ptr<SonaraEngine>()> engine_factory(std::shared_ptr<testing::FakeLiveSource> src) {
    return [this, src] {
      EngineSeams s;
      if (src) s.make_audio_source = testing::FakeLiveSource::factory(src);
      s.make_translator = make_translator_;
      s.load_model = [](const voxmill::LoadModelOptions& o) -> std::unique_ptr<voxmill::ASREngine> {
        voxmill::LoadModelOptions capped = o;
        capped.engine_options["max_tokens"] = 6;
        capped.engine_options["temperature_inc"] = 0.0;
        capped.engine_options["n_threads"] = 2;  // CI machines have two cores
        // "第N段" leads each result so the hallucination filter keeps every utterance.
        auto tag = [](int n) { return "第" + std::to_string(n) + "段 "; };
        return std::make_unique<sonara::testing::LabelledEngine>(voxmill::load_model(capped), tag);
      };
      EngineTuning t = tuning_;
      t.recognizer_stop_bound = std::chrono::seconds(120);  // a loaded CI machine decodes slowly
      return std::make_unique<SonaraEngine>(tasks(), s, t);
    };
  }

  Backend& make_backend(std::shared_ptr<testing::FakeLiveSource> src, bool window = true,
                        const std::function<void(BackendSeams&)>& tweak = nullptr) {
    BackendSeams seams;
    seams.make_engine = engine_factory(std::move(src));
    TomlConfigManager* settings = settings_.get();
    seams.template_entry = [settings](const std::string& id) { return TemplateManager(*settings).template_entry(id); };
    seams.translator_kwargs = [](const std::string&) { return Json::object(); };
    seams.proxy_url = [] { return std::optional<std::string>(); };
    seams.models_root = models_->path().string();
    seams.watch_interval = std::chrono::milliseconds(50);
    seams.join_bound = std::chrono::seconds(120);
    seams.subtitle_window = window;
    if (tweak) tweak(seams);
    backend_.reset();  // one backend at a time: the last one's worker ends first
    backend_ = std::make_unique<Backend>(seams);
    // By name, the way the main window hands it over.
    EXPECT_TRUE(QMetaObject::invokeMethod(backend_.get(), "setThemeManager", Q_ARG(QObject*, themes_.get())));
    log_.attach(*backend_);
    return *backend_;
  }

  QVariantMap whisper_options() const {
    return {{"model_id", "whisper-small"}, {"source_lang", "en"}, {"target_lang", "zh"}, {"audio_source", "microphone"}};
  }

  EngineTuning tuning_;  // the engines' tuning (the stop bound is set above)

  fs::path tasks() const { return dir_.path() / "tasks"; }
  size_t task_folders() const {
    if (!fs::exists(tasks())) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tasks())) n += e.is_directory();
    return n;
  }

  static inline TempDir* models_ = nullptr;
  static inline std::vector<int16_t>* speech_ = nullptr;
  std::function<std::unique_ptr<verbalis::Verbalis>(const TranslatorOptions&)> make_translator_;
  TempDir dir_;
  std::unique_ptr<TomlConfigManager> settings_;
  std::unique_ptr<SubtitleThemeManager> themes_;
  std::unique_ptr<Backend> backend_;
  EventLog log_;
};

TEST_F(BackendLiveTest, LiveTaskReachesTheWindowAndTheTaskListInOrder) {
  auto src = std::make_shared<testing::FakeLiveSource>(*speech_);
  Backend& b = make_backend(src);
  // The task list over the same folder, wired as the main window wires it.
  TaskListSeams list_seams;
  list_seams.retranscribe = [](const RetranscribeOptions&) -> RetranscribeResult { throw RuntimeError("unused"); };
  list_seams.template_lookup = [](const std::string&) { return Json::object(); };
  list_seams.translator_kwargs = [](const std::string&) { return Json::object(); };
  list_seams.proxy_url = [] { return std::optional<std::string>(); };
  list_seams.upgrade_config = [](const Json& c) { return c; };
  list_seams.open_path = [](const std::string&) {};
  fs::create_directories(tasks());
  TaskListManager task_list(tasks(), dir_.path() / "tasks.db", list_seams);
  task_list.prepareIndex();
  // By name, as the main window connects them.
  for (const auto& [signal, slot] : std::vector<std::pair<const char*, const char*>>{
           {"taskFinished()", "clearCache()"},
           {"taskSessionCreated(QVariant)", "onTaskSessionCreated(QVariant)"},
           {"taskSaved(QVariant)", "onTaskSaved(QVariant)"}}) {
    const QMetaMethod s = b.metaObject()->method(b.metaObject()->indexOfSignal(signal));
    const QMetaMethod r = task_list.metaObject()->method(task_list.metaObject()->indexOfMethod(slot));
    ASSERT_TRUE(QObject::connect(&b, s, &task_list, r)) << signal;
  }
  auto listed_status = [&task_list]() -> QString {
    const QVariantList items = task_list.queryTasks("", "all", "", 1, 20).toMap().value("items").toList();
    return items.size() == 1 ? items[0].toMap().value("status").toString() : QString();
  };
  ASSERT_TRUE(b.startTask(whisper_options()));
  EXPECT_EQ(b.state(), "starting");
  EXPECT_FALSE(b.startTask(whisper_options()));  // one task at a time
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.latestText().isEmpty(); }, 120000)) << log_.joined();
  EXPECT_EQ(b.state(), "running");
  EXPECT_TRUE(b.isRunning());
  ASSERT_EQ(log_.created.size(), 1u);
  const QString id = log_.created[0].value("task_id").toString();
  EXPECT_EQ(id, b.currentTaskId());
  EXPECT_EQ(log_.created[0].value("status").toString(), "running");
  EXPECT_TRUE(QTest::qWaitFor([&] { return listed_status() == "running"; }, 30000));

  // The window shows what the engine recognised, set on the GUI thread.
  SubtitleOverlay* overlay = b.overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_TRUE(b.latestText().startsWith("第1段"));
  EXPECT_EQ(SubtitleOverlayProbe::label(*overlay)->text(), b.latestText());  // bilingual, no translation
  EXPECT_EQ(SubtitleOverlayProbe::off_thread_deliveries(*overlay), 0);

  ASSERT_TRUE(b.stopTask());
  EXPECT_EQ(b.state(), "stopping");
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  EXPECT_EQ(b.state(), "idle");
  EXPECT_FALSE(log_.off_gui_thread);
  // The refused second start is the one message.
  EXPECT_EQ(log_.joined(), "state:starting error state:running created state:stopping saved state:idle finished");
  EXPECT_EQ(log_.errors, std::vector<QString>{LIVE_TASK_BUSY});
  ASSERT_EQ(log_.saved.size(), 1u);
  EXPECT_EQ(log_.saved[0].value("task_id").toString(), id);
  EXPECT_EQ(log_.saved[0].value("status").toString(), "completed");
  EXPECT_GE(log_.saved[0].value("result_count").toInt(), 1);
  EXPECT_TRUE(fs::exists(tasks() / id.toStdString() / "session.json"));
  EXPECT_TRUE(fs::exists(tasks() / id.toStdString() / "audio.wav"));
  EXPECT_FALSE(b.stopTask());  // nothing left to stop
  EXPECT_TRUE(QTest::qWaitFor([&] { return listed_status() == "completed"; }, 30000)) << listed_status().toStdString();
  // The ended task's last line does not stay in the window.
  EXPECT_EQ(SubtitleOverlayProbe::label(*overlay)->text(), "等待字幕中...");
}

TEST_F(BackendLiveTest, TranslatedSubtitlesShowBothLines) {
  // Google web translation played by a loopback server.
  testing::LoopServer svc([](httplib::Server& server, testing::LoopServer& self) {
    server.Get("/translate_a/single", [&self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.set_content(R"([[["译文","x",null,null,10]],null,"en"])", "application/json");
    });
  });
  std::vector<TranslatorOptions> asked;
  std::mutex asked_mu;
  make_translator_ = [&](const TranslatorOptions& t) {
    {
      std::lock_guard<std::mutex> lock(asked_mu);
      asked.push_back(t);
    }
    verbalis::TranslatorConfig cfg = translator_config(t);
    cfg.services.google_translate = svc.url() + "/translate_a/single";
    cfg.retry.retry_delay = 0.2;
    return std::make_unique<verbalis::Verbalis>(cfg);
  };
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_));
  QVariantMap options = whisper_options();
  options["translate"] = true;
  options["translator_type"] = "google";
  ASSERT_TRUE(b.startTask(options));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.latestTranslation() == "译文"; }, 120000)) << log_.joined();
  // Bilingual: the recognised line above its translation.
  EXPECT_EQ(SubtitleOverlayProbe::label(*b.overlay())->text(), b.latestText() + "\n译文");
  ASSERT_TRUE(b.stopTask());
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  std::lock_guard<std::mutex> lock(asked_mu);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].translator_type, "google");
  EXPECT_EQ(asked[0].source_lang, "en");
  EXPECT_EQ(asked[0].target_lang, "zh");
  EXPECT_GE(svc.requests().size(), 1u);
}

TEST_F(BackendLiveTest, PulseAudioMicrophoneSpeechReachesTheWindow) {
  if (sonara::testing::audio_skip_requested()) GTEST_SKIP() << "audio tests skipped on request";
  SONARA_START_PULSEBOX(box);  // before anything opens the audio layer
  Backend& b = make_backend(nullptr);  // the real capture front, default input = the sink's monitor
  // The preload thread's listing sees the private server's devices.
  QVariantList mics;
  std::thread preload([&] { mics = b.getMicrophones(); });
  preload.join();
  EXPECT_FALSE(mics.isEmpty());

  GuiStallWatch stalls;
  stalls.start();
  ASSERT_TRUE(b.startTask(whisper_options()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() != "starting"; }, 120000)) << log_.joined();
  ASSERT_EQ(b.state(), "running") << log_.joined();
  box->play_file_async((models_->path() / "scene.wav").string());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.latestText().isEmpty(); }, 120000)) << log_.joined();
  stalls.stop();
  double worst = stalls.max_stall_ms();
  double worst_blocked = stalls.max_blocked_ms();
  double worst_busy = stalls.max_busy_ms();
  long long ticks = stalls.ticks();
  box->wait_playback();  // blocks this thread: not counted
  ASSERT_NE(b.overlay(), nullptr);
  EXPECT_EQ(SubtitleOverlayProbe::label(*b.overlay())->text(), b.latestText());
  stalls.start();
  ASSERT_TRUE(b.stopTask());
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  stalls.stop();
  worst = std::max(worst, stalls.max_stall_ms());
  worst_blocked = std::max(worst_blocked, stalls.max_blocked_ms());
  worst_busy = std::max(worst_busy, stalls.max_busy_ms());
  ticks += stalls.ticks();
  // Model load, capture start, recognition and stop all ran off the GUI thread.
  std::cout << "GUI thread's longest stall during the live task: " << worst << " ms, " << worst_blocked
            << " ms without waits for a processor, " << worst_busy << " ms of its own processor time (" << ticks
            << " ticks)\n";
  RecordProperty("gui_max_stall_ms", std::to_string(worst));
  EXPECT_LT(worst_busy, 250.0);
  EXPECT_EQ(log_.joined(), "state:starting state:running created state:stopping saved state:idle finished");
  EXPECT_FALSE(log_.off_gui_thread);
  ASSERT_EQ(log_.saved.size(), 1u);
  EXPECT_GE(log_.saved[0].value("result_count").toInt(), 1);
  EXPECT_TRUE(fs::is_directory(tasks() / log_.saved[0].value("task_id").toString().toStdString()));
}

TEST_F(BackendLiveTest, FailedStartIsShownAndLeavesTheBackendIdle) {
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_));
  TempDir empty;
  QVariantMap options = whisper_options();
  options["models_root"] = QString::fromStdString(empty.path().string());
  ASSERT_TRUE(b.startTask(options));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle"; }, 60000)) << log_.joined();
  EXPECT_EQ(log_.joined(), "state:starting state:idle error");
  ASSERT_EQ(log_.errors.size(), 1u);
  EXPECT_FALSE(log_.errors[0].isEmpty());
  EXPECT_EQ(b.lastError(), log_.errors[0]);
  EXPECT_TRUE(b.lastErrorNeedsModel());  // no model installed there
  EXPECT_EQ(user_notices().lastNotice(), log_.errors[0]);  // the main window's bar shows it
  EXPECT_EQ(b.overlay(), nullptr);  // no window for a task that never ran
  EXPECT_EQ(task_folders(), 0u);
  EXPECT_FALSE(log_.off_gui_thread);

  // A template that is gone is refused the same way, and a new start works.
  ASSERT_TRUE(b.startTask({{"template_id", "gone"}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.errors.size() == 2; }, 60000)) << log_.joined();
  EXPECT_EQ(log_.errors[1], "模板不存在: gone");
  EXPECT_FALSE(b.lastErrorNeedsModel());
  EXPECT_EQ(b.state(), "idle");
}

TEST_F(BackendLiveTest, StopWhileStartingEndsAndSavesTheTask) {
  // Paced at real time with a one-second start buffer: start() takes a while.
  testing::FakeLiveSourceOptions paced;
  paced.speed = 1.0;
  auto src = std::make_shared<testing::FakeLiveSource>(*speech_, paced);
  Backend& b = make_backend(src, /*window=*/false);
  QVariantMap options = whisper_options();
  options["start_buffer"] = 1.0;
  ASSERT_TRUE(b.startTask(options));
  ASSERT_TRUE(b.stopTask());
  EXPECT_EQ(b.state(), "stopping");
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  EXPECT_EQ(log_.joined(), "state:starting state:stopping created saved state:idle finished");
  EXPECT_EQ(b.state(), "idle");
  ASSERT_EQ(log_.saved.size(), 1u);
  EXPECT_TRUE(fs::exists(tasks() / log_.saved[0].value("task_id").toString().toStdString() / "session.json"));
}

TEST_F(BackendLiveTest, TaskTheEngineEndsByItselfIsSavedAndReported) {
  testing::FakeLiveSourceOptions failing;
  failing.speed = 4.0;
  failing.fail_after_chunks = 40;
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_, failing), /*window=*/false);
  ASSERT_TRUE(b.startTask(whisper_options()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  EXPECT_EQ(log_.joined(), "state:starting state:running created saved state:idle error finished");
  ASSERT_EQ(log_.errors.size(), 1u);
  EXPECT_EQ(log_.errors[0], LIVE_TASK_ENDED);
  EXPECT_EQ(b.state(), "idle");
}

// A live task past what the reader of session.json takes (a run of some
// 400,000 results; here a limit of no result at all) is saved with the
// results that fit, and the desktop says in one sentence how many are only in
// script.txt, as the command line does.
TEST_F(BackendLiveTest, ATaskSavedWithoutSomeOfItsResultsSaysSo) {
  tuning_.task_state_limits.max_values = 40;  // the final record without results takes 30
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_), /*window=*/false);
  ASSERT_TRUE(b.startTask(whisper_options()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.latestText().isEmpty(); }, 120000)) << log_.joined();
  ASSERT_TRUE(b.stopTask());
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  EXPECT_EQ(log_.joined(), "state:starting state:running created state:stopping saved state:idle error finished");
  ASSERT_EQ(log_.saved.size(), 1u);
  const std::string id = log_.saved[0].value("task_id").toString().toStdString();
  EXPECT_EQ(log_.saved[0].value("status").toString(), "completed");
  EXPECT_EQ(log_.saved[0].value("result_count").toInt(), 0);
  const size_t entries = [&] {
    const std::string script = sonara::testing::read_file(tasks() / id / "script.txt");
    size_t n = 0;
    while (script.find("\n[" + std::to_string(n + 1) + "]\n") != std::string::npos) ++n;
    return n;
  }();
  ASSERT_GE(entries, 1u);
  ASSERT_EQ(log_.errors.size(), 1u);
  EXPECT_EQ(log_.errors[0].toStdString(), "任务 " + id + " 另有 " + std::to_string(entries) +
                                              " 条结果超出 session.json 的读取上限，只保存在 script.txt 中");
}

TEST_F(BackendLiveTest, SubtitleWindowTakesAndStoresItsSettings) {
  themes_->saveOverlayPosition(120, 90);
  themes_->saveCurrentConfig("width", 640);
  themes_->saveCurrentConfig("display_mode", "source");
  Backend& b = make_backend(nullptr);
  b.showSubtitleWindow();
  SubtitleOverlay* overlay = b.overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->get_position(), std::make_pair(120, 90));
  EXPECT_EQ(SubtitleOverlayProbe::stored_width(*overlay), 640);
  EXPECT_EQ(SubtitleOverlayProbe::display_mode(*overlay), "source");
  // A tool window: closing the main window still ends the program.
  EXPECT_FALSE(overlay->testAttribute(Qt::WA_QuitOnClose));

  // What the window reports lands in the settings file.
  Q_EMIT overlay->positionChanged(300, 200);
  Q_EMIT overlay->widthChanged(900);
  Q_EMIT overlay->fontSizeChanged(30);
  Q_EMIT overlay->framelessChanged(false);
  overlay->set_display_mode("target");
  TomlConfigManager reread(dir_.path().string());
  reread.load_config();
  const Json current = reread.get("subtitle.current");
  EXPECT_EQ(current["position_x"], 300);
  EXPECT_EQ(current["position_y"], 200);
  EXPECT_EQ(current["width"], 900);
  EXPECT_EQ(current["font_size"], 30);
  EXPECT_EQ(current["frameless"], false);
  EXPECT_EQ(current["display_mode"], "target");

  // A theme change reaches the open window.
  const QString theme_id = themes_->getCurrentConfig().value("theme_id").toString();
  ASSERT_TRUE(themes_->updateTheme(theme_id, {{"font_color", "#00FF00"}}));
  EXPECT_EQ(SubtitleOverlayProbe::font_color(*overlay), "#00FF00");
  EXPECT_TRUE(log_.errors.empty());
}

TEST_F(BackendLiveTest, StoredPlaceOffEveryScreenIsNotUsed) {
  themes_->saveOverlayPosition(-30000, 40000);
  Backend& b = make_backend(nullptr);
  b.showSubtitleWindow();
  ASSERT_NE(b.overlay(), nullptr);
  EXPECT_NE(b.overlay()->get_position(), std::make_pair(-30000, 40000));
}

TEST_F(BackendLiveTest, DeviceListsFromAnotherThreadWaitForTheWorker) {
  BackendSeams seams;
  std::atomic<int> listings{0};
  seams.make_engine = [&listings] {
    EngineSeams s;
    s.list_devices = [&listings] {
      ++listings;
      return std::vector<AudioDeviceInfo>{Json{{"index", 4}, {"name", "麦克风"}, {"channels", 1}, {"rate", 48000.0}}};
    };
    s.list_loopback_devices = []() -> std::vector<AudioDeviceInfo> { throw MissingFacilityError("没有内录"); };
    return std::make_unique<SonaraEngine>(std::nullopt, s);
  };
  seams.subtitle_window = false;
  Backend b(seams);
  QSignalSpy changed(&b, &Backend::devicesChanged);
  QVariantList from_preload;
  std::string loopback_failure;
  std::thread preload([&] {
    from_preload = b.getMicrophones();  // a failing loopback listing does not take the microphones down
    try {
      b.getLoopbackDevices();
    } catch (const std::exception& e) {
      loopback_failure = e.what();  // the preload logs it
    }
  });
  preload.join();
  EXPECT_EQ(loopback_failure, "没有内录");
  ASSERT_EQ(from_preload.size(), 1);
  EXPECT_EQ(from_preload[0].toMap().value("name").toString(), "麦克风");
  EXPECT_EQ(from_preload[0].toMap().value("index").toInt(), 4);
  // The GUI thread gets the cache at once, without listing again.
  EXPECT_EQ(b.getMicrophones().size(), 1);
  EXPECT_TRUE(b.getLoopbackDevices().isEmpty());
  EXPECT_EQ(listings.load(), 1);
  b.refreshDevices();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listings.load() == 2 && changed.count() >= 2; }, 10000));
}

// The live view against a real backend: it loads without a QML warning, fills
// its device list from the worker, hands the backend options it accepts, and
// shows a failed start.
TEST_F(BackendLiveTest, LiveViewDrivesTheBackend) {
  BackendSeams seams;
  seams.make_engine = [this] {
    EngineSeams s;
    s.list_devices = [] {
      return std::vector<AudioDeviceInfo>{Json{{"index", 7}, {"name", "USB 麦克风"}, {"channels", 1}, {"rate", 44100.0}}};
    };
    s.list_loopback_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    return std::make_unique<SonaraEngine>(tasks(), s);
  };
  TempDir empty;
  seams.models_root = empty.path().string();  // nothing installed: the start fails
  seams.translator_kwargs = [](const std::string&) { return Json::object(); };
  seams.proxy_url = [] { return std::optional<std::string>(); };
  seams.subtitle_window = false;
  Backend b(seams);
  TemplateManager templates(*settings_);
  TaskTemplate meeting;
  meeting.name = "会议";
  meeting.audio_source = "microphone";
  meeting.source_lang = "ja";
  ASSERT_TRUE(templates.save_template("", meeting));
  weightkit::ModelManagementSeams ms;
  ms.catalog_source = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "model_catalog.json";
  ms.data_dir = dir_.path() / "data";
  weightkit::ModelManagement management(ms);
  ModelManager models(management);

  QQmlEngine engine;
  QList<QQmlError> warnings;
  QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& w) { warnings += w; });
  engine.rootContext()->setContextProperty("Backend", &b);
  engine.rootContext()->setContextProperty("TemplateManager", &templates);
  engine.rootContext()->setContextProperty("TranslatorManager", QVariant::fromValue<QObject*>(nullptr));
  engine.rootContext()->setContextProperty("ModelManager", &models);
  QQmlComponent component(&engine, QUrl("qrc:/qml/LiveView.qml"));
  std::unique_ptr<QObject> view(component.create());
  ASSERT_NE(view, nullptr) << component.errorString().toStdString();

  QObject* device = view->findChild<QObject*>("liveDevice");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return device->property("count").toInt() == 2; }, 10000));

  QVariant returned;
  ASSERT_TRUE(QMetaObject::invokeMethod(view.get(), "options", Q_RETURN_ARG(QVariant, returned)));
  if (returned.canConvert<QJSValue>()) returned = returned.value<QJSValue>().toVariant();
  const LivePlan plan = plan_live_task(from_qvariant(returned), sources_with(Json::object()));
  EXPECT_EQ(plan.start.audio_source, "microphone");
  EXPECT_EQ(plan.start.device_index, std::nullopt);
  EXPECT_EQ(plan.start.source_lang, "en");
  EXPECT_EQ(plan.start.target_lang, "zh");
  EXPECT_FALSE(plan.translator);
  EXPECT_EQ(plan.start.model_id, std::nullopt);  // "默认模型"

  // Picking a catalog model hands its model, distribution and engine over.
  QObject* model = view->findChild<QObject*>("liveModel");
  ASSERT_NE(model, nullptr);
  ASSERT_GT(model->property("count").toInt(), 1);
  int whisper = -1;
  for (int i = 0; i < model->property("count").toInt() && whisper < 0; ++i) {
    QString text;
    QMetaObject::invokeMethod(model, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
    if (text.contains("pywhispercpp-ggml") && text.contains("Small")) whisper = i;
  }
  ASSERT_GE(whisper, 0);
  model->setProperty("currentIndex", whisper);
  ASSERT_TRUE(QMetaObject::invokeMethod(view.get(), "options", Q_RETURN_ARG(QVariant, returned)));
  if (returned.canConvert<QJSValue>()) returned = returned.value<QJSValue>().toVariant();
  const LivePlan chosen = plan_live_task(from_qvariant(returned), sources_with(Json::object()));
  EXPECT_EQ(chosen.start.model_id, std::optional<std::string>("whisper-small"));
  EXPECT_EQ(chosen.start.distribution, std::optional<std::string>("pywhispercpp-ggml"));
  EXPECT_TRUE(chosen.start.engine.has_value());

  // With a template chosen, the template decides.
  QObject* template_choice = view->findChild<QObject*>("liveTemplate");
  ASSERT_NE(template_choice, nullptr);
  ASSERT_EQ(template_choice->property("count").toInt(), 2);
  template_choice->setProperty("currentIndex", 1);
  EXPECT_FALSE(model->property("enabled").toBool());
  ASSERT_TRUE(QMetaObject::invokeMethod(view.get(), "options", Q_RETURN_ARG(QVariant, returned)));
  if (returned.canConvert<QJSValue>()) returned = returned.value<QJSValue>().toVariant();
  LivePlanSources from_settings = sources_with(Json::object());
  from_settings.template_entry = [&templates](const std::string& id) { return templates.template_entry(id); };
  EXPECT_EQ(plan_live_task(from_qvariant(returned), from_settings).start.source_lang, "ja");
  template_choice->setProperty("currentIndex", 0);

  QObject* start = view->findChild<QObject*>("liveStartButton");
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(start, "clicked"));
  EXPECT_EQ(b.state(), "starting");
  QObject* error = view->findChild<QObject*>("liveError");
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !error->property("text").toString().isEmpty(); }, 60000));
  EXPECT_EQ(error->property("text").toString(), b.lastError());
  EXPECT_EQ(b.state(), "idle");
  EXPECT_TRUE(view->findChild<QObject*>("liveStartButton")->property("enabled").toBool());
  for (const auto& w : warnings) ADD_FAILURE() << w.toString().toStdString();
}

// The live view over a real backend: a start that failed for a missing model
// is shown once in the view with a way to the models view; the next start that
// works clears it; recognition falling behind is shown, not only logged.
TEST_F(BackendLiveTest, LiveViewShowsFailuresOnceAndTheBacklogWarning) {
  tuning_.backlog_warning_seconds = 0.0;  // any speech waiting for recognition counts
  // The scene three times over, all queued at once: while the first phrase is
  // being recognised the others wait behind it, which is what the warning counts.
  testing::FakeLiveSourceOptions repeated;
  repeated.total_samples = static_cast<int64_t>(speech_->size()) * 3;
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_, repeated), /*window=*/false);
  TemplateManager templates(*settings_);
  LiveViewWindow live(b, &templates, nullptr);
  QObject* view = live.view();
  ASSERT_NE(view, nullptr);
  auto keep = [&](const char* name) { live.keep(name); };
  QObject* error = view->findChild<QObject*>("liveError");
  QObject* to_models = view->findChild<QObject*>("liveGoToModels");
  QObject* warning = view->findChild<QObject*>("liveWarning");
  ASSERT_TRUE(error && to_models && warning);
  EXPECT_FALSE(to_models->property("visible").toBool());

  TempDir empty;
  QVariantMap options = whisper_options();
  options["models_root"] = QString::fromStdString(empty.path().string());
  ASSERT_TRUE(b.startTask(options));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !error->property("text").toString().isEmpty(); }, 60000));
  EXPECT_EQ(error->property("text").toString(), b.lastError());
  EXPECT_TRUE(to_models->property("visible").toBool());
  keep("live-missing-model");
  QSignalSpy open_models(view, SIGNAL(openModelsRequested(QVariant)));
  ASSERT_TRUE(QMetaObject::invokeMethod(to_models, "clicked"));
  EXPECT_EQ(open_models.count(), 1);

  // The next start (the view's own button, the default model) works: the old
  // failure goes at once.
  ASSERT_TRUE(QMetaObject::invokeMethod(view->findChild<QObject*>("liveStartButton"), "clicked"));
  EXPECT_TRUE(error->property("text").toString().isEmpty());
  EXPECT_FALSE(to_models->property("visible").toBool());
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "running"; }, 120000)) << log_.joined();
  EXPECT_TRUE(error->property("text").toString().isEmpty()) << error->property("text").toString().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !warning->property("text").toString().isEmpty(); }, 60000));
  const QString shown = warning->property("text").toString();
  EXPECT_TRUE(shown.startsWith("识别积压: ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("可换用更小或更快的模型")) << shown.toStdString();
  keep("live-backlog-warning");
  ASSERT_TRUE(QMetaObject::invokeMethod(view->findChild<QObject*>("liveStopButton"), "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  // Nothing is recognised any more: nothing falls behind.
  EXPECT_TRUE(warning->property("text").toString().isEmpty()) << warning->property("text").toString().toStdString();
  EXPECT_FALSE(warning->property("visible").toBool());
  // A new start begins without an old warning.
  ASSERT_TRUE(b.startTask(options));
  EXPECT_TRUE(warning->property("text").toString().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle"; }, 60000));
}

// A start failed for a missing model; once that model is installed (the
// models view's download ends, the model list changes) the live view no
// longer says it is missing.
TEST_F(BackendLiveTest, LiveViewDropsTheMissingModelOnceItIsInstalled) {
  Backend& b = make_backend(nullptr, /*window=*/false);
  sonara::testing::ModelHubEnv hub;
  hub.hub.add_file(sonara::testing::kWhisperRepo, sonara::testing::kWhisperFile, std::string(64 * 1024, 'w'));
  ModelManager models(hub.mm);
  TemplateManager templates(*settings_);
  LiveViewWindow live(b, &templates, &models);
  QObject* view = live.view();
  ASSERT_NE(view, nullptr);
  QObject* error = view->findChild<QObject*>("liveError");
  QObject* to_models = view->findChild<QObject*>("liveGoToModels");
  ASSERT_TRUE(error && to_models);

  QVariantMap options = whisper_options();
  options["models_root"] = QString::fromStdString(hub.models_root().string());
  ASSERT_TRUE(b.startTask(options));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle" && !b.lastError().isEmpty(); }, 60000));
  ASSERT_TRUE(b.lastErrorNeedsModel()) << b.lastError().toStdString();
  EXPECT_EQ(b.missingModel().value("model_id").toString(), "whisper-small");
  EXPECT_TRUE(to_models->property("visible").toBool());

  // The model list changing without that model changes nothing.
  ASSERT_TRUE(models.refreshModelCatalog());
  QCoreApplication::processEvents();
  EXPECT_FALSE(error->property("text").toString().isEmpty());
  EXPECT_TRUE(to_models->property("visible").toBool());

  // The models view downloads it.
  ASSERT_NO_FATAL_FAILURE(
      install_and_see_the_failure_go(models, "whisper-small", "pywhispercpp-ggml", error, to_models));
  EXPECT_FALSE(b.lastErrorNeedsModel());
}

// The live view over a real backend whose translator cannot reach its service
// (Microsoft translation with its endpoints on a closed port, as without a
// network): the view says once, with the cause, that translation failed and
// counts the lines left without one; the next start clears it.
TEST_F(BackendLiveTest, LiveViewSaysOnceThatTranslationFailsAndCountsTheLines) {
  make_translator_ = [](const TranslatorOptions& t) {
    verbalis::TranslatorConfig cfg = translator_config(t);
    cfg.services.microsoft_auth = "http://127.0.0.1:1/translate/auth";
    cfg.services.microsoft_translate = "http://127.0.0.1:1/translate";
    cfg.retry.retry_delay = 0.05;
    return std::make_unique<verbalis::Verbalis>(cfg);
  };
  testing::FakeLiveSourceOptions twice;
  twice.total_samples = static_cast<int64_t>(speech_->size()) * 2;
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_, twice), /*window=*/false);
  TemplateManager templates(*settings_);
  LiveViewWindow live(b, &templates, nullptr);
  QObject* view = live.view();
  ASSERT_NE(view, nullptr);
  QObject* issue = view->findChild<QObject*>("liveTranslationIssue");
  ASSERT_NE(issue, nullptr);
  EXPECT_FALSE(issue->property("visible").toBool());

  QVariantMap options = whisper_options();
  options["translate"] = true;
  options["translator_type"] = "microsoft";
  ASSERT_TRUE(b.startTask(options));
  // Every line fails; the sentence keeps its place and counts on.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.untranslatedLines() >= 2; }, 120000)) << log_.joined();
  const QString said = issue->property("text").toString();
  EXPECT_TRUE(issue->property("visible").toBool());
  EXPECT_TRUE(said.startsWith("翻译失败: 无法连接到服务器，请检查网络连接。")) << said.toStdString();
  EXPECT_TRUE(said.contains("这个问题不会自行恢复")) << said.toStdString();  // repeating cannot mend it
  EXPECT_TRUE(said.endsWith(QString("已有 %1 行字幕没有译文。").arg(b.untranslatedLines()))) << said.toStdString();
  EXPECT_EQ(said.count("翻译失败"), 1);
  EXPECT_TRUE(b.latestTranslation().isEmpty());
  EXPECT_TRUE(b.lastError().isEmpty());  // not a failed task: the subtitles go on
  for (QSize size : {QSize(1366, 768), QSize(1920, 1080)}) {
    live.window()->resize(size);
    QTest::qWait(150);
    auto* label = qobject_cast<QQuickItem*>(issue);
    ASSERT_NE(label, nullptr);
    // The whole sentence inside the window.
    EXPECT_LE(label->mapToScene(QPointF(0, label->height())).y(), size.height());
    EXPECT_LE(label->mapToScene(QPointF(label->width(), 0)).x(), size.width());
    live.keep(QString("live-translation-failed-%1x%2").arg(size.width()).arg(size.height()));
  }
  ASSERT_TRUE(b.stopTask());
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  // Still there after the stop, for the user to read; gone at the next start.
  EXPECT_FALSE(issue->property("text").toString().isEmpty());
  ASSERT_TRUE(QMetaObject::invokeMethod(view->findChild<QObject*>("liveStartButton"), "clicked"));
  EXPECT_TRUE(issue->property("text").toString().isEmpty());
  EXPECT_FALSE(issue->property("visible").toBool());
  EXPECT_EQ(b.untranslatedLines(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "running" || b.state() == "idle"; }, 120000));
  b.stopTask();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle"; }, 120000));
}

// The index of the live view's model entry for this catalog model, or -1.
int live_model_index(QObject* box, const QString& model_id, const QString& distribution) {
  const QVariantList entries = plain_value(box->property("model")).toList();
  for (int i = 0; i < entries.size(); ++i) {
    const QVariantMap value = plain_value(plain_value(entries[i]).toMap().value("value")).toMap();
    if (value.value("model_id") == model_id && value.value("distribution") == distribution) return i;
  }
  return -1;
}

// A start without its speech model, for either way of choosing it in the live
// view ("默认模型" or the model by name): the view names the model by its
// catalog name and says what to do (the engine's own text stays in the log),
// its button asks for the models view showing that model, and once the models
// view has installed it the failure and the button go, with no notice of
// their own.
TEST_F(BackendLiveTest, LiveViewNamesTheMissingModelAndDropsItOnceInstalledForEitherChoice) {
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "model chosen by name" : "默认模型");
    sonara::testing::ModelHubEnv hub;
    hub.hub.add_file(sonara::testing::kWhisperRepo, sonara::testing::kWhisperFile, std::string(64 * 1024, 'w'));
    sonara::testing::install_generated_distribution(hub.models_root(), "silero-vad-v4", "silero-onnx",
                                                    SONARA_SILERO_MODEL);
    Backend& b = make_backend(nullptr, /*window=*/false, [&](BackendSeams& s) {
      s.models_root = hub.models_root().string();
      s.models = &hub.mm;
    });
    ModelManager models(hub.mm);
    TemplateManager templates(*settings_);
    LiveViewWindow live(b, &templates, &models);
    QObject* view = live.view();
    ASSERT_NE(view, nullptr);
    QObject* error = live.named("liveError");
    QObject* to_models = live.named("liveGoToModels");
    QObject* choice = live.named("liveModel");
    ASSERT_TRUE(error && to_models && choice);
    const int whisper = live_model_index(choice, "whisper-small", "pywhispercpp-ggml");
    ASSERT_GT(whisper, 0);
    choice->setProperty("currentIndex", by_name ? whisper : 0);
    QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);

    ASSERT_TRUE(QMetaObject::invokeMethod(live.named("liveStartButton"), "clicked"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle" && !b.lastError().isEmpty(); }, 60000));
    const QString said = error->property("text").toString();
    EXPECT_EQ(said, "语音识别模型 Whisper Small（pywhispercpp-ggml）未安装。请前往模型页下载后再开始。");
    EXPECT_FALSE(said.contains('`'));
    EXPECT_FALSE(said.contains(QString::fromStdString(hub.models_root().string())));
    ASSERT_TRUE(b.lastErrorNeedsModel());
    EXPECT_EQ(b.missingModel().value("model_id").toString(), "whisper-small");
    EXPECT_EQ(b.missingModel().value("distribution").toString(), "pywhispercpp-ggml");
    EXPECT_EQ(b.missingModel().value("kind").toString(), "asr");
    EXPECT_TRUE(to_models->property("visible").toBool());
    if (!by_name) live.keep("live-missing-model-named");

    QSignalSpy open_models(view, SIGNAL(openModelsRequested(QVariant)));
    ASSERT_TRUE(QMetaObject::invokeMethod(to_models, "clicked"));
    ASSERT_EQ(open_models.count(), 1);
    const QVariantMap asked = plain_value(open_models.at(0).at(0)).toMap();
    EXPECT_EQ(asked.value("model_id").toString(), "whisper-small");
    EXPECT_EQ(asked.value("distribution").toString(), "pywhispercpp-ggml");

    ASSERT_NO_FATAL_FAILURE(
      install_and_see_the_failure_go(models, "whisper-small", "pywhispercpp-ggml", error, to_models));
    EXPECT_FALSE(b.lastErrorNeedsModel());
    for (const auto& args : notices) {
      EXPECT_FALSE(args.at(0).toString().contains("解析模型")) << args.at(0).toString().toStdString();
    }
  }
}

// A start whose voice-activity model is not installed. With the hub out of
// reach the view says so in one Chinese sentence with the cause and offers
// the models view, and that failure goes once the models view installed the
// model. With the hub up the start downloads it first, saying so with its
// progress in the text's own colour, and the task then runs.
TEST_F(BackendLiveTest, LiveViewTellsOfTheVoiceActivityModelItDownloads) {
  sonara::testing::ModelHubEnv hub;
  sonara::testing::install_generated_whisper(hub.models_root());
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_), /*window=*/false,
                            [&](BackendSeams& s) {
                              s.models_root = hub.models_root().string();
                              s.models = &hub.mm;
                            });
  ModelManager models(hub.mm);
  TemplateManager templates(*settings_);
  LiveViewWindow live(b, &templates, &models);
  QObject* error = live.named("liveError");
  QObject* to_models = live.named("liveGoToModels");
  QObject* preparation = live.named("livePreparation");
  ASSERT_TRUE(error && to_models && preparation);
  QObject* start = live.named("liveStartButton");

  // 1. The hub cannot be reached.
  {
    sonara::testing::ScopedEnv down("MODELSCOPE_DOMAIN", std::string("http://127.0.0.1:1"));
    ASSERT_TRUE(QMetaObject::invokeMethod(start, "clicked"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle" && !b.lastError().isEmpty(); }, 120000))
        << log_.joined();
  }
  const QString said = error->property("text").toString();
  EXPECT_TRUE(said.startsWith("语音活动检测模型 Silero VAD v4（silero-onnx）下载失败: 无法连接到服务器"))
      << said.toStdString();
  EXPECT_TRUE(said.endsWith("可前往模型页下载后再开始。")) << said.toStdString();
  for (const char* raw : {"http", "network", "connect", "127.0.0.1"}) {
    EXPECT_FALSE(said.contains(QString::fromLatin1(raw), Qt::CaseInsensitive)) << raw;
  }
  EXPECT_TRUE(to_models->property("visible").toBool());
  EXPECT_EQ(b.missingModel().value("model_id").toString(), "silero-vad-v4");
  EXPECT_EQ(b.missingModel().value("kind").toString(), "vad");
  EXPECT_TRUE(preparation->property("text").toString().isEmpty());
  live.keep("live-vad-download-failed");

  // 2. The models view installs it: the failure goes.
  const std::string silero = read_file_bytes(SONARA_SILERO_MODEL);
  hub.hub.add_file("voxmill/silero-vad-v4-silero-onnx", "silero_vad.onnx", silero);
  ASSERT_NO_FATAL_FAILURE(install_and_see_the_failure_go(models, "silero-vad-v4", "silero-onnx", error, to_models));

  // 3. Gone again, the hub slow: the start says it downloads, with progress.
  ASSERT_TRUE(models.removeModel("silero-vad-v4", "silero-onnx"));
  hub.hub.pace_file("voxmill/silero-vad-v4-silero-onnx", "silero_vad.onnx", silero.size() / 20,
                    std::chrono::milliseconds(100));
  std::vector<std::pair<QString, int>> steps;
  QObject::connect(&b, &Backend::preparationChanged,
                   [&] { steps.emplace_back(b.preparation(), b.preparationPercent()); });
  ASSERT_TRUE(QMetaObject::invokeMethod(start, "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.preparationPercent() > 0 || b.state() != "starting"; }, 60000));
  const QString downloading = preparation->property("text").toString();
  EXPECT_TRUE(downloading.startsWith("正在下载语音活动检测模型 Silero VAD v4（silero-onnx）"))
      << downloading.toStdString();
  EXPECT_TRUE(preparation->property("visible").toBool());
  // Red is for failures.
  EXPECT_NE(preparation->property("color").value<QColor>(), QColor("#b00020"));
  live.keep("live-vad-downloading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() != "starting"; }, 120000)) << log_.joined();
  ASSERT_EQ(b.state(), "running") << b.lastError().toStdString();
  EXPECT_TRUE(preparation->property("text").toString().isEmpty());
  EXPECT_TRUE(b.lastError().isEmpty());
  int highest = -1;
  for (const auto& step : steps) highest = std::max(highest, step.second);
  EXPECT_GT(highest, 0);
  ASSERT_TRUE(b.stopTask());
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle"; }, 120000));

  // 4. 停止 while it downloads: the download ends, the task never starts,
  // and nothing is said to have failed.
  ASSERT_TRUE(models.removeModel("silero-vad-v4", "silero-onnx"));
  hub.hub.pace_file("voxmill/silero-vad-v4-silero-onnx", "silero_vad.onnx", silero.size() / 100,
                    std::chrono::milliseconds(100));
  ASSERT_TRUE(QMetaObject::invokeMethod(start, "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !preparation->property("text").toString().isEmpty(); }, 60000));
  const size_t tasks_before = task_folders();
  ASSERT_TRUE(QMetaObject::invokeMethod(live.named("liveStopButton"), "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.state() == "idle"; }, 5000)) << b.state().toStdString();
  EXPECT_TRUE(preparation->property("text").toString().isEmpty());
  EXPECT_TRUE(b.lastError().isEmpty()) << b.lastError().toStdString();
  EXPECT_EQ(task_folders(), tasks_before);
}

// The subtitle shown belongs to the task that produced it: a new start and a
// start that is refused leave no line of the task before.
TEST_F(BackendLiveTest, LiveViewDropsTheLastTasksSubtitleAtTheNextStart) {
  Backend& b = make_backend(std::make_shared<testing::FakeLiveSource>(*speech_), /*window=*/false);
  TemplateManager templates(*settings_);
  LiveViewWindow live(b, &templates, nullptr);
  QObject* subtitle = live.named("liveSubtitle");
  ASSERT_NE(subtitle, nullptr);
  const QString waiting = subtitle->property("text").toString();

  ASSERT_TRUE(b.startTask(whisper_options()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.latestText().isEmpty(); }, 120000)) << log_.joined();
  EXPECT_EQ(subtitle->property("text").toString(), b.latestText());
  ASSERT_TRUE(b.stopTask());
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.has("finished"); }, 120000)) << log_.joined();
  EXPECT_NE(subtitle->property("text").toString(), waiting);  // kept for reading after the stop

  // A start refused (its template is gone): the old line does not stay.
  ASSERT_TRUE(b.startTask({{"template_id", "gone"}}));
  EXPECT_EQ(subtitle->property("text").toString(), waiting);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.lastError().isEmpty(); }, 60000));
  EXPECT_EQ(subtitle->property("text").toString(), waiting);
  EXPECT_EQ(live.named("liveTranslation")->property("text").toString(), "");
}

}  // namespace
}  // namespace sonara::gui
