/*
 * Checks the filter that decides whether a transcribed text is a hallucination to be dropped. A
 * filter starts from built-in phrase lists, adds the caller's extra phrases and a JSON supplement
 * file, then judges each text by a chain of rules: blank, too short, whole-text match for short
 * segments, substring match for longer ones, and repetition. The repetition rule depends on state
 * that the caller feeds through update_history after accepting a text, and a repeated text moves
 * to a temporary blacklist until that is cleared. The tests compare log lines closely because they
 * tell which rule or source took effect.
 */
#include "sonara_engine/phantomsieve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/errors.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Each filter reads its supplement from a temp data directory of its own.
class FilterTest : public ::testing::Test {
 protected:
  // Without a path the filter looks for its file in this test's temporary directory. The lambda
  // captures this, so the options must not be used after the fixture is gone.
  HallucinationFilterOptions opts(std::optional<std::string> path = std::nullopt) {
    HallucinationFilterOptions o;
    o.blacklist_path = std::move(path);
    o.data_dir = [this] { return data_.path().string(); };
    return o;
  }
  // Writes under the default file name, so the same supplement is found through the returned path
  // and also by a filter that is given no path.
  std::string supplement(const std::string& text) {
    fs::path p = data_ / BLACKLIST_FILENAME;
    write_file(p, text);
    return p.string();
  }

  TempDir data_;
  LogCapture logs_{get_logger()};
};

// The saved form of a filter built from the built-in lists alone.
const char* kFreshSaved = R"({
  "complete_match": {
    "description": "完全匹配：用于短片段（<1秒），文本需完全匹配（大小写不敏感）",
    "phrases": [
      "-",
      ".",
      "...",
      "[blank_audio]",
      "ah",
      "ah.",
      "hmm",
      "hmm.",
      "oh",
      "oh!",
      "ok",
      "ok.",
      "okay",
      "okay.",
      "thank you",
      "thank you.",
      "thanks",
      "thanks.",
      "uh",
      "uh.",
      "um",
      "um.",
      "wow",
      "wow.",
      "yeah",
      "yeah!",
      "yeah.",
      "you",
      "啊",
      "嗯",
      "字幕",
      "谢谢"
    ]
  },
  "partial_match": {
    "description": "部分匹配：用于较长片段，文本包含这些短语即判定为幻觉",
    "phrases": [
      "字幕志愿者",
      "中文字幕提供",
      "请不吝点赞",
      "订阅频道",
      "感谢观看",
      "请订阅",
      "别忘了点赞",
      "Thanks for watching",
      "Thank you for watching",
      "Please subscribe",
      "Don't forget to like",
      "See you next time",
      "[BLANK_AUDIO]"
    ]
  },
  "settings": {
    "short_segment_threshold_seconds": 1.0,
    "min_text_length": 2
  }
})";

TEST_F(FilterTest, FreshFilterHoldsTheBuiltInListsAndDefaults) {
  HallucinationFilter f(opts());
  // The built-in entries are stored in normalised form, and those that become equal count once: 38
  // entries leave 32 phrases. The partial phrases keep their spelling and order.
  EXPECT_EQ(HallucinationFilter::BUILTIN_COMPLETE_MATCH().size(), 38u);
  EXPECT_EQ(f.complete_match_phrases().size(), 32u);
  EXPECT_EQ(f.partial_match_phrases(), HallucinationFilter::BUILTIN_PARTIAL_MATCH());
  EXPECT_EQ(f.get_stats().dump(),
            R"({"complete_match_count":32,"partial_match_count":13,"temp_blacklist_count":0,"history_count":0,)"
            R"("short_segment_threshold":1.0,"min_text_length":2})");
  std::vector<std::string> want = {
      "已加载内置黑名单: 完全匹配 32 条, 部分匹配 13 条",
      "外部黑名单文件不存在: " + (data_ / BLACKLIST_FILENAME).string() + "，使用内置配置",
      "幻觉过滤器初始化完成: 完全匹配 32 条, 部分匹配 13 条, 短片段阈值 1.0s",
  };
  EXPECT_EQ(logs_.messages(), want);
}

