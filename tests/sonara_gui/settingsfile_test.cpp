#include "sonara_gui/settingsfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "common/errors.h"
#include "sonara_gui/settingsfile_internal.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::read_file;
using sonara::testing::TempDir;
using sonara::testing::write_file;

const char* kUserFile = R"(# Sonara settings, edited by hand
zeta = 1   # last letter first
alpha = "a"

# network
[proxy]
# switch it on when behind a firewall
enabled = false
host = "127.0.0.1"
port = 8080

[subtitle.current]
theme_id = "id_abc"
font_size = 24
)";

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::vector<std::string> broken_copies(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("config.toml.broken-", 0) == 0) names.push_back(n);
  }
  return names;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_{logger()};
};

TEST_F(SettingsFileTest, DottedKeysReadAndWriteAsTheStoreDefinesThem) {
  TomlConfigManager store(dir_.path().string());
  store.load_config(Json{{"proxy", {{"enabled", false}, {"host", "h"}, {"port", 0}}}, {"", {{"x", 1}}}});

  struct Read {
    const char* key;
    std::optional<Json> want;
  };
  const Read reads[] = {
      {"proxy", Json{{"enabled", false}, {"host", "h"}, {"port", 0}}},
      {"proxy.port", Json(0)},
      {"proxy.port.more", std::nullopt},  // a path through a non-table value ends the walk
      {"proxy.missing", std::nullopt},
      {"", Json{{"x", 1}}},               // the empty key names the entry called ""
      {".x", Json(1)},
      {"nothing", std::nullopt},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(store.get_item(r.key), r.want);
  }
  EXPECT_EQ(store.get("proxy.enabled", true), Json(false));  // a stored false beats the fallback
  EXPECT_EQ(store.get("proxy.none", "fb"), Json("fb"));

  store.set_item("a.b.c", 3);  // two tables made on the way
  EXPECT_EQ(store.get_item("a"), (Json{{"b", {{"c", 3}}}}));
  store.set_item("proxy.host.inner", "x");  // the text on the way becomes a table
  EXPECT_EQ(store.get_item("proxy.host"), (Json{{"inner", "x"}}));
  EXPECT_THROW(store.set_item("bad", Json{{"x", nullptr}}), ValueError);
  Json deep = 1;
  for (int i = 0; i < 40; ++i) deep = Json::array({deep});
  EXPECT_THROW(store.set_item("bad", deep), ValueError);  // the reader would refuse the saved file
  EXPECT_EQ(store.get_item("bad"), std::nullopt);

  // Copies: changing what a reader got does not change the store.
  Json copy = *store.get_item("a");
  copy["b"]["c"] = 99;
  EXPECT_EQ(store.get("a.b.c"), Json(3));

  EXPECT_TRUE(store.erase_item("a.b"));
  EXPECT_FALSE(store.erase_item("a.b"));
  EXPECT_FALSE(store.erase_item("proxy.port.x"));
  EXPECT_EQ(store.get_item("a"), Json::object());
}

// A save first clears the temporaries of config.toml that killed saves left
// (nobody holds them, whatever number their name carries); a live writer's
// stays.
TEST_F(SettingsFileTest, ASaveClearsWhatKilledSavesLeft) {
  const std::vector<std::string> dead = {".config.toml.1.0.tmp", ".config.toml." + std::to_string(::getpid()) + ".4.tmp"};
  for (const auto& name : dead) write_file(dir_ / name, "x = ");
  write_file(dir_ / ".config.toml.1.9.tmp", "live");
  const int held = ::open((dir_ / ".config.toml.1.9.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  TomlConfigManager store(dir_.path().string());
  store.set_item("proxy.port", 8080);
  ASSERT_TRUE(store.save_config());
  ::close(held);
  TomlConfigManager again(dir_.path().string());
  again.load_config();
  EXPECT_EQ(again.get("proxy.port"), Json(8080));
  for (const auto& name : dead) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / ".config.toml.1.9.tmp"));
}

