// Reading what the sherpa-onnx library hands back: token lists and results.
#include "voxmill/engines/k2result.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace voxmill::k2_internal {
namespace {

// Checks how the text the speech library works with becomes the program's own values. Token list
// text is either accepted silently or refused with an error that names the file and the line.
// Near-JSON result text becomes a Json object, and such an object, together with a fallback
// language and the audio length, becomes segments plus a language. The tests share no state, so
// their order does not matter.
TEST(SherpaTokens, LinesOfASymbolAndAnOptionalId) {
  // The accepted text mixes a CR line ending, padding around the fields, a blank line and a line
  // with one field, so none of these may count as malformed.
  EXPECT_NO_THROW(check_tokens_text("<unk> 0\n\u2581a 1\r\n  b   2  \n\n3\n", "t.txt"));
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"three fields", "<unk> 0\na b 1\n", "第 2 行"},
      {"id not a number", "<unk> zero\n", "第 1 行"},
      {"id with a tail", "a 1x\n", "第 1 行"},
      {"empty", "", "词表文件为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_tokens_text(c.text, "t.txt");
      FAIL() << "expected a refusal";
    } catch (const sonara::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("t.txt"), std::string::npos);
    }
  }
}

TEST(SherpaResult, TheLibrarysJsonIsReadEvenWhereItIsNotValid) {
  const Json j = parse_result_json(
      "{\"lang\": \"<|en|>\", \"text\": \"a\nb\xff\", \"timestamps\": [0.10, 1e2, -3.50], "
      "\"ys_log_probs\": [-inf, nan, -nan, inf], \"flag\": true, \"none\": null}");
  // The lone byte 0xFF is not valid UTF-8 and becomes U+FFFD, while the raw newline, which strict
  // JSON forbids inside a string, is kept.
  EXPECT_EQ(j["text"], "a\nb\xEF\xBF\xBD");
  EXPECT_EQ(j["timestamps"], (Json{0.1, 100.0, -3.5}));
  // JSON has no spelling for infinities or NaN, so each one turns into null and keeps its place in
  // the list.
  EXPECT_EQ(j["ys_log_probs"], (Json{nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(j["flag"], true);
  EXPECT_TRUE(j["none"].is_null());
  // Well-formed JSON that is not an object is a ValueError; text that breaks off is a decode
  // error.
  EXPECT_THROW(parse_result_json("[1, 2]"), sonara::ValueError);
  EXPECT_THROW(parse_result_json("{\"text\": "), sonara::JsonDecodeError);
}

TEST(SherpaResult, SegmentsFromSegmentTimesTokenTimesOrTheWholeAudio) {
  auto seg = [](double s, double e, std::string t) {
    Segment x;
    x.start = s;
    x.end = e;
    x.text = std::move(t);
    return x;
  };
  struct Case {
    const char* name;
    Json result;
    std::vector<Segment> want;
  };
  // Segment lists come first and hide "text". Next come token times, running from the first
  // timestamp to the last one plus its duration: 1.3 + 0.25 = 1.55. If the durations are empty,
  // one segment covers the whole 2.5 seconds. A segment's end is its start plus its duration and
  // is not cut to the audio, so 2.0 + 1.0 gives 3.0.
  const std::vector<Case> cases = {
      {"no timestamps: one segment over the audio, trimmed", {{"text", "  word  "}}, {seg(0.0, 2.5, "word")}},
      {"unicode white space trimmed", {{"text", "\u3000你好\u3000\n"}}, {seg(0.0, 2.5, "你好")}},
      {"empty result", {{"text", ""}, {"timestamps", Json::array()}}, {seg(0.0, 2.5, "")}},
      {"token timestamps", {{"text", " hi "}, {"timestamps", {0.4, 0.9, 1.3}}, {"durations", {0.2, 0.3, 0.25}}},
       {seg(0.4, 1.55, "hi")}},
      {"timestamps without durations", {{"text", "x"}, {"timestamps", {0.4}}, {"durations", Json::array()}},
       {seg(0.0, 2.5, "x")}},
      {"segment timestamps",
       {{"text", "ignored"},
        {"segment_timestamps", {0.0, 2.0}},
        {"segment_durations", {1.5, 1.0}},
        {"segment_texts", {" one ", "\u3000"}}},
       {seg(0.0, 1.5, "one"), seg(2.0, 3.0, "")}},
      {"shortest list wins",
       {{"segment_timestamps", {0.0, 1.0, 2.0}}, {"segment_durations", {0.5, 0.5, 0.5}}, {"segment_texts", {"a", "b"}}},
       {seg(0.0, 0.5, "a"), seg(1.0, 1.5, "b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [segments, lang] = segments_from_result(c.result, std::nullopt, 2.5);
    ASSERT_EQ(segments.size(), c.want.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_NEAR(segments[i].start, c.want[i].start, 1e-9);
      EXPECT_NEAR(segments[i].end, c.want[i].end, 1e-9);
      EXPECT_EQ(segments[i].text, c.want[i].text);
      EXPECT_FALSE(segments[i].probability.has_value());
    }
  }
  // The language tag is passed on with its `<|` and `|>` marks.
  EXPECT_EQ(segments_from_result({{"lang", "<|de|>"}}, "zh", 1.0).second, "<|de|>");
  // A "lang" the result carries decides, empty included; only without one
  // does the caller's language stand.
  EXPECT_EQ(segments_from_result({{"lang", ""}}, "zh", 1.0).second, "");
  EXPECT_EQ(segments_from_result(Json::object(), "zh", 1.0).second, "zh");
  // A null "lang" counts as absent, unlike an empty string.
  EXPECT_EQ(segments_from_result({{"lang", nullptr}}, "zh", 1.0).second, "zh");
  EXPECT_EQ(segments_from_result({{"lang", ""}}, std::nullopt, 1.0).second, "");
  EXPECT_EQ(segments_from_result(Json::object(), std::nullopt, 1.0).second, "");
}

}  // namespace
}  // namespace voxmill::k2_internal