TEST_F(FilterTest, NormalisationTrimsDropsOneMarkerAndLowers) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The steps are trim, drop one leading marker, trim again, lower the case. "- -" loses its first
  // hyphen and the space and ends as "-"; a lone em dash leaves nothing. The ideographic space
  // counts as blank at the edges but is kept inside the text.
  const Case cases[] = {
      {"two hyphens", "- -", "-"},
      {"lone em dash", "\u2014", ""},
      {"upper case", "THANK YOU.", "thank you."},
      {"no full stop differs", "Thank you", "thank you"},
      {"bullet and spaces", "   \u2022   Okay.  ", "okay."},
      {"full-width space around", "\u3000- Yeah!\u3000", "yeah!"},
      {"chinese unchanged", " 谢谢 ", "谢谢"},
      {"inner space kept", "a \u3000 B", "a \u3000 b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HallucinationFilter::_normalize(c.in), c.want);
  }
  // Normalising is not idempotent: "- -" gives "-", and a second pass gives the empty text. This
  // is why reloading a saved file can add a phrase.
  EXPECT_EQ(HallucinationFilter::_normalize(HallucinationFilter::_normalize("- -")), "");
}

TEST_F(FilterTest, ConstructorSettingsAndExtraPhrases) {
  struct Case {
    const char* name;
    std::optional<double> threshold;
    std::optional<int> min_length;
    double want_threshold;
    int want_min_length;
  };
  // In the options zero stands for the default, 1.0 seconds and 2 characters, whereas a negative
  // value is taken as given. The supplement file differs: a zero there is kept as zero.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, 1.0, 2},
      {"zero means default", 0.0, 0, 1.0, 2},
      {"given", 0.5, 4, 0.5, 4},
      {"negative stays", -1.0, -3, -1.0, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts();
    o.short_segment_threshold = c.threshold;
    o.min_text_length = c.min_length;
    HallucinationFilter f(o);
    EXPECT_EQ(f.short_segment_threshold(), c.want_threshold);
    EXPECT_EQ(f.min_text_length(), c.want_min_length);
  }

  logs_.clear();
  auto o = opts();
  // One of the three is new: "THANK YOU." is built in once lowered, and "bye now" equals the
  // first. That makes 32 + 1 = 33 phrases; the doubled partial phrase likewise counts once, 13 + 1
  // = 14.
  o.additional_complete_match = std::vector<std::string>{"Bye Now", "THANK YOU.", "bye now"};
  o.additional_partial_match = std::vector<std::string>{"点个关注", "点个关注"};
  HallucinationFilter f(o);
  EXPECT_EQ(f.complete_match_phrases().size(), 33u);
  EXPECT_EQ(f.partial_match_phrases().back(), "点个关注");
  EXPECT_EQ(f.partial_match_phrases().size(), 14u);
  std::vector<std::string> debug = logs_.messages_at(LogLevel::kDebug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "添加完全匹配短语: Bye Now"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "添加部分匹配短语: 点个关注"), 1);
  EXPECT_EQ(logs_.messages().back(), "幻觉过滤器初始化完成: 完全匹配 33 条, 部分匹配 14 条, 短片段阈值 1.0s");
}

TEST_F(FilterTest, PhraseAdditionsKeepTheirRules) {
  HallucinationFilter f(opts());
  logs_.clear();
  // Its normalised form is already present, so nothing is added and nothing is logged.
  f.add_complete_match("THANK YOU.");
  EXPECT_TRUE(logs_.messages().empty());
  EXPECT_EQ(f.complete_match_phrases().size(), 32u);

  // The log shows the phrase as it was given, while the list stores "good night", without the
  // marker and in lower case.
  f.add_complete_match("- Good Night");
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{"添加完全匹配短语: - Good Night"});
  auto phrases = f.complete_match_phrases();
  EXPECT_NE(std::find(phrases.begin(), phrases.end(), "good night"), phrases.end());

  logs_.clear();
  // Partial phrases are compared by exact spelling when added, so the capitals are a duplicate and
  // the lower-case form is a new entry, although matching against a text ignores case.
  f.add_partial_match("[BLANK_AUDIO]");
  EXPECT_EQ(f.partial_match_phrases().size(), 13u);
  f.add_partial_match("[blank_audio]");
  EXPECT_EQ(f.partial_match_phrases().size(), 14u);
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{"添加部分匹配短语: [blank_audio]"});
}