TEST_F(SettingsFileTest, UserOrderAndCommentsSurviveLoadAndSave) {
  write_file(dir_ / "config.toml", kUserFile);
  TomlConfigManager store(dir_.path().string());
  store.load_config(Json{{"ignored", true}});
  EXPECT_EQ(store.get_item("ignored"), std::nullopt);  // defaults are not merged into a file

  store.set_item("proxy.port", 3128);            // replaced in place: keeps its comment and place
  store.set_item("proxy.enabled", true);
  store.set_item("subtitle.current.mode", "dual");  // new key after its siblings
  ASSERT_TRUE(store.save_config());

  const std::string text = read_file(dir_ / "config.toml");
  for (const char* comment : {"# Sonara settings, edited by hand", "# last letter first", "# network",
                              "# switch it on when behind a firewall"}) {
    EXPECT_NE(text.find(comment), std::string::npos) << comment << "\n" << text;
  }
  EXPECT_LT(text.find("zeta"), text.find("alpha"));
  EXPECT_LT(text.find("# switch it on"), text.find("enabled = true"));
  EXPECT_LT(text.find("enabled"), text.find("host"));
  EXPECT_LT(text.find("host"), text.find("port = 3128"));
  EXPECT_LT(text.find("font_size"), text.find("mode = \"dual\""));

  TomlConfigManager again(dir_.path().string());
  again.load_config();
  EXPECT_EQ(again.config_data(), store.config_data());
  EXPECT_EQ(again.config_data().dump(),
            R"({"zeta":1,"alpha":"a","proxy":{"enabled":true,"host":"127.0.0.1","port":3128},)"
            R"("subtitle":{"current":{"theme_id":"id_abc","font_size":24,"mode":"dual"}}})");
}

TEST_F(SettingsFileTest, EveryValueKindRoundTrips) {
  Json config = Json::parse(R"({
    "text": "中文 \"quoted\" back\\slash\ttab\u0001",
    "int": -9007199254740993, "float": 1.5, "whole_float": 2.0, "tiny": 1e-05, "yes": true,
    "list": [1, 2, 3], "mixed": [[1, 2], ["a"]], "empty_list": [],
    "records": [{"name": "a", "n": 1}, {"name": "b", "sub": {"deep": true}}],
    "dotted.key": {"with space": 1, "": 2},
    "empty": {},
    "subtitle": {"theme": {"id_1": {"name": "默认主题", "size": 24}}}
  })");
  const std::string text = render_settings_text(config);
  EXPECT_EQ(parse_settings_text(text), config) << text;
  // Invalid UTF-8 from a caller is replaced rather than making the file unreadable.
  EXPECT_EQ(parse_settings_text(render_settings_text(Json{{"k\xff", "v\xfe"}})),
            (Json{{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}));
  EXPECT_TRUE(parse_settings_text(text)["whole_float"].is_number_float());
  EXPECT_TRUE(parse_settings_text(text)["int"].is_number_integer());
}

TEST_F(SettingsFileTest, FilesOnDiskFollowTheLoadRules) {
  const fs::path path = dir_ / "config.toml";
  {
    SCOPED_TRACE("no file, no defaults: an empty file is written, mode 0600");
    TomlConfigManager store(dir_.path().string());
    store.load_config();
    EXPECT_EQ(store.config_data(), Json::object());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(file_mode(path), 0600u);
  }
  {
    SCOPED_TRACE("no file: the defaults are written");
    fs::remove(path);
    TomlConfigManager store(dir_.path().string());
    store.load_config(Json{{"proxy", {{"enabled", false}}}});
    TomlConfigManager again(dir_.path().string());
    again.load_config();
    EXPECT_EQ(again.get("proxy.enabled"), Json(false));
  }
  {
    SCOPED_TRACE("an empty file loads empty and is not rewritten");
    write_file(path, "");
    auto before = fs::last_write_time(path);
    TomlConfigManager store(dir_.path().string());
    store.load_config(Json{{"d", 1}});
    EXPECT_EQ(store.config_data(), Json::object());
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_EQ(read_file(path), "");
  }
  {
    SCOPED_TRACE("an older file with open permissions is saved as 0600");
    write_file(path, "key = \"secret\"\n");
    fs::permissions(path, fs::perms(0644));
    TomlConfigManager store(dir_.path().string());
    store.load_config();
    ASSERT_TRUE(store.save_config());
    EXPECT_EQ(file_mode(path), 0600u);
  }
  EXPECT_TRUE(log_.messages_at(LogLevel::kWarning).empty());
}

