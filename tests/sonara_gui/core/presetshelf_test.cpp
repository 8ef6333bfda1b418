/*
 * Saves, edits, looks up and deletes task templates through a TemplateManager, and checks the
 * settings file, the signals and the warnings that result. The manager works on the fixture's
 * settings object, so a test can plant odd values there behind its back. To see what reached the
 * disk, a second settings object loads the same folder afresh.
 */
#include "sonara_gui/core/presetshelf.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

class TemplateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.load_config(); }
  Json reloaded_table() const {
    // A new object has no memory of earlier edits, so what it returns can only come from the file.
    TomlConfigManager again(dir_.path().string());
    again.load_config();
    return again.get("task.template");
  }
  // Fixes the fields the tests do not vary. An empty id asks for a new template with a generated
  // id; an id already in the table edits that template.
  bool save(TemplateManager& m, const QString& id, const QString& name, int cutoff = 5) {
    return m.saveTemplate(id, name, "microphone", 2, "whisper-small", "pywhispercpp-ggml", "pywhispercpp", false,
                          "llm:abc", "ja", "en", cutoff, false);
  }

  // Must stay ahead of settings_, whose initializer uses the folder's path.
  sonara::testing::TempDir dir_;
  TomlConfigManager settings_{dir_.path().string()};
};

// The names are saved out of alphabetical order, so the later order checks tell creation order
// from sorting by name.
TEST_F(TemplateManagerTest, SaveEditDeleteKeepOrderThroughTheFile) {
  TemplateManager m(settings_);
  QSignalSpy changed(&m, &TemplateManager::templateListChanged);
  LogCapture log(logger());
  EXPECT_EQ(m.template_list(), Json::array());
  EXPECT_EQ(m.template_entry("x"), Json::object());
  EXPECT_FALSE(m.deleteTemplate("x"));

  ASSERT_TRUE(save(m, "", "Zulu"));
  ASSERT_TRUE(save(m, "", "Alpha"));
  ASSERT_TRUE(save(m, "given", "Mike"));
  const Json list = m.template_list();
  ASSERT_EQ(list.size(), 3u);
  const std::string zulu = list[0]["id"], alpha = list[1]["id"];
  EXPECT_EQ(list[2]["id"], "given");
  EXPECT_EQ(list[0].dump(),
            Json({{"id", zulu}, {"name", "Zulu"}, {"audio_source", "microphone"}, {"device_index", 2},
                  {"model_id", "whisper-small"}, {"distribution", "pywhispercpp-ggml"}, {"engine", "pywhispercpp"},
                  {"enable_translation", false}, {"translator_type", "llm:abc"}, {"source_lang", "ja"},
                  {"target_lang", "en"}, {"cutoff", 5}, {"keep_audio", false}})
                .dump());

  // Editing keeps the place; a stray field does not survive a save.
  settings_.set_item("task.template." + zulu + ".extra", "x");
  ASSERT_TRUE(save(m, QString::fromStdString(zulu), "Zulu", 9));
  EXPECT_TRUE(m.saveTemplate(QString::fromStdString(alpha), "Alpha", "loopback", -1, "", "", "", true, "microsoft",
                             "en", "zh", 5));  // keep_audio left out
  EXPECT_EQ(m.template_entry(alpha)["keep_audio"], true);
  const Json table = reloaded_table();
  std::vector<std::string> order;
  for (const auto& [id, _] : table.items()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{zulu, alpha, "given"}));
  EXPECT_EQ(table[zulu]["cutoff"], 9);
  EXPECT_FALSE(table[zulu].contains("extra"));
  // Three creations and two edits. The failed delete at the start emitted nothing.
  EXPECT_EQ(changed.count(), 5);

  // Name refusals.
  EXPECT_FALSE(save(m, "", "Alpha"));
  // An edit may not take a name that another template holds.
  EXPECT_FALSE(save(m, QString::fromStdString(zulu), "Alpha"));
  // The id becomes one step of a dotted settings key, so a dot inside it would split it into two
  // steps.
  EXPECT_FALSE(save(m, "a.b", "Dotted"));
  EXPECT_TRUE(m.isNameExists("Alpha"));
  // The second argument names a template to leave out, so a template does not clash with its own
  // name.
  EXPECT_FALSE(m.checkNameExists("Alpha", QString::fromStdString(alpha)));
  // Names are compared exactly; a difference in case or a trailing space makes another name.
  EXPECT_FALSE(m.isNameExists("alpha "));
  EXPECT_EQ(changed.count(), 5);

  for (const auto& id : {zulu, alpha, std::string("given")}) ASSERT_TRUE(m.deleteTemplate(QString::fromStdString(id)));
  EXPECT_EQ(reloaded_table(), Json::object());
  // One warning for each refusal, in order: the delete of "x", the two duplicate names and the
  // dotted id. The name queries log nothing.
  EXPECT_EQ(log.messages_at(LogLevel::kWarning),
            (std::vector<std::string>{"模板不存在: x", "模板名称已存在: Alpha", "模板名称已存在: Alpha",
                                      "模板 id 无效: a.b"}));
}

