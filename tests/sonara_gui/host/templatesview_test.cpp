// The templates view over real templates, a real translator list and a real
// model manager on the shipped catalog, offscreen: the model picker lists each
// distribution by name and fills model, distribution and engine; a model left
// with "自动" fields is saved as a live task would run it, so a re-transcription
// accepts the template; a new template listens where a live task does; the
// sources and translators carry the names every view uses. Any QML warning
// fails the test.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/modelhubenv.h"
#include "support/testutil.h"
#include "viewhost.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;

class TemplatesViewTest : public ::testing::Test {
 protected:
  explicit TemplatesViewTest(TomlConfigOptions options = {}) : options_(std::move(options)) {}
  void SetUp() override { settings_.load_config(Json::object()); }

  void load() {
    host_.set("TemplateManager", &templates_);
    host_.set("TranslatorManager", &translators_);
    host_.set("ModelManager", &models_);
    host_.set("UserNotices", &notices_);
    host_.set("Backend", nullptr);
    ASSERT_TRUE(host_.load("TemplatesView"));
  }

  QObject* named(const char* name) {
    QObject* o = host_.named(name);
    EXPECT_NE(o, nullptr) << name;
    return o;
  }
  static QVariantList list_of(const QVariant& v) { return ViewHost::plain(v).toList(); }
  // The display texts of a combo box's entries.
  QStringList texts_of(const char* box) {
    QStringList out;
    for (const QVariant& e : list_of(named(box)->property("model"))) out << e.toMap().value("text").toString();
    return out;
  }
  // Chooses entry `index` of a combo box as a click on it does.
  void activate(const char* box, int index) {
    QObject* b = named(box);
    b->setProperty("currentIndex", index);
    ASSERT_TRUE(QMetaObject::invokeMethod(b, "activated", Q_ARG(int, index)));
  }
  QString text(const char* field) { return named(field)->property("text").toString(); }
  void save(const char* name) {
    named("templateName")->setProperty("text", QString::fromUtf8(name));
    ASSERT_TRUE(QMetaObject::invokeMethod(named("templateSave"), "clicked"));
  }
  Json stored(const char* name) {
    for (const auto& t : templates_.template_list())
      if (t.value("name", "") == name) return t;
    return Json::object();
  }

  sonara::testing::ModelHubEnv env_;
  sonara::testing::TempDir tmp_;
  TomlConfigOptions options_;
  TomlConfigManager settings_{tmp_.path().string(), "config.toml", options_};
  MemoryCredentialStore store_;
  SecretSettings secrets_{store_, settings_};
  UserNotices notices_;
  TemplateManager templates_{settings_};
  TranslatorManager translators_{TranslatorManagerOptions{&secrets_, {}, [] { return std::optional<std::string>(); }}};
  ModelManager models_{ModelManagerOptions{&env_.mm, &notices_, std::chrono::seconds(5)}};
  ViewHost host_;
  std::vector<std::string>& warnings_ = host_.warnings();
};