TEST_F(SettingsFileTest, UnreadableFileIsMovedAsideAndAFreshOneStarted) {
  const fs::path path = dir_ / "config.toml";
  const std::string broken = "[proxy\nenabled = ";
  write_file(path, broken);
  TomlConfigManager store(dir_.path().string());
  store.load_config(Json{{"proxy", {{"enabled", false}}}});

  EXPECT_EQ(store.get("proxy.enabled"), Json(false));
  auto warnings = log_.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("配置文件加载失败: ", 0), 0u);
  EXPECT_NE(warnings[0].find(", 将使用默认配置"), std::string::npos);

  auto copies = broken_copies(dir_.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(config\.toml\.broken-\d{8}-\d{6})"))) << copies[0];
  EXPECT_EQ(read_file(dir_ / copies[0]), broken);  // the user's text is kept whole
  EXPECT_NE(warnings[1].find((dir_ / copies[0]).string()), std::string::npos) << warnings[1];

  TomlConfigManager again(dir_.path().string());  // the fresh file holds the defaults
  again.load_config();
  EXPECT_EQ(again.get("proxy.enabled"), Json(false));

  // A second broken file in the same second gets its own name.
  write_file(path, broken + "1");
  FakeClock clock;
  TomlConfigOptions options;
  options.clock = &clock;
  TomlConfigManager first(dir_.path().string(), "config.toml", options);
  first.load_config();
  write_file(path, broken + "2");
  TomlConfigManager second(dir_.path().string(), "config.toml", options);
  second.load_config();
  EXPECT_EQ(broken_copies(dir_.path()).size(), 3u);
}

// What is no regular file in the settings file's place (a FIFO, a link to
// /dev/zero or to a FIFO) is refused at once in one sentence that names it:
// the defaults are used, and it is neither moved aside nor replaced by a
// save. A link to a regular file is read as that file. Each load runs in a
// bounded child, so a load that waits again fails here.
TEST_F(SettingsFileTest, WhatIsNoRegularFileIsRefusedAtOnceAndLeftThere) {
  const fs::path path = dir_ / "config.toml";
  const struct {
    const char* name;
    std::function<void()> make;
  } kinds[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir_ / "pipe", path);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kind.make();
    const fs::file_type type = fs::symlink_status(path).type();
    const std::string said = sonara::testing::run_bounded(
        [&] {
          log_.clear();
          TomlConfigManager store(dir_.path().string());
          store.load_config(Json{{"proxy", {{"enabled", false}}}});
          std::string text = "enabled=" + dump_json(store.get("proxy.enabled"));
          store.set_item("proxy.enabled", true);
          text += " saved=" + std::string(store.save_config() ? "yes" : "no");
          for (const auto& w : log_.messages_at(LogLevel::kWarning)) text += "\n" + w;
          return text;
        },
        30.0);
    EXPECT_EQ(said, "returned: enabled=false saved=no\n配置文件加载失败: 无法读取文件: " + path.string() +
                        " (不是普通文件，请删除它或换成普通文件), 将使用默认配置");
    EXPECT_EQ(fs::symlink_status(path).type(), type);
    EXPECT_TRUE(broken_copies(dir_.path()).empty());
    fs::remove(path);
    fs::remove(dir_ / "pipe");
  }
  write_file(dir_ / "mine.toml", kUserFile);
  fs::create_symlink(dir_ / "mine.toml", path);
  TomlConfigManager store(dir_.path().string());
  store.load_config();
  EXPECT_EQ(store.get("proxy.port"), Json(8080));
  EXPECT_TRUE(log_.messages_at(LogLevel::kWarning).empty());
}