TEST_F(TemplateManagerTest, ACutoffATaskCannotRunWithIsRefusedAtSave) {
  TemplateManager m(settings_);
  QSignalSpy failed(&m, &TemplateManager::saveFailed);
  // 0 and 61 sit just outside the accepted range of 1 to 60, whose two ends are saved below.
  for (int cutoff : {0, -5, 61, 1000}) {
    SCOPED_TRACE(cutoff);
    failed.clear();
    EXPECT_FALSE(save(m, "", "长段", cutoff));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].toString().toStdString(), "最长语音段应在 1 到 60 秒之间: " + std::to_string(cutoff));
  }
  EXPECT_EQ(m.template_list(), Json::array());
  for (int cutoff : {1, 60}) EXPECT_TRUE(save(m, QString::fromStdString("t" + std::to_string(cutoff)), "长段" + QString::number(cutoff), cutoff));
}

TEST_F(TemplateManagerTest, DefaultsAndOddTables) {
  TemplateManager m(settings_);
  // A new template listens where a live task does by default: the
  // microphone, which every platform can capture.
  EXPECT_EQ(TaskTemplate{}.to_json().dump(),
            R"({"name":"","audio_source":"microphone","device_index":-1,"model_id":"","distribution":"","engine":"",)"
            R"("enable_translation":true,"translator_type":"microsoft","source_lang":"en","target_lang":"zh",)"
            R"("cutoff":5,"keep_audio":true})");
  // With a plain string where the table belongs, listing gives nothing and the next save puts a
  // real table in its place.
  settings_.set_item("task.template", "not a table");
  EXPECT_EQ(m.template_list(), Json::array());
  ASSERT_TRUE(save(m, "", "First"));
  // An entry that is not a table is skipped when listing and reads as empty, yet it can still be
  // deleted.
  settings_.set_item("task.template.stray", 3);
  EXPECT_EQ(m.template_list().size(), 1u);
  EXPECT_EQ(m.template_entry("stray"), Json::object());
  EXPECT_TRUE(m.deleteTemplate("stray"));
}

TEST_F(TemplateManagerTest, AFileThatCannotBeWrittenIsAFailedSave) {
  TemplateManager m(settings_);
  QSignalSpy failed(&m, &TemplateManager::saveFailed);
  std::filesystem::remove(dir_ / "config.toml");
  // A folder with something in it now has the file's name, so a file can neither be written there
  // nor renamed over it.
  std::filesystem::create_directories(dir_ / "config.toml" / "x");
  EXPECT_FALSE(save(m, "", "First"));
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed[0][0].toString().toStdString(), "保存配置文件失败");
}

}  // namespace
}  // namespace sonara::gui
