#include "sonara_gui/core/captionstyles.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/qtjson.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

using sonara::testing::TempDir;

// Ids t1, t2, ... in call order; a scripted list first when given.
ThemeBook::IdGenerator counting_ids(std::vector<std::string> scripted = {}) {
  auto state = std::make_shared<std::pair<size_t, std::vector<std::string>>>(0, std::move(scripted));
  return [state](const std::string&) {
    const size_t n = state->first++;
    return n < state->second.size() ? state->second[n] : "t" + std::to_string(n + 1);
  };
}

class ThemeStoreTest : public ::testing::Test {
 protected:
  // A settings file holding `toml` (none: no file), loaded the way the interface does.
  void load(const std::optional<std::string>& toml = std::nullopt, TomlConfigOptions options = {}) {
    if (toml) sonara::testing::write_file(dir_ / "config.toml", *toml);
    settings_ = std::make_unique<TomlConfigManager>(dir_.path().string(), "config.toml", std::move(options));
    settings_->load_config();
  }

  // The manager, with every signal recorded in order.
  SubtitleThemeManager& manager(ThemeBook::IdGenerator ids = counting_ids()) {
    manager_ = std::make_unique<SubtitleThemeManager>(*settings_, nullptr, std::move(ids), Platform::kLinux);
    QObject::connect(manager_.get(), &SubtitleThemeManager::themeListChanged, [this] { events_.push_back("list"); });
    QObject::connect(manager_.get(), &SubtitleThemeManager::currentThemeChanged, [this](const QVariantMap& theme) {
      events_.push_back("current:" + theme.value("id").toString().toStdString() + ":" +
                        theme.value("font_size").toString().toStdString());
    });
    return *manager_;
  }

  // The file as a fresh reader sees it.
  Json reread(const std::string& key) {
    TomlConfigManager again(dir_.path().string());
    again.load_config();
    return again.get(key, Json());
  }

  TempDir dir_;
  LogCapture log_{logger()};
  std::unique_ptr<TomlConfigManager> settings_;
  std::unique_ptr<SubtitleThemeManager> manager_;
  std::vector<std::string> events_;
};

TEST_F(ThemeStoreTest, FirstStartStoresTheDefaultThemeAndSelectsIt) {
  load("[subtitle.current]\nposition_x = 300\nposition_y = 40\n");
  manager();
  const Json themes = reread("subtitle.theme");
  ASSERT_EQ(themes.size(), 1u);
  EXPECT_EQ(themes["t1"].dump(),
            R"({"name":"默认主题","font_family":"Microsoft YaHei","font_size":24,"font_color":"#FFFFFF",)"
            R"("font_opacity":0,"background_color":"#404040","background_opacity":10})");
  // The saved position goes: the current settings are the defaults pointing at the new theme.
  EXPECT_EQ(reread("subtitle.current").dump(),
            R"({"theme_id":"t1","font_size":0,"frameless":true,"display_mode":"bilingual",)"
            R"("position_x":0,"position_y":0,"enabled":false})");
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo), std::vector<std::string>{"创建默认字幕主题: t1"});
  EXPECT_TRUE(events_.empty());

  // A later start with themes stored writes nothing.
  const auto before = sonara::testing::read_file(dir_ / "config.toml");
  load();
  manager();
  EXPECT_EQ(sonara::testing::read_file(dir_ / "config.toml"), before);
  EXPECT_EQ(default_theme(Platform::kMacos)["font_family"], ".AppleSystemUIFont");
}

TEST_F(ThemeStoreTest, ThemesWithoutCurrentSettings) {
  load("[subtitle.theme.b]\nname = \"B\"\nfont_size = 30\n[subtitle.theme.a]\nname = \"A\"\n");
  auto& m = manager();
  EXPECT_FALSE(settings_->get_item("subtitle.current"));
  // File order, not key order: b is first.
  const Json current = m.book().get_current_theme();
  EXPECT_EQ(current.dump(), R"({"id":"b","name":"B","font_size":30,"frameless":true,"display_mode":"bilingual"})");
  EXPECT_EQ(m.book().get_current_config(), default_current());
  EXPECT_EQ(m.getOverlayPosition(), (QVariantMap{{"x", 0}, {"y", 0}}));
  EXPECT_TRUE(m.updateTheme("b", {{"font_size", 40}}));
  EXPECT_TRUE(m.deleteTheme("b"));
  EXPECT_EQ(events_, (std::vector<std::string>{"list", "list"}));  // no current settings name b
}