// A file that stays unreadable from start to start is kept aside once, and
// only the newest few copies stay (also those made in one second).
TEST_F(SettingsFileTest, CopiesAsideAreKeptOnceAndBounded) {
  const fs::path path = dir_ / "config.toml";
  FakeClock clock;
  TomlConfigOptions options;
  options.clock = &clock;
  auto load = [&] {
    TomlConfigManager store(dir_.path().string(), "config.toml", options);
    store.load_config(Json{{"proxy", {{"enabled", false}}}});
    return store.get("proxy.enabled");
  };
  // Another file of the folder with a like name is not ours to remove.
  write_file(dir_ / "config.toml.broken-notes", "mine");
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    write_file(path, "[proxy\n");  // the same unreadable text at every start
    EXPECT_EQ(load(), Json(false));
    EXPECT_EQ(broken_copies(dir_.path()).size(), 2u);  // the one copy and the notes
  }
  // Different texts: the newest three stay, in the order they were made.
  for (int i = 0; i < 5; ++i) {
    write_file(path, "[proxy\n" + std::to_string(i));
    load();
    clock.advance(std::chrono::seconds(i % 2));  // two of them share a second
  }
  std::vector<std::string> kept;
  for (const auto& name : broken_copies(dir_.path())) {
    if (name != "config.toml.broken-notes") kept.push_back(read_file(dir_ / name));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"[proxy\n2", "[proxy\n3", "[proxy\n4"}));
  EXPECT_EQ(read_file(dir_ / "config.toml.broken-notes"), "mine");

  // The copy kept before a value of the wrong kind is replaced: once, too.
  const std::string wrong = "[proxy]\nenabled = \"yes\"\n";
  for (int start = 0; start < 2; ++start) {
    write_file(path, wrong);
    TomlConfigManager store(dir_.path().string(), "config.toml", options);
    store.load_config(Json{{"proxy", {{"enabled", false}}}});
    store.set_item("proxy.enabled", true);
  }
  size_t holding_wrong = 0;
  for (const auto& name : broken_copies(dir_.path())) holding_wrong += read_file(dir_ / name) == wrong ? 1 : 0;
  EXPECT_EQ(holding_wrong, 1u);
  EXPECT_EQ(broken_copies(dir_.path()).size(), 4u);  // three copies and the notes
}

// A value of the wrong kind is named once; the file as the user left it is
// copied aside before anything in it is replaced, and every other value stays.
TEST_F(SettingsFileTest, WrongKindsAreNamedOnceAndTheFileKeptBeforeReplacement) {
  const fs::path path = dir_ / "config.toml";
  const std::string text = "subtitle = \"x\"\nkeep = 1\n\n[proxy]\nenabled = true\nport = \"eighty\"\n";
  write_file(path, text);
  TomlConfigManager store(dir_.path().string());
  store.load_config(Json{{"proxy", {{"enabled", false}, {"host", ""}, {"port", 0}}}});
  EXPECT_EQ(log_.messages_at(LogLevel::kWarning),
            std::vector<std::string>{"配置项 proxy.port 的类型不正确 (应为整数, 实为文本), 已忽略该值"});
  EXPECT_EQ(store.get("proxy.port"), Json("eighty"));  // kept as it is: the reader decides
  EXPECT_EQ(store.get("proxy.enabled"), Json(true));
  EXPECT_TRUE(broken_copies(dir_.path()).empty());

  // Reading through `subtitle` names it, once.
  log_.clear();
  EXPECT_EQ(store.get_item("subtitle.current"), std::nullopt);
  EXPECT_EQ(store.get_item("subtitle.current.theme_id"), std::nullopt);
  EXPECT_EQ(log_.messages_at(LogLevel::kWarning),
            std::vector<std::string>{"配置项 subtitle 的类型不正确 (应为表, 实为文本), 已忽略该值"});

  // Replacing it keeps the file as loaded first; a second replacement makes no
  // second copy.
  log_.clear();
  store.set_item("subtitle.current", Json{{"theme_id", "t1"}});
  auto copies = broken_copies(dir_.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(dir_ / copies[0]), text);
  auto warnings = log_.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "配置文件中有类型不正确的值将被替换, 原文件已另存为: " + (dir_ / copies[0]).string());
  store.set_item("proxy.port", 8080);
  EXPECT_EQ(broken_copies(dir_.path()).size(), 1u);
  ASSERT_TRUE(store.save_config());
  TomlConfigManager again(dir_.path().string());
  again.load_config();
  EXPECT_EQ(again.get("subtitle.current.theme_id"), Json("t1"));
  EXPECT_EQ(again.get("proxy.port"), Json(8080));
  EXPECT_EQ(again.get("keep"), Json(1));
  EXPECT_EQ(read_file(dir_ / copies[0]), text);

  // Values of the right kind are replaced without a copy or a word; an
  // integer stands where a float is expected.
  log_.clear();
  write_file(path, "[proxy]\nport = 1\nratio = 2\n");
  TomlConfigManager fine(dir_.path().string());
  fine.load_config(Json{{"proxy", {{"port", 0}, {"ratio", 0.5}}}});
  fine.set_item("proxy.port", 2);
  fine.set_item("proxy.ratio", 0.25);
  EXPECT_TRUE(log_.messages_at(LogLevel::kWarning).empty());
  EXPECT_EQ(broken_copies(dir_.path()).size(), 1u);
}