TEST_F(FilterTest, SupplementFileIsMergedOrIgnoredWhole) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_log;  // exact line, or prefix of the warning
    size_t want_complete;
    size_t want_partial;
    double want_threshold;
    int want_min_length;
  };
  const std::string merged = "已合并外部黑名单 ";
  // In the first case "Bye." and "  - BYE." both normalise to "bye." and "谢谢" is built in, so one
  // phrase is new: 33. Of the partial phrases "点个关注" counts once: 14. A bad value rejects the
  // whole file: in the case of a text threshold, the valid "Bye." beside it is not taken and the
  // count stays at 32. A length outside the int range is no such error; it is moved to the nearest
  // end of the range.
  const Case cases[] = {
      {"new phrases and settings",
       R"({"complete_match": {"phrases": ["Bye.", "  - BYE.", "谢谢"]},
           "partial_match": {"phrases": ["点个关注", "感谢观看", "点个关注"]},
           "settings": {"short_segment_threshold_seconds": 0.8, "min_text_length": 3}})",
       ": 新增完全匹配 1 条, 新增部分匹配 1 条", 33, 14, 0.8, 3},
      {"all present", R"({"complete_match": {"phrases": ["Thank you."]}, "partial_match": {"phrases": ["请订阅"]}})",
       ": 新增完全匹配 0 条, 新增部分匹配 0 条", 32, 13, 1.0, 2},
      {"settings zero kept", R"({"settings": {"short_segment_threshold_seconds": 0}, "other": [1]})",
       ": 新增完全匹配 0 条, 新增部分匹配 0 条", 32, 13, 0.0, 2},
      {"top level array", R"(["Bye."])", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"not json", "{phrases", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"invalid utf-8", "{\"complete_match\": {\"phrases\": [\"\xff\"]}}", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"section is an array", R"({"partial_match": {"phrases": ["新"]}, "complete_match": []})", "加载黑名单文件失败 ",
       32, 13, 1.0, 2},
      {"phrases is a number", R"({"complete_match": {"phrases": 5}})", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"phrase not text", R"({"complete_match": {"phrases": ["Bye.", 7]}})", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"partial phrase not text", R"({"partial_match": {"phrases": [null]}})", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"settings null", R"({"settings": null})", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"threshold is text", R"({"complete_match": {"phrases": ["Bye."]}, "settings": {"short_segment_threshold_seconds": "1"}})",
       "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      // Past the int range the length is the nearest int; the phrases beside it stay.
      {"length above the range", R"({"partial_match": {"phrases": ["新"]}, "settings": {"min_text_length": 1e12}})",
       ": 新增完全匹配 0 条, 新增部分匹配 1 条", 32, 14, 1.0, std::numeric_limits<int>::max()},
      {"negative length kept", R"({"partial_match": {"phrases": ["新"]}, "settings": {"min_text_length": -1}})",
       ": 新增完全匹配 0 条, 新增部分匹配 1 条", 32, 14, 1.0, -1},
      {"length below the range",
       R"({"complete_match": {"phrases": ["Bye."]}, "partial_match": {"phrases": ["点个关注"]},
           "settings": {"min_text_length": -3e9}})",
       ": 新增完全匹配 1 条, 新增部分匹配 1 条", 33, 14, 1.0, std::numeric_limits<int>::min()},
      {"length far past the range", R"({"settings": {"min_text_length": -1e300}})",
       ": 新增完全匹配 0 条, 新增部分匹配 0 条", 32, 13, 1.0, std::numeric_limits<int>::min()},
      {"length just past the range", R"({"settings": {"min_text_length": 2147483648}})",
       ": 新增完全匹配 0 条, 新增部分匹配 0 条", 32, 13, 1.0, std::numeric_limits<int>::max()},
      {"too deep", "{\"x\": " + std::string(40, '[') + std::string(40, ']') + "}", "加载黑名单文件失败 ", 32, 13, 1.0, 2},
      {"too large", "{\"x\": \"" + std::string(MAX_BLACKLIST_FILE_BYTES, 'a') + "\"}", "加载黑名单文件失败 ", 32, 13,
       1.0, 2},
      // Said in a short line: where the number lies and an excerpt of it.
      {"a number of 3 million digits", R"({"settings": {"min_text_length": )" + std::string(3'000'000, '9') + "}}",
       "加载黑名单文件失败 ", 32, 13, 1.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = supplement(c.content);
    logs_.clear();
    HallucinationFilter f(opts(path));
    EXPECT_EQ(f.complete_match_phrases().size(), c.want_complete);
    EXPECT_EQ(f.partial_match_phrases().size(), c.want_partial);
    EXPECT_EQ(f.short_segment_threshold(), c.want_threshold);
    EXPECT_EQ(f.min_text_length(), c.want_min_length);
    auto msgs = logs_.messages();
    // One line for the built-in lists, one for the file and one for the finished filter, so the
    // file's result is at index 1.
    ASSERT_EQ(msgs.size(), 3u);
    // A parse error may quote the input it failed on. The bound keeps a huge file, such as the one
    // with 3 million digits, from ending up in the log.
    for (const auto& m : msgs) EXPECT_LT(m.size(), path.size() + 400) << m.substr(0, 1000);
    // A failure line goes on with the error text, so just its start is compared; a merge line is
    // compared in full.
    if (c.want_log.rfind("加载", 0) == 0) {
      EXPECT_EQ(msgs[1].rfind(c.want_log + path + ": ", 0), 0u) << msgs[1];
      EXPECT_EQ(logs_.messages_at(LogLevel::kWarning).size(), 1u);
    } else {
      EXPECT_EQ(msgs[1], merged + path + c.want_log);
    }
  }
}