TEST_F(ThemeStoreTest, CurrentThemeRecord) {
  load();
  auto& m = manager();
  const std::string second = m.createTheme({{"name", "大字"}, {"font_size", 40.0}, {"extra", 1}}).toStdString();
  ASSERT_EQ(second, "t2");
  EXPECT_EQ(m.book().get_theme("t2").dump(),
            R"({"id":"t2","name":"大字","font_family":"Microsoft YaHei","font_size":40,"font_color":"#FFFFFF",)"
            R"("font_opacity":0,"background_color":"#404040","background_opacity":10})");
  EXPECT_EQ(m.book().get_current_theme()["id"], "t1");  // creating selects nothing

  struct Case {
    const char* name;
    Json current_changes;
    std::string want;
  };
  const Case cases[] = {
      {"override above 0", {{"font_size", 30}},
       R"({"id":"t1","name":"默认主题","font_family":"Microsoft YaHei","font_size":30,"font_color":"#FFFFFF",)"
       R"("font_opacity":0,"background_color":"#404040","background_opacity":10,"frameless":true,"display_mode":"bilingual"})"},
      {"no override", {{"font_size", 0}, {"frameless", false}, {"display_mode", "source"}},
       R"({"id":"t1","name":"默认主题","font_family":"Microsoft YaHei","font_size":24,"font_color":"#FFFFFF",)"
       R"("font_opacity":0,"background_color":"#404040","background_opacity":10,"frameless":false,"display_mode":"source"})"},
      {"empty id: first theme", {{"theme_id", ""}, {"font_size", 0}, {"frameless", true}, {"display_mode", "bilingual"}},
       R"({"id":"t1","name":"默认主题","font_family":"Microsoft YaHei","font_size":24,"font_color":"#FFFFFF",)"
       R"("font_opacity":0,"background_color":"#404040","background_opacity":10,"frameless":true,"display_mode":"bilingual"})"},
      {"dangling id", {{"theme_id", "gone"}, {"font_size", 28}},
       R"({"font_size":28,"frameless":true,"display_mode":"bilingual"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.current_changes.items()) m.saveCurrentConfig(QString::fromStdString(key), to_qvariant(value));
    EXPECT_EQ(m.book().get_current_theme().dump(), c.want);
  }
  EXPECT_TRUE(events_ == std::vector<std::string>{"list"});
  // An empty current id: updating the first theme does not count as the current one.
  EXPECT_TRUE(m.updateTheme("t1", {}));
  EXPECT_EQ(events_.back(), "list");
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(ThemeStoreTest, SelectUpdateDeleteWithSignalsInOrder) {
  load();
  auto& m = manager();
  QSignalSpy list_spy(&m, &SubtitleThemeManager::themeListChanged);
  QSignalSpy current_spy(&m, &SubtitleThemeManager::currentThemeChanged);
  m.createTheme({{"name", "Second"}});
  m.saveCurrentConfig("font_size", 30);
  log_.clear();

  m.setCurrentTheme("nope");  // unknown: nothing at all
  EXPECT_EQ(current_spy.count(), 0);
  EXPECT_TRUE(log_.messages().empty());

  m.setCurrentTheme("t1");  // the same theme again still drops the override
  ASSERT_EQ(current_spy.count(), 1);
  EXPECT_EQ(current_spy.at(0).at(0).toMap().value("font_size").toInt(), 24);
  EXPECT_EQ(reread("subtitle.current")["font_size"], 0);
  EXPECT_EQ(log_.messages().back(), "切换字幕主题: 默认主题");

  EXPECT_FALSE(m.updateTheme("nope", {{"name", "x"}}));
  EXPECT_EQ(log_.messages_at(LogLevel::kError).back(), "更新主题失败: 主题不存在 nope");
  EXPECT_TRUE(m.updateTheme("t1", {{"font_color", "#00FF00"}, {"bogus", 1}, {"name", ""}}));
  EXPECT_EQ(reread("subtitle.theme")["t1"]["font_color"], "#00FF00");
  EXPECT_EQ(reread("subtitle.theme")["t1"]["name"], "");
  EXPECT_FALSE(reread("subtitle.theme")["t1"].contains("bogus"));
  EXPECT_EQ(log_.messages().back(), "更新字幕主题: t1");

  EXPECT_FALSE(m.deleteTheme("nope"));
  EXPECT_EQ(log_.messages_at(LogLevel::kError).back(), "删除主题失败: 主题不存在 nope");
  m.updateTheme("t1", {{"name", "First"}});
  events_.clear();
  m.saveCurrentConfig("font_size", 30);
  EXPECT_TRUE(m.deleteTheme("t1"));
  // The remaining theme is selected, the override dropped, and the current record comes first.
  EXPECT_EQ(events_, (std::vector<std::string>{"current:t2:24", "list"}));
  EXPECT_EQ(reread("subtitle.current")["theme_id"], "t2");
  EXPECT_EQ(reread("subtitle.current")["font_size"], 0);
  EXPECT_EQ(log_.messages().back(), "删除字幕主题: First");

  for (const char* id : {"t2", "nope"}) {  // the last theme stays, whatever the id
    EXPECT_FALSE(m.deleteTheme(id));
    EXPECT_EQ(log_.messages_at(LogLevel::kError).back(), "删除主题失败: 至少保留一个主题");
  }
  EXPECT_EQ(list_spy.count(), 4);     // create, two updates, delete; refusals none
  EXPECT_EQ(current_spy.count(), 4);  // select, update ×2 of the current, delete
}

TEST_F(ThemeStoreTest, CreateRefusalsAndIds) {
  load();
  auto& m = manager(counting_ids({"default", "default", "a.b", "", "fresh"}));
  QSignalSpy list_spy(&m, &SubtitleThemeManager::themeListChanged);
  const auto before = sonara::testing::read_file(dir_ / "config.toml");
  EXPECT_EQ(m.createTheme({}), "");
  EXPECT_EQ(m.createTheme({{"name", ""}}), "");
  EXPECT_EQ(log_.messages_at(LogLevel::kError),
            (std::vector<std::string>{"创建主题失败: 缺少名称", "创建主题失败: 缺少名称"}));
  EXPECT_EQ(list_spy.count(), 0);
  EXPECT_EQ(sonara::testing::read_file(dir_ / "config.toml"), before);

  // An id already stored, one with a dot or an empty one is never used: the stored theme stays.
  EXPECT_EQ(m.createTheme({{"name", "N"}}), "fresh");
  EXPECT_EQ(m.getThemeList().size(), 2);
  EXPECT_EQ(m.getTheme("default").value("name").toString(), "默认主题");
  EXPECT_EQ(m.getThemeList().at(1).toMap().value("id").toString(), "fresh");
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo).back(), "创建字幕主题: N (ID: fresh)");
  EXPECT_EQ(m.getTheme("missing"), QVariantMap());
}

// Values out of the store's ranges are refused before anything is stored, with
// the reason in the notices.
TEST_F(ThemeStoreTest, ValuesOutOfRangeAreRefused) {
  load();
  auto& m = manager(counting_ids({"default"}));
  QSignalSpy list_spy(&m, &SubtitleThemeManager::themeListChanged);
  const auto before = sonara::testing::read_file(dir_ / "config.toml");
  struct Case {
    const char* name;
    QVariantMap fields;
    const char* reason;
  };
  const Case cases[] = {
      {"size too large", {{"font_size", 999}}, "字号 999 超出范围 10–100"},
      {"size too small", {{"font_size", 8}}, "字号 8 超出范围 10–100"},
      {"size not a number", {{"font_size", "big"}}, "字号 big 不是整数"},
      {"background transparency", {{"background_opacity", 250}}, "背景透明度 250 超出范围 0–100"},
      {"text transparency", {{"font_opacity", -5}}, "文字透明度 -5 超出范围 0–100"},
      {"text colour", {{"font_color", "red; background: url(x)"}}, "文字颜色 red; background: url(x) 无法识别 (应为 #RRGGBB)"},
      {"background colour", {{"background_color", "#GG0000"}}, "背景颜色 #GG0000 无法识别 (应为 #RRGGBB)"},
      {"empty font", {{"font_family", ""}}, "字体为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
    QVariantMap create = c.fields;
    create["name"] = "坏主题";
    EXPECT_EQ(m.createTheme(create), "");
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString().toStdString(), std::string("创建主题失败: 字幕主题的值无效: ") + c.reason);
    EXPECT_FALSE(m.updateTheme("default", c.fields));
    ASSERT_EQ(notices.count(), 2);
    EXPECT_EQ(notices.at(1).at(0).toString().toStdString(), std::string("更新主题失败: 字幕主题的值无效: ") + c.reason);
  }
  EXPECT_EQ(list_spy.count(), 0);
  EXPECT_EQ(sonara::testing::read_file(dir_ / "config.toml"), before);
  // Values at the ends of the ranges are stored.
  EXPECT_TRUE(m.updateTheme("default", {{"font_size", 100.0}, {"background_opacity", 100}, {"font_opacity", 0}}));
  EXPECT_EQ(m.getTheme("default").value("font_size").toInt(), 100);
}

// Two themes stored under one name (written before names had to differ) are
// both edited and saved under it, as the editor sends the name with every
// save; only a new name, or a changed one, that another theme holds is refused.
TEST_F(ThemeStoreTest, ANameIsRefusedOnlyWhenNewOrChangedToOneAnotherThemeHolds) {
  load(R"([subtitle.theme.a]
name = "夜间"
font_size = 24
[subtitle.theme.b]
name = "夜间"
font_size = 30
[subtitle.theme.c]
name = "白天"
font_size = 20
)");
  auto& m = manager(counting_ids({"new"}));
  struct Case {
    const char* what;
    const char* id;  // "" creates
    const char* name;
    bool stored;
  };
  const Case cases[] = {
      {"first of the pair keeps its name", "a", "夜间", true},
      {"second of the pair keeps its name", "b", "夜间", true},
      {"renamed to the other pair's name", "c", "夜间", false},
      {"one of the pair renamed to a third theme's name", "b", "白天", false},
      {"a new theme under the shared name", "", "夜间", false},
      {"a new theme under a third theme's name", "", "白天", false},
      {"one of the pair renamed to a free name", "b", "深夜", true},
      {"the other one, now alone under the name", "a", "夜间", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
    const QVariantMap draft{{"name", c.name}, {"font_size", 40}};
    const bool creating = std::string(c.id).empty();
    const QVariantMap before = m.getTheme(c.id);
    const bool ok = creating ? !m.createTheme(draft).isEmpty() : m.updateTheme(c.id, draft);
    EXPECT_EQ(ok, c.stored);
    if (c.stored) {
      EXPECT_EQ(notices.count(), 0);
      EXPECT_EQ(m.getTheme(c.id).value("name").toString(), c.name);
      EXPECT_EQ(m.getTheme(c.id).value("font_size").toInt(), 40);
    } else {
      ASSERT_EQ(notices.count(), 1);
      EXPECT_EQ(notices.at(0).at(0).toString().toStdString(),
                std::string(creating ? "创建主题失败: " : "更新主题失败: ") + "主题名称已存在: " + c.name);
      EXPECT_EQ(m.getTheme(c.id), before);
    }
  }
  EXPECT_EQ(m.getThemeList().size(), 3);
  EXPECT_EQ(reread("subtitle.theme")["b"]["name"], "深夜");
}

TEST_F(ThemeStoreTest, CurrentConfigAndPositionRoundTripThroughTheFile) {
  load("[subtitle.theme.x]\nname = \"X\"\n");
  auto& m = manager();
  m.saveOverlayPosition(-120, 900);
  m.saveCurrentConfig("enabled", true);
  m.saveCurrentConfig("opacity_hint", 0.5);
  QSignalSpy notices(&user_notices(), &UserNotices::noticePosted);
  m.saveCurrentConfig("bad", QVariant());  // TOML has no null: refused, nothing written, and the user told
  ASSERT_EQ(log_.messages_at(LogLevel::kError).size(), 1u);
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString().toStdString(), log_.messages_at(LogLevel::kError).front());
  EXPECT_EQ(log_.messages_at(LogLevel::kError).front().rfind("保存字幕设置失败: ", 0), 0u);
  const Json current = reread("subtitle.current");
  EXPECT_EQ(current.dump(),
            R"({"theme_id":"","font_size":0,"frameless":true,"display_mode":"bilingual","position_x":-120,)"
            R"("position_y":900,"enabled":true,"opacity_hint":0.5})");
  load();
  auto& again = manager();
  EXPECT_EQ(again.getOverlayPosition(), (QVariantMap{{"x", -120}, {"y", 900}}));
  EXPECT_EQ(again.getCurrentConfig().value("opacity_hint").toDouble(), 0.5);
  EXPECT_EQ(again.getThemeList().size(), 1);
}

TEST_F(ThemeStoreTest, UnreadableSettingsFallBackToTheDefaultTheme) {
  load("[subtitle]\ntheme = \"broken\"\ncurrent = 7\n");
  auto& m = manager();
  EXPECT_TRUE(log_.contains("字幕主题设置无法读取"));
  const QVariantMap current = m.getCurrentTheme();
  EXPECT_EQ(current.value("id").toString(), "t1");
  EXPECT_EQ(current.value("font_color").toString(), "#FFFFFF");

  // A theme entry that is not a table is skipped; the current record falls to the first readable one.
  settings_->set_item("subtitle.theme.zz", "junk");
  settings_->set_item("subtitle.current", 3);
  EXPECT_EQ(m.getThemeList().size(), 1);
  EXPECT_EQ(m.getCurrentTheme().value("id").toString(), "t1");
  EXPECT_TRUE(log_.contains("字幕窗口设置无法读取"));
}

// A theme table holding only entries that are no theme (values where tables
// belong) left no theme to show at all: the default one is added beside them.
TEST_F(ThemeStoreTest, ATableOfEntriesThatAreNoThemeGetsTheDefaultThemeBesideThem) {
  load("[subtitle.theme]\nname = \"A\"\nfont_color = \"#\"\nfont_size = 30\n");
  auto& m = manager();
  const QVariantList list = m.getThemeList();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list.at(0).toMap().value("id").toString(), "t1");
  EXPECT_EQ(m.getCurrentTheme().value("id").toString(), "t1");
  const Json themes = reread("subtitle.theme");
  EXPECT_EQ(themes.size(), 4u);  // the three entries kept as they were, and the default theme
  EXPECT_EQ(themes["name"], "A");
  EXPECT_EQ(themes["t1"]["name"], "默认主题");

  // The default theme is the only theme there: neither the store nor its slot
  // removes it, whatever else the table holds.
  QSignalSpy list_spy(&m, &SubtitleThemeManager::themeListChanged);
  const auto before = sonara::testing::read_file(dir_ / "config.toml");
  for (const char* id : {"t1", "name", "nope"}) {
    SCOPED_TRACE(id);
    log_.clear();
    EXPECT_FALSE(m.book().delete_theme(id));
    EXPECT_FALSE(m.deleteTheme(id));
    EXPECT_EQ(log_.messages_at(LogLevel::kError),
              (std::vector<std::string>(2, "删除主题失败: 至少保留一个主题")));
  }
  EXPECT_EQ(list_spy.count(), 0);
  EXPECT_EQ(sonara::testing::read_file(dir_ / "config.toml"), before);
  EXPECT_EQ(m.getCurrentTheme().value("id").toString(), "t1");
}

// Entries that are no theme stand first in the table: deleting the current
// theme of two selects the other theme, never such an entry, and the last
// theme then stays.
TEST_F(ThemeStoreTest, DeletingTheCurrentThemeBesideEntriesThatAreNoThemeSelectsATheme) {
  load("[subtitle.theme]\nname = \"A\"\nfont_size = 30\n[subtitle.theme.x]\nname = \"X\"\n"
       "[subtitle.theme.y]\nname = \"Y\"\n[subtitle.current]\ntheme_id = \"x\"\n");
  auto& m = manager();
  EXPECT_TRUE(m.deleteTheme("x"));
  EXPECT_EQ(reread("subtitle.current")["theme_id"], "y");
  EXPECT_EQ(m.getCurrentTheme().value("id").toString(), "y");
  EXPECT_EQ(m.getCurrentTheme().value("name").toString(), "Y");
  EXPECT_FALSE(m.deleteTheme("y"));
  EXPECT_FALSE(m.book().delete_theme("y"));
  EXPECT_EQ(reread("subtitle.theme").size(), 3u);  // the two entries that are no theme, and y
  EXPECT_EQ(reread("subtitle.theme")["y"]["name"], "Y");
}

TEST_F(ThemeStoreTest, FailedSaveStillReportsTheChange) {
  TomlConfigOptions options;
  bool fail = false;
  options.before_replace = [&fail] {
    if (fail) throw std::runtime_error("disk full");
  };
  load(std::nullopt, std::move(options));
  auto& m = manager();
  fail = true;
  QSignalSpy list_spy(&m, &SubtitleThemeManager::themeListChanged);
  EXPECT_EQ(m.createTheme({{"name", "N"}}), "t2");
  EXPECT_EQ(list_spy.count(), 1);
  EXPECT_TRUE(log_.contains("保存配置文件失败"));
  EXPECT_EQ(m.getThemeList().size(), 2);  // memory keeps it
  EXPECT_EQ(reread("subtitle.theme").size(), 1u);
}

// A theme too large for the settings file is refused; memory and the file keep
// the themes as they were.
TEST_F(ThemeStoreTest, AThemeTooLargeForTheSettingsFileIsRefusedAndNotKept) {
  TomlConfigOptions options;
  options.max_file_bytes = 4096;
  load(std::nullopt, std::move(options));
  auto& m = manager();
  const auto before = sonara::testing::read_file(dir_ / "config.toml");
  const QString huge(5000, QChar('n'));
  log_.clear();
  EXPECT_EQ(m.createTheme({{"name", huge}}), "");
  EXPECT_FALSE(m.updateTheme("t1", {{"name", huge}}));
  EXPECT_THROW(m.book().create_theme(Json{{"name", huge.toStdString()}}), ValueError);
  EXPECT_EQ(m.getThemeList().size(), 1);
  EXPECT_EQ(m.getCurrentTheme().value("name").toString(), "默认主题");
  EXPECT_EQ(sonara::testing::read_file(dir_ / "config.toml"), before);
  EXPECT_TRUE(log_.contains("设置未保存：内容超出配置文件的读取上限"));
  EXPECT_TRUE(events_.empty());
  // A theme that fits is still stored.
  EXPECT_NE(m.createTheme({{"name", "大字"}}), "");
  EXPECT_EQ(reread("subtitle.theme").size(), 2u);
}

TEST_F(ThemeStoreTest, ChoiceLists) {
  load();
  auto& m = manager();
  const QVariantList sizes = m.getFontSizeOptions();
  ASSERT_EQ(sizes.size(), 46);
  EXPECT_EQ(sizes.front().toInt(), 10);
  EXPECT_EQ(sizes.at(1).toInt(), 12);
  EXPECT_EQ(sizes.back().toInt(), 100);
  const QVariantList opacities = m.getOpacityOptions();
  ASSERT_EQ(opacities.size(), 11);
  EXPECT_EQ(opacities.front().toInt(), 0);
  EXPECT_EQ(opacities.back().toInt(), 100);
  const QStringList fonts = m.getSystemFonts();
  EXPECT_FALSE(fonts.isEmpty());
  for (const QString& f : fonts) EXPECT_FALSE(f.startsWith('@')) << f.toStdString();
}

}  // namespace
}  // namespace sonara::gui