TEST_F(SettingsFileTest, ReaderLimitsRefuseHostileFilesWithoutCrashing) {
  std::string deep_array = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string deep_inline = "a = " + std::string(40, '{');
  for (int i = 0; i < 40; ++i) deep_inline += "b = 1 }";
  std::string long_key = "a";
  for (int i = 0; i < 50000; ++i) long_key += ".a";
  std::string long_header = "[" + long_key + "]\nx = 1\n";
  long_key += " = 1\n";
  std::string not_utf8 = "name = \"\xff\xfe\"\n";

  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {{"deep arrays", deep_array},   {"deep inline tables", deep_inline},
                          {"dotted key", long_key},      {"dotted header", long_header},
                          {"invalid UTF-8", not_utf8}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_settings_text(c.text), std::exception);
    write_file(dir_ / "config.toml", c.text);
    TomlConfigManager store(dir_.path().string());
    store.load_config();
    EXPECT_EQ(store.config_data(), Json::object());
  }
  // Strings and comments hide brackets and dots from the nesting count.
  EXPECT_NO_THROW(parse_settings_text("a = \"" + std::string(100, '[') + "\" # " + std::string(100, '.') +
                                      "\nb = '''" + std::string(100, '{') + "'''\n"));

  TomlConfigOptions small;
  small.max_file_bytes = 64;
  write_file(dir_ / "config.toml", "text = \"" + std::string(100, 'x') + "\"\n");
  TomlConfigManager store(dir_.path().string(), "config.toml", small);
  store.load_config();
  EXPECT_EQ(store.get_item("text"), std::nullopt);
}