TEST_F(TemplatesViewTest, ThePickerFillsTheModelAndAutoFieldsResolveAsALiveTaskDoes) {
  load();
  // Every distribution by its display name and distribution id.
  const QStringList picks = texts_of("templateModelPick");
  const QVariantList rows = models_.getDownloadableModels("asr");
  ASSERT_FALSE(rows.isEmpty());
  ASSERT_EQ(picks.size(), rows.size() + 1);
  int whisper = -1;
  for (int i = 1; i < picks.size(); ++i) {
    SCOPED_TRACE(picks[i].toStdString());
    EXPECT_FALSE(picks[i].contains("undefined"));
    const QVariantMap row = list_of(named("templateModelPick")->property("model"))[i].toMap()["row"].toMap();
    EXPECT_TRUE(picks[i].contains(row["distribution"].toString()));
    if (row["model_id"] == "whisper-small" && row["distribution"] == "pywhispercpp-ggml") whisper = i;
  }
  ASSERT_GT(whisper, 0);

  // Picking fills all three fields; the saved template carries them.
  activate("templateModelPick", whisper);
  EXPECT_EQ(text("templateModel"), "whisper-small");
  EXPECT_EQ(text("templateDistribution"), "pywhispercpp-ggml");
  EXPECT_EQ(text("templateEngine"), "pywhispercpp");
  save("会议");
  Json picked = stored("会议");
  EXPECT_EQ(picked.value("model_id", ""), "whisper-small");
  EXPECT_EQ(picked.value("distribution", ""), "pywhispercpp-ggml");
  EXPECT_EQ(picked.value("engine", ""), "pywhispercpp");

  // A model typed with distribution and engine left to "自动": saved as the
  // live run resolves the same choice.
  ASSERT_TRUE(QMetaObject::invokeMethod(named("templateNew"), "clicked"));
  named("templateModel")->setProperty("text", "whisper-small");
  save("自动");
  const weightkit::ResolvedModel live = env_.mm.resolve_asr_model({.model_id = "whisper-small"});
  Json automatic = stored("自动");
  EXPECT_EQ(automatic.value("model_id", ""), live.model_id);
  EXPECT_EQ(automatic.value("distribution", ""), live.distribution);
  EXPECT_EQ(automatic.value("engine", ""), live.engine);
  EXPECT_EQ(text("templateDistribution").toStdString(), live.distribution);
  EXPECT_FALSE(live.distribution.empty());

  // Such a template is one a re-transcription runs with.
  const RetranscribePlan plan =
      plan_retranscription("t1", false, automatic["id"], automatic, nullptr, [] { return std::nullopt; });
  ASSERT_TRUE(plan.options.has_value()) << plan.message;
  EXPECT_EQ(plan.options->distribution, live.distribution);

  // A model the catalog does not know is not saved; the notice says why.
  ASSERT_TRUE(QMetaObject::invokeMethod(named("templateNew"), "clicked"));
  named("templateModel")->setProperty("text", "no-such-model");
  save("未知");
  EXPECT_TRUE(stored("未知").empty());
  EXPECT_FALSE(notices_.lastNotice().isEmpty());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TemplatesViewTest, AnUnknownModelOrACutoffOutOfRangeIsRefusedAtSaveAndTheFormKeepsIt) {
  load();
  // A model written out in full that the catalog does not know.
  named("templateModel")->setProperty("text", "no-such-model");
  named("templateDistribution")->setProperty("text", "pywhispercpp-ggml");
  named("templateEngine")->setProperty("text", "pywhispercpp");
  save("未知模型");
  EXPECT_TRUE(stored("未知模型").empty());
  EXPECT_TRUE(notices_.lastNotice().contains("no-such-model")) << notices_.lastNotice().toStdString();

  // A cutoff the form cannot hold is neither cut nor saved.
  notices_.post("");
  named("templateModel")->setProperty("text", "whisper-small");
  named("templateCutoff")->setProperty("value", 1000);
  EXPECT_EQ(named("templateCutoff")->property("value").toInt(), 1000);
  save("长段");
  EXPECT_TRUE(stored("长段").empty());
  EXPECT_EQ(notices_.lastNotice().toStdString(), "最长语音段应在 1 到 60 秒之间: 1000");
  EXPECT_EQ(named("templateCutoff")->property("value").toInt(), 1000);
  named("templateCutoff")->setProperty("value", 0);
  save("长段");
  EXPECT_TRUE(stored("长段").empty());
  EXPECT_EQ(notices_.lastNotice().toStdString(), "最长语音段应在 1 到 60 秒之间: 0");

  named("templateCutoff")->setProperty("value", 60);
  save("长段");
  EXPECT_EQ(stored("长段").value("cutoff", 0), 60);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The manager behind the view, called with a 5 MB name as QML could: the
// settings file would be refused at the next start, so nothing is stored.
TEST_F(TemplatesViewTest, AFiveMegabyteNameIsRefusedByTheManagerAndTheFileKept) {
  const fs::path file = tmp_.path() / "config.toml";
  const std::string before = sonara::testing::read_file(file);
  QSignalSpy failed(&templates_, &TemplateManager::saveFailed);
  QSignalSpy changed(&templates_, &TemplateManager::templateListChanged);
  const QString huge(5 << 20, QChar('n'));
  EXPECT_FALSE(templates_.saveTemplate("", huge, "microphone", -1, "whisper-small", "pywhispercpp-ggml",
                                       "pywhispercpp", true, "microsoft", "en", "zh", 5, true));
  ASSERT_EQ(failed.count(), 1);
  const std::string message = failed.at(0).at(0).toString().toStdString();
  EXPECT_EQ(message.rfind("设置未保存：内容超出配置文件的读取上限（52", 0), 0u) << message;
  EXPECT_NE(message.find(" 字节，上限 4194304 字节），请缩短过长的名称或内容"), std::string::npos) << message;
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(templates_.template_list().empty());
  EXPECT_EQ(sonara::testing::read_file(file), before);
}

// Over a settings file whose reader takes 16 KiB, which a name the name field
// holds (up to 32767 characters) can pass.
class TemplatesViewSmallFileTest : public TemplatesViewTest {
 protected:
  static TomlConfigOptions small_file() {
    TomlConfigOptions options;
    options.max_file_bytes = 16 << 10;
    return options;
  }
  TemplatesViewSmallFileTest() : TemplatesViewTest(small_file()) {}
};

// A template too large for the settings file: the save is refused with the
// reason in the message bar, the file keeps what it held, and neither the
// templates in memory nor the list show the template as saved.
TEST_F(TemplatesViewSmallFileTest, ATemplateTooLargeForTheSettingsFileIsRefusedAndNotKept) {
  load();
  named("templateModel")->setProperty("text", "whisper-small");
  named("templateDistribution")->setProperty("text", "pywhispercpp-ggml");
  named("templateEngine")->setProperty("text", "pywhispercpp");
  save("会议");
  ASSERT_FALSE(stored("会议").empty());
  const fs::path file = tmp_.path() / "config.toml";
  const std::string before = sonara::testing::read_file(file);

  ASSERT_TRUE(QMetaObject::invokeMethod(named("templateNew"), "clicked"));
  const std::string huge(20000, 'n');
  named("templateModel")->setProperty("text", "whisper-small");
  named("templateDistribution")->setProperty("text", "pywhispercpp-ggml");
  named("templateEngine")->setProperty("text", "pywhispercpp");
  notices_.post("");
  named("templatesView")->setProperty("statusText", "");
  save(huge.c_str());
  const std::string notice = notices_.lastNotice().toStdString();
  EXPECT_EQ(notice.rfind("设置未保存：内容超出配置文件的读取上限（", 0), 0u) << notice.substr(0, 300);
  EXPECT_NE(notice.find("上限 16384 字节），请缩短过长的名称或内容"), std::string::npos) << notice.substr(0, 300);
  EXPECT_LT(notice.size(), 300u);
  EXPECT_NE(named("templatesView")->property("statusText").toString(), "已保存");
  EXPECT_EQ(sonara::testing::read_file(file), before);
  // Nothing in memory holds it: not the templates, not the view's list.
  const Json list = templates_.template_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "会议");
  EXPECT_EQ(list_of(named("templatesView")->property("templates")).size(), 1);
  // The form keeps what the user typed, and the settings save again.
  EXPECT_EQ(text("templateName").size(), static_cast<qsizetype>(huge.size()));
  save("讲座");
  EXPECT_FALSE(stored("讲座").empty());
  TomlConfigManager reread(tmp_.path().string(), "config.toml", small_file());
  reread.load_config();
  EXPECT_EQ(reread.get("task.template", Json::object()).size(), 2u);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(TemplatesViewTest, ANewTemplateListensWhereALiveTaskDoesUnderTheSharedNames) {
  load();
  EXPECT_EQ(texts_of("templateAudioSource"), (QStringList{"麦克风", "系统内录", "系统音频"}));
  EXPECT_EQ(named("templateAudioSource")->property("currentValue").toString(), "microphone");
  EXPECT_EQ(named("templateAudioSource")->property("displayText").toString(), "麦克风");
  const QStringList translators = texts_of("templateTranslator");
  EXPECT_TRUE(translators.contains("微软翻译"));
  EXPECT_TRUE(translators.contains("谷歌翻译"));

  save("默认来源");
  EXPECT_EQ(stored("默认来源").value("audio_source", ""), "microphone");
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

}  // namespace
}  // namespace sonara::gui