// A negative minimum length is the file's value: the statistics and a saved
// copy give it back as read, and the length rule takes it as zero.
TEST_F(FilterTest, NegativeMinimumLengthIsKeptAsReadAndRulesAsZero) {
  // The value has to survive three steps: reading the file, saving it, and reading the saved copy.
  // If the filter stored the zero it applies, the saved file would no longer say what the user
  // wrote.
  const std::string path = supplement(R"({"settings": {"min_text_length": -1}})");
  HallucinationFilter f(opts(path));
  EXPECT_EQ(f.min_text_length(), -1);
  EXPECT_EQ(f.get_stats()["min_text_length"], -1);
  const fs::path out = data_ / "saved.json";
  f.save_blacklist(out.string());
  EXPECT_EQ(Json::parse(read_file(out))["settings"]["min_text_length"], -1);
  HallucinationFilter reread(opts(out.string()));
  EXPECT_EQ(reread.min_text_length(), -1);
  // No text is too short; the phrase rules still apply.
  EXPECT_FALSE(f.is_hallucination("好", 3.0));
  // Under the default minimum of 2 this single character would be dropped as too short. Here it is
  // dropped because it is a built-in phrase and 0.5 seconds is below the threshold.
  EXPECT_TRUE(f.is_hallucination("嗯", 0.5));
}

// A length past the int range is saved as the int it was taken as, and that
// file reads back the same, phrases and all.
TEST_F(FilterTest, MinimumLengthPastTheIntRangeIsSavedAsTheNearestInt) {
  const std::string path =
      supplement(R"({"partial_match": {"phrases": ["点个关注"]}, "settings": {"min_text_length": -3e9}})");
  HallucinationFilter f(opts(path));
  // -3e9 lies below the smallest int, -2147483648, so that smallest int is what the filter holds
  // and later writes.
  ASSERT_EQ(f.min_text_length(), std::numeric_limits<int>::min());
  const fs::path out = data_ / "saved.json";
  f.save_blacklist(out.string());
  const Json saved = Json::parse(read_file(out));
  EXPECT_EQ(saved["settings"]["min_text_length"], std::numeric_limits<int>::min());
  HallucinationFilter reread(opts(out.string()));
  EXPECT_EQ(reread.min_text_length(), std::numeric_limits<int>::min());
  EXPECT_EQ(reread.partial_match_phrases(), f.partial_match_phrases());
  // The phrase from the original file still matches after the round trip, inside a longer text and
  // a segment of 3 seconds.
  EXPECT_TRUE(reread.is_hallucination("请点个关注吧", 3.0));
  EXPECT_FALSE(reread.is_hallucination("好", 3.0));  // below zero: no text is too short
}

