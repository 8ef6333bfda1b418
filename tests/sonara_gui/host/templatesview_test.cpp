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
  TomlConfigManager settings_{tmp_.path().string()};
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