// A save never writes a file that the store's own reader refuses at the next
// start: such a text is not written at all, the file keeps what it held, and
// the reason is said in the user's words. A text at the limit is written and
// reads back.
TEST_F(SettingsFileTest, ASaveTheReaderWouldRefuseLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    uint64_t max_file_bytes;
    long extra;  // characters beyond the limit of the whole text
    bool written;
  };
  const Case cases[] = {
      {"a 5 MB name under the default limit", 4u << 20, 5 << 20, false},
      {"one byte over a small limit", 1000, 1, false},
      {"exactly at a small limit", 1000, 0, true},
      {"one byte under a small limit", 1000, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "config.toml";
    write_file(path, kUserFile);
    int replaced = 0;
    TomlConfigOptions options;
    options.max_file_bytes = c.max_file_bytes;
    options.before_replace = [&replaced] { ++replaced; };
    TomlConfigManager store(dir_.path().string(), "config.toml", options);
    store.load_config();
    // A name whose whole file is max_file_bytes + extra bytes long.
    store.set_item("task.template.t1.name", "");
    ASSERT_TRUE(store.save_config());
    const std::string saved = read_file(path);
    const long wanted = static_cast<long>(c.max_file_bytes) + c.extra - static_cast<long>(saved.size());
    ASSERT_GE(wanted, 0);
    const std::string name(static_cast<size_t>(wanted), 'x');
    store.set_item("task.template.t1.name", name);
    replaced = 0;
    log_.clear();
    EXPECT_EQ(store.save_config(), c.written);
    TomlConfigManager again(dir_.path().string(), "config.toml", options);
    if (c.written) {
      EXPECT_EQ(store.save_refusal(), "");
      EXPECT_EQ(replaced, 1);
      EXPECT_EQ(fs::file_size(path), c.max_file_bytes + c.extra);
      again.load_config();
      EXPECT_EQ(again.get("task.template.t1.name"), Json(name));
      EXPECT_TRUE(broken_copies(dir_.path()).empty());
      continue;
    }
    const std::string why = "设置未保存：内容超出配置文件的读取上限（" + std::to_string(c.max_file_bytes + c.extra) +
                            " 字节，上限 " + std::to_string(c.max_file_bytes) + " 字节），请缩短过长的名称或内容";
    EXPECT_EQ(store.save_refusal(), why);
    EXPECT_EQ(replaced, 0);  // refused before anything was written, let alone renamed
    EXPECT_EQ(read_file(path), saved);
    const auto errors = log_.messages_at(LogLevel::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "保存配置文件失败: " + why + ": " + path.string());
    again.load_config();
    EXPECT_EQ(again.get("proxy.host"), Json("127.0.0.1"));
    EXPECT_TRUE(broken_copies(dir_.path()).empty());
    // Without the refused value the settings save again.
    EXPECT_TRUE(store.erase_item("task.template"));
    store.set_item("proxy.port", 9090);
    EXPECT_EQ(store.save_refusal(), "");
    EXPECT_TRUE(store.save_config());
    TomlConfigManager third(dir_.path().string(), "config.toml", options);
    third.load_config();
    EXPECT_EQ(third.get("proxy.port"), Json(9090));
  }
}

// The check a save makes is the reader's: what the reader refuses, the check refuses.
TEST_F(SettingsFileTest, TheSaveCheckRefusesWhatTheReaderRefuses) {
  EXPECT_EQ(settings_text_refusal("a = 1\n", 64, 32), "");
  EXPECT_NE(settings_text_refusal("a = " + std::string(40, '[') + std::string(40, ']') + "\n", 1 << 20, 32)
                .find("嵌套过深"),
            std::string::npos);
  EXPECT_NE(settings_text_refusal("a = = 1\n", 64, 32).find("无法读回"), std::string::npos);
  EXPECT_NE(settings_text_refusal("a = \"\xff\"\n", 64, 32).find("无法读回"), std::string::npos);
}

TEST_F(SettingsFileTest, SaveIntoAMissingFolderLogsEachTimeAndKeepsMemory) {
  TomlConfigManager store((dir_ / "missing").string());
  store.set_item("k", 1);
  EXPECT_FALSE(store.save_config());
  store.set_item("j", 2);
  EXPECT_FALSE(store.save_config());
  auto errors = log_.messages_at(LogLevel::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("保存配置文件失败: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(store.config_data(), (Json{{"k", 1}, {"j", 2}}));
}

TEST_F(SettingsFileTest, ConcurrentWritersLoseNoKey) {
  TomlConfigManager store(dir_.path().string());
  store.load_config();
  constexpr int kThreads = 8;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int k = 0; k < kKeys; ++k) {
        store.set_item("w" + std::to_string(t) + ".k" + std::to_string(k), k);
        (void)store.get("w0");  // readers on the same lock
        store.save_config();
      }
    });
  }
  for (auto& th : threads) th.join();
  TomlConfigManager again(dir_.path().string());
  again.load_config();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(again.get("w" + std::to_string(t) + ".k" + std::to_string(k)), Json(k));
    }
  }
}

TEST_F(SettingsFileTest, CrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  const fs::path path = dir_ / "config.toml";
  write_file(path, kUserFile);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TomlConfigOptions options;
    options.before_replace = [] { ::kill(::getpid(), SIGKILL); };
    TomlConfigManager store(dir_.path().string(), "config.toml", options);
    store.load_config();
    store.set_item("proxy.host", "changed");
    store.save_config();
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(path), kUserFile);
  TomlConfigManager store(dir_.path().string());
  store.load_config();
  EXPECT_EQ(store.get("proxy.host"), Json("127.0.0.1"));
}

}  // namespace
}  // namespace sonara::gui