// The empty phrase is part of every text: taken as a substring phrase it would
// drop every utterance. Blank phrases from every source are ignored, each with
// a warning, and the rest of their source still applies.
TEST_F(FilterTest, BlankPartialPhrasesAreIgnoredWithAWarning) {
  const std::string path = supplement(R"({"partial_match": {"phrases": ["", "点个关注", " \t", "\u3000"]}})");
  HallucinationFilterOptions o = opts(path);
  o.additional_partial_match = std::vector<std::string>{"", "下期再见"};
  logs_.clear();
  HallucinationFilter f(o);
  // 13 built-in phrases plus "点个关注" from the file and "下期再见" from the options make 15. The
  // warnings come from three blank phrases in the file and one in the options, and the two direct
  // calls below bring them to six.
  EXPECT_EQ(f.partial_match_phrases().size(), 15u);
  EXPECT_EQ(logs_.messages_at(LogLevel::kWarning).size(), 4u);
  f.add_partial_match("");
  f.add_partial_match("  ");
  EXPECT_EQ(f.partial_match_phrases().size(), 15u);
  EXPECT_EQ(logs_.messages_at(LogLevel::kWarning).size(), 6u);
  for (const auto& w : logs_.messages_at(LogLevel::kWarning)) {
    EXPECT_EQ(w.rfind("忽略空白的部分匹配短语", 0), 0u) << w;
  }
  // An ordinary sentence of ordinary length must pass. It would be dropped if a blank phrase had
  // entered the list.
  EXPECT_FALSE(f.is_hallucination("今天的天气非常好，我们出去走走吧", 3.0));
  EXPECT_TRUE(f.is_hallucination("记得点个关注哦", 3.0));
  EXPECT_TRUE(f.is_hallucination("我们下期再见", 3.0));
}

TEST_F(FilterTest, NullDocumentAndDirectory) {
  // A document that is just null counts as having no content: the filter logs neither a merge nor
  // a warning, and the line about the file is missing altogether.
  std::string path = supplement("null");
  logs_.clear();
  HallucinationFilter nothing(opts(path));
  EXPECT_EQ(logs_.messages().size(), 2u);  // M1 and M2 only

  // The path exists but is not a readable file, so it is reported as a failed load and not as a
  // missing file.
  fs::path dir = data_ / "a-directory";
  fs::create_directory(dir);
  logs_.clear();
  HallucinationFilter from_dir(opts(dir.string()));
  ASSERT_EQ(logs_.messages_at(LogLevel::kWarning).size(), 1u);
  EXPECT_EQ(logs_.messages_at(LogLevel::kWarning)[0].rfind("加载黑名单文件失败 " + dir.string() + ": ", 0), 0u);
}

TEST_F(FilterTest, SupplementPathChoice) {
  // An empty path means the data directory's file.
  supplement(R"({"partial_match": {"phrases": ["来自数据目录"]}})");
  HallucinationFilter from_data(opts(""));
  EXPECT_EQ(from_data.partial_match_phrases().back(), "来自数据目录");

  // A given path never asks for the data directory.
  bool asked = false;
  TempDir other;
  auto o = opts((other / "custom.json").string());
  o.data_dir = [&] {
    asked = true;
    return data_.path().string();
  };
  HallucinationFilter custom(o);
  EXPECT_FALSE(asked);
  // The data directory's file, written above, would have made this 14. At 13 it was not used in
  // place of the missing custom file.
  EXPECT_EQ(custom.partial_match_phrases().size(), 13u);

  // No data directory: the built-in lists only.
  auto broken = opts();
  // An error from the data directory lookup is caught by the constructor, which logs it and
  // carries on, so a filter can be built before the directories are set up.
  broken.data_dir = []() -> std::string { throw FileSystemError("无法创建目录"); };
  logs_.clear();
  HallucinationFilter without(broken);
  EXPECT_TRUE(logs_.contains("dirhelpers 未初始化，跳过外部黑名单加载"));
  EXPECT_EQ(without.complete_match_phrases().size(), 32u);
}

TEST_F(FilterTest, DefaultDataDirectoryIsTheEngines) {
  TempDir base;
  // The data directory is created beside the given base directory, not inside it: the base is
  // base/main and the data goes to base/data.
  set_basedir((base / "main").string());
  HallucinationFilterOptions o;  // the real data directory
  HallucinationFilter f(o);
  EXPECT_TRUE(fs::is_directory(base / "data"));
  EXPECT_TRUE(logs_.contains("外部黑名单文件不存在: " + (base / "data" / BLACKLIST_FILENAME).string() + "，使用内置配置"));
  // The setting is shared by the whole process, so it is changed again before the temporary
  // directory disappears; later tests would otherwise keep a path into it.
  set_basedir("");
}

