/*
 * Checks the built-in prompt templates and both directions of PromptManager: build_messages turns
 * subtitle lines into a system and a user message, and parse_response turns a reply back into
 * lines. The template named in the constructor decides both formats. With "default" the lines
 * travel as numbered blocks with a summary and a scene, while "brief" uses plain lines between
 * quotation fences. The parsing tests run tables of replies, so a new reply shape is covered by
 * adding a row.
 */
#include "verbalis/prompts/manager.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "verbalis/prompts/brief.h"
#include "verbalis/prompts/default.h"

namespace verbalis {
namespace {

using Summaries = std::optional<std::vector<std::optional<std::string>>>;

TEST(PromptTemplates, RecordsAndFixedTexts) {
  const auto& d = prompts::default_::DEFAULT_TEMPLATE();
  const auto& b = prompts::brief::BRIEF_TEMPLATE();
  EXPECT_EQ(d.name, "default");
  EXPECT_EQ(d.description, "默认翻译模板，适用于完整文件翻译");
  EXPECT_EQ(b.name, "brief");
  EXPECT_EQ(b.description, "简洁翻译模板，适用于实时翻译");
  EXPECT_EQ(b.system, "You are a professional translator.\nMake translations sound natural to native speakers.\n"
                      "Output only the translated text.");
  EXPECT_EQ(b.retry, "Translation incomplete. Please translate the entire text again.");
  for (const PromptTemplate* t : prompt_templates()) {
    SCOPED_TRACE(t->name);
    EXPECT_NE(t->system.back(), '\n');
    EXPECT_NE(t->user.back(), '\n');
    EXPECT_NE(t->retry.back(), '\n');
    // The system text goes out word for word, as the next test shows, so a slot left in it would
    // reach the model unfilled.
    EXPECT_EQ(t->system.find('{'), std::string::npos);
  }
  // Six lines, the second empty.
  std::string r = d.retry;
  // Five newlines make six lines because the text does not end in one. The first double newline
  // starting at the very first newline is what makes line two empty.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 5);
  EXPECT_EQ(r.find("\n\n"), r.find('\n'));
}

TEST(PromptManager, DefaultUserMessageFillsEverySlotOnce) {
  PromptManager pm("default");
  // The second line contains the name of a slot on purpose. If slots were filled one after another
  // over the whole text, the scene given here would replace it inside the subtitle. Inserted text
  // must not be searched for slots again.
  const auto msgs = pm.build_messages({"Hello", "{scene} stays literal"}, "en", "zh", 3, "A film", Summaries{{"前情"}},
                                      "雨夜");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content, prompts::default_::SYSTEM_INSTRUCTIONS);
  EXPECT_EQ(msgs[1].role, "user");
  EXPECT_EQ(msgs[1].content,
            "<context>\n"
            "<description>A film</description>\n"
            "<scene>雨夜</scene>\n"
            "<chunk>前情</chunk>\n"
            "</context>\n"
            "<chunk_id>Scene 1 Chunk 3</chunk_id>\n"
            "\n"
            "Please translate these subtitles from English to Simplified Chinese,\n"
            "\n"
            "#1\nOriginal>\nHello\nTranslation>\n\n#2\nOriginal>\n{scene} stays literal\nTranslation>\n"
            "please only use Simplified Chinese in </summary> tag and </scene> tag.\n"
            "<summary></summary>\n"
            "<scene></scene>");
}

TEST(PromptManager, FirstChunkHasEmptySummarySlotAndBriefQuotesTheLines) {
  PromptManager d("default");
  // Without earlier summaries the tags stay in the message with nothing between them, so the shape
  // of the context does not depend on the chunk number.
  const auto first = d.build_messages({"x"}, "auto", "ja", 1, "", std::nullopt, "");
  EXPECT_NE(first[1].content.find("<chunk></chunk>"), std::string::npos);
  EXPECT_NE(first[1].content.find("<scene></scene>\n<chunk></chunk>\n</context>"), std::string::npos);
  EXPECT_NE(first[1].content.find("Scene 1 Chunk 1"), std::string::npos);

  PromptManager b("brief");
  // The brief template has no place for description, summary or scene, so those arguments leave no
  // trace. The newline inside the second input becomes a space, since a reply is matched by line
  // and one input must stay one line.
  const auto msgs = b.build_messages({"one", "two\nparts"}, "en", "fr", 1, "ignored", Summaries{{"s"}}, "scene");
  EXPECT_EQ(msgs[1].content,
            "Translate from English to French.\n"
            "If source language is incorrect, infer it automatically.\n"
            "\n"
            "Text:\n"
            "\"\"\"\n"
            "one\n"
            "two parts\n"
            "\"\"\"");
}

TEST(PromptManager, UnknownTemplateIsAValueError) {
  EXPECT_THROW(PromptManager("fancy"), sonara::ValueError);
}

TEST(PromptManager, ReadsBlockReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> lines;
    std::string summary;
    std::string scene;
  };
  // Blocks count by position, not by number, so #7 and #9 give the first and second line. A block
  // with no translation yields an empty string, which keeps later lines in place. Markers can also
  // be source text: in the third case the source itself is "Translation>", "#12" opens no block,
  // and the summary comes from after the last translation rather than from the quoted source.
  const Case cases[] = {
      {"well formed",
       "#1\nOriginal>\nHello\nTranslation>\n你好\n\n#2\nOriginal>\nBye\nTranslation>\n再见\n"
       "<summary>道别</summary>\n<scene>门口</scene>",
       {"你好", "再见"}, "道别", "门口"},
      {"missing tags", "#1\nOriginal>\nA\nTranslation>\n甲\n", {"甲"}, "", ""},
      {"source lines that look like markers",
       "#1\nOriginal>\nTranslation>\nTranslation>\n一\n\n#2\nOriginal>\n#12\nTranslation>\n二\n\n"
       "#3\nOriginal>\n<summary>x</summary>\nTranslation>\n三\n<summary>真的</summary>",
       {"一", "二", "三"}, "真的", ""},
      {"translation on the marker line and extra blank lines",
       "\n\n#1\nOriginal>\nA\nTranslation> 甲\n\n\n#2\nOriginal>\nB\nTranslation>\n\n乙\n", {"甲", "乙"}, "", ""},
      {"a block without translation", "#1\nOriginal>\nA\nTranslation>\n\n#2\nOriginal>\nB\nTranslation>\n乙", {"", "乙"},
       "", ""},
      {"model left the source out", "#1\nOriginal>\nTranslation>\n甲\n", {"甲"}, "", ""},
      {"renumbered blocks", "#7\nOriginal>\nA\nTranslation>\n甲\n#9\nOriginal>\nB\nTranslation>\n乙", {"甲", "乙"}, "",
       ""},
      {"crlf", "#1\r\nOriginal>\r\nA\r\nTranslation>\r\n甲\r\n<scene>夜</scene>\r\n", {"甲"}, "", "夜"},
      {"no blocks", "I cannot help with that.", {}, "", ""},
  };
  PromptManager pm("default");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedReply r = pm.parse_response(c.reply);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.scene, c.scene);
  }
}

TEST(PromptManager, ReadsPlainReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> lines;
  };
  // A final newline adds no line and an echoed fence is dropped, but a blank line between two
  // others counts, so 一, blank, 三 gives three lines.
  const Case cases[] = {
      {"lines", "你好\n再见", {"你好", "再见"}},
      {"trailing newline", "你好\n", {"你好"}},
      {"echoed quotation fence", "\"\"\"\n你好\n再见\n\"\"\"\n", {"你好", "再见"}},
      {"inner blank line kept", "一\n\n三", {"一", "", "三"}},
      {"crlf", "一\r\n二", {"一", "二"}},
  };
  PromptManager pm("brief");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedReply r = pm.parse_response(c.reply);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.summary, "");
    EXPECT_EQ(r.scene, "");
  }
}

}  // namespace
}  // namespace verbalis