TEST_F(FilterTest, SaveWritesTheFileFormatAndReloads) {
  HallucinationFilter f(opts());
  fs::path out = data_ / "saved.json";
  // The file already exists with other contents, so the exact comparison also shows that saving
  // replaces it and leaves none of the old text.
  write_file(out, "old contents that are longer than nothing");
  logs_.clear();
  f.save_blacklist(out.string());
  EXPECT_EQ(read_file(out), kFreshSaved);
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{"黑名单已保存到: " + out.string()});
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(data_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // Reading it back: the saved single hyphen normalises once more to the empty text.
  logs_.clear();
  HallucinationFilter again(opts(out.string()));
  // The empty phrase is new, since the fresh filter has "-" but no empty text, so the count goes
  // from 32 to 33.
  EXPECT_TRUE(logs_.contains("已合并外部黑名单 " + out.string() + ": 新增完全匹配 1 条, 新增部分匹配 0 条"));
  EXPECT_EQ(again.complete_match_phrases().size(), 33u);

  // Added phrases and settings survive the round trip.
  auto o = opts();
  o.short_segment_threshold = 0.75;
  o.min_text_length = 3;
  HallucinationFilter custom(o);
  // The quotation marks and the tab must be escaped in JSON and restored on reading. The tab at
  // the end also shows that partial phrases are not trimmed.
  custom.add_partial_match("点个\"关注\"\t");
  // Full-width capitals are lowered too, so the phrase is found below in full-width small letters.
  custom.add_complete_match("Ｏｋ");
  fs::path out2 = data_ / "custom.json";
  custom.save_blacklist(out2.string());
  HallucinationFilter reread(opts(out2.string()));
  EXPECT_EQ(reread.partial_match_phrases().back(), "点个\"关注\"\t");
  EXPECT_EQ(reread.short_segment_threshold(), 0.75);
  EXPECT_EQ(reread.min_text_length(), 3);
  auto phrases = reread.complete_match_phrases();
  EXPECT_NE(std::find(phrases.begin(), phrases.end(), "ｏｋ"), phrases.end());

  // Saving does not create a missing directory; the caller gets the error.
  EXPECT_THROW(f.save_blacklist((data_ / "missing-dir" / "x.json").string()), FileSystemError);
}

struct RuleCase {
  const char* name;
  std::string text;
  std::optional<double> duration;
  std::optional<Json> segments;
  bool want;
  std::string want_log;  // the one line logged, or empty for none
};

TEST_F(FilterTest, RuleChain) {
  // The length rule counts characters of the trimmed text, not bytes: "。" is one and is dropped,
  // while "- a" is three and passes. The duration must be strictly below 1.0 second for a
  // whole-text match. Substring phrases apply to longer segments, so "感谢观看本期节目" passes at 0.5
  // seconds and is dropped at 3.0. Without a duration the last segment's end is used, 0.4 in the
  // case with two segments. A missing or non-numeric end counts as 0 seconds, but a null end
  // leaves the duration unknown, and then the whole-text rule does not apply.
  const RuleCase cases[] = {
      {"empty", "", 2.0, std::nullopt, true, ""},
      {"spaces", "   ", 2.0, std::nullopt, true, ""},
      {"ideographic spaces", "\u3000\u3000", std::nullopt, std::nullopt, true, ""},
      {"one character", "。", 5.0, std::nullopt, true, "文本过短，判定为幻觉: '。'"},
      {"one letter in spaces", "  a  ", std::nullopt, std::nullopt, true, "文本过短，判定为幻觉: 'a'"},
      {"two chinese", "你好", 2.0, std::nullopt, false, ""},
      {"dash blank letter passes length", "- a", 2.0, std::nullopt, false, ""},
      {"exact short", "  Thank you.  ", 0.5, std::nullopt, true, "短片段完全匹配幻觉: 'Thank you.' (时长: 0.50s)"},
      {"exact short upper", "THANK YOU.", 0.5, std::nullopt, true, "短片段完全匹配幻觉: 'THANK YOU.' (时长: 0.50s)"},
      {"exact with marker", "- Yeah!", 0.5, std::nullopt, true, "短片段完全匹配幻觉: '- Yeah!' (时长: 0.50s)"},
      {"exact full-width padding", "\u3000谢谢\u3000", 0.25, std::nullopt, true, "短片段完全匹配幻觉: '谢谢' (时长: 0.25s)"},
      {"at threshold", "Thank you.", 1.0, std::nullopt, false, ""},
      {"long", "Thank you.", 2.0, std::nullopt, false, ""},
      {"no duration", "Thank you.", std::nullopt, std::nullopt, false, ""},
      {"partial", "Thanks for watching", 3.0, std::nullopt, true, "部分匹配幻觉 'Thanks for watching': Thanks for watching"},
      {"partial any case", "ok THANKS FOR WATCHING!", 3.0, std::nullopt, true,
       "部分匹配幻觉 'Thanks for watching': ok THANKS FOR WATCHING!"},
      {"partial cjk short", "感谢观看本期节目", 0.5, std::nullopt, false, ""},
      {"partial cjk long", "感谢观看本期节目", 3.0, std::nullopt, true, "部分匹配幻觉 '感谢观看': 感谢观看本期节目"},
      {"exact is whole text", "谢谢大家", 0.5, std::nullopt, false, ""},
      {"segments end", "Thank you.", std::nullopt, Json::parse(R"([{"end": 3.0}, {"end": 0.4}])"), true,
       "短片段完全匹配幻觉: 'Thank you.' (时长: 0.40s)"},
      {"segment without end", "Thank you.", std::nullopt, Json::parse(R"([{"start": 5}])"), true,
       "短片段完全匹配幻觉: 'Thank you.' (时长: 0.00s)"},
      {"segment end null", "Thank you.", std::nullopt, Json::parse(R"([{"end": null}])"), false, ""},
      {"segment not a map", "Thank you.", std::nullopt, Json::parse(R"([3])"), true,
       "短片段完全匹配幻觉: 'Thank you.' (时长: 0.00s)"},
      {"segment end text", "Thank you.", std::nullopt, Json::parse(R"([{"end": "0.4"}])"), true,
       "短片段完全匹配幻觉: 'Thank you.' (时长: 0.00s)"},
      {"empty segments", "Thank you.", std::nullopt, Json::array(), false, ""},
      {"duration wins", "Thank you.", 2.0, Json::parse(R"([{"end": 0.4}])"), false, ""},
      {"zero duration", "OK", 0.0, std::nullopt, true, "短片段完全匹配幻觉: 'OK' (时长: 0.00s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case keeps the history and the temporary blacklist of one case from
    // deciding the next.
    HallucinationFilter f(opts());
    logs_.clear();
    EXPECT_EQ(f.is_hallucination(c.text, c.duration, c.segments), c.want);
    std::vector<std::string> want_logs;
    if (!c.want_log.empty()) want_logs.push_back(c.want_log);
    EXPECT_EQ(logs_.messages(), want_logs);
    // Judging a text never records it. The caller has to pass accepted texts to update_history, or
    // repetition cannot be noticed.
    EXPECT_TRUE(f.recent_transcriptions().empty());
  }
}

TEST_F(FilterTest, RepetitionBlacklistAndHistory) {
  HallucinationFilter f(opts());
  f.update_history("今天天气不错");
  logs_.clear();
  // The text equals the newest history entry, so it is put on the temporary blacklist and dropped.
  // The warning about the blacklist comes first, the line about the repetition second.
  EXPECT_TRUE(f.is_hallucination("今天天气不错", 2.0));
  EXPECT_EQ(logs_.messages(),
            (std::vector<std::string>{"检测到重复幻觉，加入动态黑名单: 今天天气不错", "检测到重复: 今天天气不错"}));
  EXPECT_EQ(logs_.records()[0].level, LogLevel::kWarning);
  EXPECT_EQ(f.temp_blacklist(), std::vector<std::string>{"今天天气不错"});

  // Still dropped after other texts were accepted, now by the blacklist.
  f.update_history("别的话");
  logs_.clear();
  EXPECT_TRUE(f.is_hallucination("  今天天气不错 ", 2.0));
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{"命中动态黑名单: 今天天气不错"});

  // Letter case and older entries are no repetition.
  f.update_history("Hello there");
  EXPECT_FALSE(f.is_hallucination("hello there", 2.0));
  // This text is still in the history, but "Hello there" came after it, and just the newest entry
  // is compared.
  EXPECT_FALSE(f.is_hallucination("别的话", 2.0));

  // Surrounding blanks are kept in the history and so do not match a trimmed text.
  f.update_history("  spaced out  ");
  EXPECT_FALSE(f.is_hallucination("spaced out", 2.0));

  // The history keeps the newest five.
  for (int i = 0; i < 6; ++i) f.update_history("text " + std::to_string(i));
  EXPECT_EQ(f.recent_transcriptions(),
            (std::vector<std::string>{"text 1", "text 2", "text 3", "text 4", "text 5"}));
  EXPECT_EQ(f.get_stats()["history_count"], 5);
  EXPECT_EQ(f.get_stats()["temp_blacklist_count"], 1);

  logs_.clear();
  f.clear_temp_blacklist();
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{"动态黑名单已清除"});
  EXPECT_FALSE(f.is_hallucination("今天天气不错", 2.0));
  // "text 5" was the newest entry and would count as a repetition, but clearing the blacklist
  // emptied the history as well.
  EXPECT_FALSE(f.is_hallucination("text 5", 2.0));
  EXPECT_TRUE(f.recent_transcriptions().empty());
}

TEST_F(FilterTest, SegmentsOfTheWrongKindAreRefused) {
  HallucinationFilter f(opts());
  // The same sentence would count as a repetition. The empty blacklist after three errors shows
  // that the segments are checked before that rule can change any state.
  f.update_history("同一句话");
  EXPECT_THROW(f.is_hallucination("同一句话", std::nullopt, Json("0.4")), TypeError);
  EXPECT_THROW(f.is_hallucination("同一句话", std::nullopt, Json::object()), TypeError);
  EXPECT_THROW(is_hallucination("同一句话", std::nullopt, Json(3)), TypeError);
  EXPECT_TRUE(f.temp_blacklist().empty());
  EXPECT_TRUE(f.is_hallucination("同一句话", std::nullopt, Json()));  // null is absent; still a repeat
}

// The module-level functions use one filter that lives as long as the process, so a text recorded
// here would affect later callers. The last line clears it for them.
TEST_F(FilterTest, DefaultFilterIsSharedByModuleLevelCalls) {
  EXPECT_EQ(&get_default_filter(), &get_default_filter());
  get_default_filter().update_history("模块级别的句子");
  EXPECT_TRUE(is_hallucination("模块级别的句子", 2.0));
  // The blacklist rule needs no duration, so the text is dropped without one.
  EXPECT_TRUE(is_hallucination("模块级别的句子"));
  get_default_filter().clear_temp_blacklist();
}

TEST_F(FilterTest, AdditionsMayOverlapChecks) {
  HallucinationFilter f(opts());
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 2000; ++i) {
      f.add_partial_match("短语" + std::to_string(i));
      f.add_complete_match("Phrase " + std::to_string(i));
      // Clearing from this thread touches the blacklist and the history while the main thread
      // reads and updates them, so the phrase lists are not the only state under contention.
      if (i % 100 == 0) f.clear_temp_blacklist();
    }
    done = true;
  });
  int checks = 0;
  // Runs until the adder has finished, and for at least 100 checks even if the adder finishes
  // first.
  while (!done || checks < 100) {
    // Neighbouring texts differ, as the number runs 0 to 6 and starts again, so the repetition
    // rule does not drop them and the history keeps being updated.
    std::string text = "这是第" + std::to_string(checks % 7) + "句话";
    if (!f.is_hallucination(text, 2.0)) f.update_history(text);
    ++checks;
  }
  adder.join();
  // The 2000 phrases of each kind are distinct, so any addition lost to the overlap would show as
  // a smaller count.
  EXPECT_EQ(f.partial_match_phrases().size(), 13u + 2000u);
  EXPECT_EQ(f.complete_match_phrases().size(), 32u + 2000u);
  // "短语1999" is now a substring phrase.
  EXPECT_TRUE(f.is_hallucination("他说短语1999了", 2.0));
}

}  // namespace
}  // namespace sonara
