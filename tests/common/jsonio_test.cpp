#include "common/jsonio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;

TEST(JsonIo, KeepsKeyOrderNumbersAndNonAscii) {
  TempDir dir;
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = 2.0;
  j["名称"] = "中文";
  j["nested"] = {{"b", 1}, {"a", Json::array()}};
  write_json_atomic(dir / "x.json", j);
  std::string text = sonara::testing::read_file(dir / "x.json");
  EXPECT_EQ(text,
            "{\n  \"zeta\": 1,\n  \"alpha\": 2.0,\n  \"名称\": \"中文\",\n  \"nested\": {\n    \"b\": 1,\n    \"a\": []\n  }\n}");
  Json back = read_json_file(dir / "x.json");
  EXPECT_EQ(back.begin().key(), "zeta");
  EXPECT_TRUE(back["zeta"].is_number_integer());
  EXPECT_TRUE(back["alpha"].is_number_float());
}

TEST(JsonIo, FloatsAreWrittenInPythonReprForm) {
  struct Case { double in; const char* want; };
  const Case kCases[] = {
      {0.0, "0.0"},           {2.0, "2.0"},         {65.536, "65.536"},
      {0.1 * 3, "0.30000000000000004"},              {0.1 * 7, "0.7000000000000001"},
      {1e-05, "1e-05"},       {0.0001, "0.0001"},   {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},                  {123456789012345.6, "123456789012345.6"},
      {-1.5, "-1.5"},         {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dump_json(Json(c.in)), c.want);
    EXPECT_EQ(dump_json(Json::array({c.in}), -1), std::string("[") + c.want + "]");
  }
  EXPECT_EQ(dump_json(Json(std::nan(""))), "null");
}

TEST(JsonIo, PrettyFormEscapesOnlyWhatJsonNeeds) {
  Json j = Json::object();
  j["text"] = "say \"hi\" \\ back\nline\r\t\b\f\x1f\x7f 字幕";
  j["empty_map"] = Json::object();
  j["empty_list"] = Json::array();
  j["list"] = {1, nullptr, true, Json::array({false})};
  EXPECT_EQ(dump_json(j),
            "{\n"
            "  \"text\": \"say \\\"hi\\\" \\\\ back\\nline\\r\\t\\b\\f\\u001f\x7f 字幕\",\n"
            "  \"empty_map\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    null,\n"
            "    true,\n"
            "    [\n"
            "      false\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(dump_json(j["list"], -1), "[1,null,true,[false]]");
  EXPECT_EQ(dump_json(Json{{"a", 1}, {"b", {{"c", "d"}}}}, -1), R"({"a":1,"b":{"c":"d"}})");
}

TEST(JsonIo, ErrorsCarryTheirKind) {
  TempDir dir;
  EXPECT_THROW(read_json_file(dir / "missing.json"), FileNotFoundError);
  sonara::testing::write_file(dir / "bad.json", "{not json");
  EXPECT_THROW(read_json_file(dir / "bad.json"), JsonDecodeError);
  EXPECT_THROW(write_text_atomic(dir / "no-such-dir" / "f.json", "{}"), FileSystemError);
}

std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
}

TEST(JsonIo, EveryBadDocumentIsOneDecodeError) {
  const std::string deep_open(JSON_MAX_DEPTH + 1, '[');
  struct Case {
    const char* name;
    std::string text;
    const char* says;  // part of the message
  } const cases[] = {
      {"syntax", "{not json", "解析失败"},
      {"number beyond double", R"({"size": 1e999})", "1e999"},
      {"negative number beyond double", "[-1e999]", "1e999"},
      {"invalid UTF-8", "[\"\xff\"]", "UTF-8"},
      {"one level too deep", nested(JSON_MAX_DEPTH + 1), "64"},
      {"objects too deep", "{\"a\":" + nested(JSON_MAX_DEPTH, '[', ']') + "}", "64"},
      // 100,000 levels used to overflow the stack when the value was copied.
      {"hostile depth", nested(100000), "64"},
      // The nesting is checked apart from the parse; whichever fault comes
      // first in the text is still the one reported.
      {"syntax error, then too deep", "[1,," + nested(100), "解析失败"},
      {"too deep, then a syntax error", deep_open + "1,,", "64"},
      {"number beyond double, then too deep", "[1e999," + nested(100) + "]", "1e999"},
      {"too deep, then a number beyond double", deep_open + "1e999", "64"},
      {"invalid UTF-8, then too deep", "[\"\xff\"," + nested(100) + "]", "UTF-8"},
      {"a document cut inside the limit", nested(JSON_MAX_DEPTH).substr(0, JSON_MAX_DEPTH + 3), "解析失败"},
      {"trailing text after a whole document", "{}" + nested(100), "解析失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonDecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // The limit itself is fine, and so is deep nesting inside a string.
  EXPECT_EQ(parse_json(nested(JSON_MAX_DEPTH)).size(), 1u);
  EXPECT_EQ(parse_json("\"" + nested(1000) + "\"").get<std::string>().size(), 2000u);
}

// A state file of a million empty results (3 MB): read in one linear pass
// each for the nesting and the value (the parser with a callback rescanned the
// whole array at the end of every object, minutes for this file).
TEST(JsonIo, AMillionEmptyObjectsReadBackWhole) {
  std::string text = "[";
  for (int i = 0; i < 1'000'000; ++i) text += i == 0 ? "{}" : ",{}";
  text += ']';
  const Json value = parse_json(text);
  ASSERT_TRUE(value.is_array());
  ASSERT_EQ(value.size(), 1'000'000u);
  EXPECT_TRUE(value.front().is_object() && value.front().empty());
  EXPECT_TRUE(value.back().is_object() && value.back().empty());
  EXPECT_EQ(parse_json("{\"results\": " + text + "}")["results"].size(), 1'000'000u);
}

// Members are placed without the ordered object's member-by-member search;
// what comes out must be what the library's own parser builds: the first
// place of a repeated key with its last value, in objects small and large.
TEST(JsonIo, ObjectsMatchTheLibrarysParserInOrderAndRepeatedKeys) {
  auto keys = [](int count, const std::string& tail) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(count - i) + "\":" + std::to_string(i);
    return text + tail + "}";
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", "{}"},
      {"repeated key, small", R"({"b":1,"a":2,"b":3})"},
      {"repeated key keeps its type", R"({"a":1,"a":{"x":[1,{"y":null}]}})"},
      {"nested objects and arrays", R"([{"z":1,"y":[{"b":1,"a":2}]},{},[[]],"s",1.5,-2,18446744073709551615,true])"},
      {"large object", keys(5000, "")},
      {"large object, early key repeated at the end", keys(40, R"(,"k40":"last","k1":[])")},
      {"repeated key where the index starts", keys(16, R"(,"k16":0,"new":1,"k3":2)")},
      {"objects inside a large object", keys(30, R"(,"inner":{"k1":1,"k1":2},"k30":{"a":[{"a":1,"a":2}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json ours = parse_json(c.text);
    const Json theirs = Json::parse(c.text);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.dump(), theirs.dump());  // the same member order
  }
}

TEST(JsonIo, SizeLimitRefusesLongTextsAndFiles) {
  const JsonLimits small{JSON_MAX_DEPTH, 16};
  EXPECT_EQ(parse_json(R"({"a":[1,2,3]})", small)["a"].size(), 3u);
  EXPECT_THROW(parse_json(R"({"a":[1,2,3,4,5,6]})", small), JsonDecodeError);
  TempDir dir;
  sonara::testing::write_file(dir / "big.json", "[" + std::string(100, ' ') + "]");
  EXPECT_THROW(read_json_file(dir / "big.json", small), JsonDecodeError);
  EXPECT_TRUE(read_json_file(dir / "big.json").empty());
}

TEST(JsonIo, InvalidUtf8IsReplacedNotThrown) {
  // U+FFFD for each maximal invalid part, in values and keys, indented or not;
  // valid text around it unchanged.
  const Json j = Json{{std::string("k\xc3"), std::string("ok\xff字\xe5\xad")}};
  EXPECT_EQ(dump_json(j, -1), "{\"k\xEF\xBF\xBD\":\"ok\xEF\xBF\xBD字\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_json(j), "{\n  \"k\xEF\xBF\xBD\": \"ok\xEF\xBF\xBD字\xEF\xBF\xBD\"\n}");
  EXPECT_EQ(dump_json(Json(std::string("\xff\xfe"))), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // What is written reads back as the replaced text.
  EXPECT_EQ(parse_json(dump_json(j)).begin().value(), "ok\uFFFD字\uFFFD");
}

// A fault in the text is reported with where it lies and a short excerpt of
// the token, however long the token: the message used to hold the whole
// token (a 30 MB string, a 10-million-digit number) and every listing or
// start printed it.
TEST(JsonIo, AFaultSaysWhereItLiesAndShowsOnlyAShortExcerpt) {
  const std::string long_text(3'000'000, 'a');
  const std::string digits(1'000'000, '7');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> says;  // parts of the message
  } const cases[] = {
      {"a long string ending in a control character", "{\"text\": \"" + long_text + "\x01\"}",
       {"第 1 行第 3000011 列（第 3000011 字节）", "control character U+0001", "<U+0001>", "（共 3000009 字节）"}},
      {"a number beyond double with a million digits", "[" + digits + "]",
       {"number overflow", "第 1 行", "777…777", "（共 1000000 字节）"}},
      {"a long number without its exponent", "[1." + digits + "e]", {"第 1 行", "777e]", "（共 1000004 字节）"}},
      {"invalid UTF-8 at the end of a long string", "[\"" + long_text + "\xff\"]",
       {"UTF-8", "aaa\xEF\xBF\xBD", "（共 3000002 字节）"}},
      // The column counts characters, the byte is the byte.
      {"a fault on a later line after wide characters", "{\n  \"名字\": x}", {"第 2 行第 9 列（第 15 字节）", "x'"}},
      {"a short token is shown whole", "{not json", {"第 1 行第 3 列（第 3 字节）", "'{no'"}},
      {"the end of the text", "[1,", {"第 1 行第 4 列（第 4 字节）", "end of input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonDecodeError& e) {
      const std::string what = e.what();
      EXPECT_LT(what.size(), 400u) << what.substr(0, 1000);
      EXPECT_EQ(what.rfind("JSON 解析失败，", 0), 0u) << what;
      for (const auto& part : c.says) EXPECT_NE(what.find(part), std::string::npos) << part << " in " << what;
      // Nothing of the token beyond the excerpt hides in the causes.
      EXPECT_LT(error_chain_text(std::current_exception()).size(), 400u);
    }
  }
}

// Each value costs memory whatever its text, so a document holds at most
// max_values of them: containers, scalars and each member's value count.
TEST(JsonIo, ADocumentWithMoreValuesThanTheLimitIsRefused) {
  const JsonLimits five{JSON_MAX_DEPTH, JSON_MAX_FILE_BYTES, 5};
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } const cases[] = {
      {"an array of four", "[1,2,3,4]", true},
      {"an array of five", "[1,2,3,4,5]", false},
      {"members count by their values", R"({"a":1,"b":[],"c":{},"d":null})", true},
      {"one member more", R"({"a":1,"b":[],"c":{},"d":null,"e":"x"})", false},
      {"a repeated key still counts", R"({"a":1,"a":2,"a":3,"a":4})", true},
      {"a repeated key past the limit", R"({"a":1,"a":2,"a":3,"a":4,"a":5})", false},
      {"nested", "[[[[[]]]]]", true},
      {"nested one deeper", "[[[[[[]]]]]]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read) {
      EXPECT_NO_THROW(parse_json(c.text, five));
    } else {
      try {
        parse_json(c.text, five);
        ADD_FAILURE() << "accepted";
      } catch (const JsonDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("超过上限 5 个"), std::string::npos) << e.what();
      }
    }
  }
  // The default limit: an array and JSON_MAX_VALUES - 1 numbers read, one
  // number more is refused while parsing.
  auto numbers = [](size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  EXPECT_EQ(parse_json(numbers(JSON_MAX_VALUES - 1)).size(), JSON_MAX_VALUES - 1);
  try {
    parse_json(numbers(JSON_MAX_VALUES));
    ADD_FAILURE() << "accepted";
  } catch (const JsonDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("JSON 文档的值过多: 超过上限 2000000 个"), std::string::npos) << e.what();
  }
}

// A file is written only when its reader takes it back: the indented form of
// a value read from a compact file can be longer than the byte limit, and a
// value built in memory can hold more values or nest deeper than a reader
// takes. The file that was there stays.
TEST(JsonIo, AFileItsReaderWouldRefuseIsNeverWritten) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  const JsonLimits limits{4, 64, 10};
  Json deep = Json::array();
  for (int i = 0; i < 4; ++i) deep = Json::array({deep});
  struct Case {
    const char* name;
    Json value;
    std::string tail;
    const char* why;  // empty: written
  } const cases[] = {
      {"within every limit", Json{{"a", {1, 2}}, {"b", "x"}}, "", ""},
      {"the byte limit itself", Json::array({std::string(56, 'x')}), "", ""},
      {"longer than the byte limit once indented", Json::array({std::string(57, 'x')}), "", "65 字节，上限 64 字节"},
      {"the tail counts", Json::array({std::string(56, 'x')}), "\n", "65 字节，上限 64 字节"},
      {"its whole length counted where the writing stopped",
       Json::array({"abcdef", "abcdef", "abcdef", "abcdef", "abcdef", "abcdef", "abcdef", "abcdef", "abcdef"}), "",
       "110 字节，上限 64 字节"},
      {"ten values", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}), "", ""},
      {"eleven values", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "", "值超过 10 个"},
      {"four levels", deep[0], "", ""},
      {"five levels", deep, "", "嵌套超过 4 层"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::write_file(target, "\"before\"");
    const std::string text = dump_json(c.value) + c.tail;
    EXPECT_EQ(json_refusal(c.value, text.size(), limits), c.why);
    if (std::string(c.why).empty()) {
      write_json_atomic(target, c.value, limits, c.tail);
      EXPECT_EQ(read_text_file(target, JSON_MAX_FILE_BYTES), text);
      EXPECT_EQ(read_json_file(target, limits), c.value);
    } else {
      try {
        write_json_atomic(target, c.value, limits, c.tail);
        ADD_FAILURE() << "written";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON 文件超出读取上限，未写入: " + target.string() + " (" + c.why + ")");
      }
      EXPECT_EQ(read_text_file(target, JSON_MAX_FILE_BYTES), "\"before\"");
      EXPECT_THROW(parse_json(text, limits), JsonDecodeError);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(JsonIo, AtomicWriteLeavesNoTemporaryAndReplacesWhole) {
  TempDir dir;
  fs::path target = dir / "state.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) write_json_atomic(target, Json{{"writer", t}, {"i", i}, {"pad", std::string(4096, 'x')}});
    });
  }
  for (auto& w : writers) w.join();
  // Whatever writer won, the file is one whole document.
  Json j = read_json_file(target);
  EXPECT_EQ(j["i"], 49);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A holder of the lock is a live writer, whatever number its name carries (a
// writer of the same number in another process namespace): its names are
// passed by and its files kept.
TEST(JsonIo, ANameHeldByAnotherWriterIsPassedBy) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  // The names the next writes would take, already there and held.
  const std::string probe = temp_path_beside(target).filename().string();
  const std::string stem = probe.substr(0, probe.rfind('.', probe.size() - 5) + 1);
  const long next = std::stol(probe.substr(stem.size()));
  std::vector<int> held;
  for (long n = next + 1; n <= next + 3; ++n) {
    const fs::path p = dir / (stem + std::to_string(n) + ".tmp");
    sonara::testing::write_file(p, "old");
    held.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  write_text_atomic(target, "{}");
  EXPECT_EQ(read_text_file(target, JSON_MAX_FILE_BYTES), "{}");
  for (long n = next + 1; n <= next + 3; ++n) {
    EXPECT_EQ(read_text_file(dir / (stem + std::to_string(n) + ".tmp"), JSON_MAX_FILE_BYTES), "old");
  }
  for (int fd : held) ::close(fd);
}

// Writing a file first removes what killed writers of that file left beside
// it: every temporary of its that nobody holds locked, whatever process number
// its name carries (one since given to a live program, or to this one). Those
// of other files, held ones and names of another form stay.
TEST(JsonIo, AWriteRemovesTheDeadTemporariesOfItsFile) {
  TempDir dir;
  const fs::path target = dir / "config.toml";
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".config.toml.1.0.tmp", true},            // a number a live process has (init)
      {".config.toml." + self + ".7.tmp", true}, // this process's number, from an earlier life
      {".config.toml.999999.12.tmp", true},
      {".config.toml.1.3.tmp", false},           // held locked: a live writer
      {".other.toml.1.0.tmp", false},            // another file's
      {".config.toml.x.0.tmp", false},           // no temporary's name
      {"config.toml.1.0.tmp", false},
  };
  for (const auto& c : cases) sonara::testing::write_file(dir / c.name, "partial");
  const int held = ::open((dir / cases[3].name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_text_atomic(target, "x = 1\n");
  ::close(held);
  EXPECT_EQ(read_text_file(target, JSON_MAX_FILE_BYTES), "x = 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
  }
  // The remover alone reports what it took.
  sonara::testing::write_file(dir / ".config.toml.1.9.tmp", "abc");
  const RemovedTemporaries removed = remove_dead_temporaries(dir.path(), {"config.toml"});
  EXPECT_EQ(removed.paths.size(), 2u);  // the one just left, and the one no longer held
  EXPECT_EQ(removed.bytes, 10u);
}

// The streaming read of a file's top-level members against the whole-file
// reader: a read to the end refuses exactly what read_json_file refuses, with
// the same message, and takes the members read_json_file's object holds.
TEST(JsonIo, AStreamingReadOfMembersAgreesWithTheWholeFileReader) {
  TempDir dir;
  const JsonLimits five{JSON_MAX_DEPTH, JSON_MAX_FILE_BYTES, 5};
  const JsonLimits short_text{JSON_MAX_DEPTH, 40, JSON_MAX_VALUES};
  // Text that fills more than the first blocks the streaming read takes.
  std::string long_array = "[";
  for (int i = 0; i < 300000; ++i) long_array += i ? ",\n  \"x\"" : "\"x\"";
  long_array += "]";
  const std::string deep_open(JSON_MAX_DEPTH + 1, '[');
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
  } const cases[] = {
      {"indented", dump_json(Json::parse(R"({"task_id":"t","status":"completed","config":{"a":[1,{"b":2}]},"n":1.5})")), {}},
      {"compact, status after the results",
       R"({"realtime_results":[{"index":0,"segments":[{"x":1}]}],"result_count":1,"status":"running"})", {}},
      {"a repeated key: first place, last value", R"({"status":"a","config":{},"status":{"b":[1]}})", {}},
      {"a repeated key inside a member", R"({"config":{"k":1,"k":2}})", {}},
      {"no object", R"([{"status":"running"}])", {}},
      {"a scalar", "\"status\"", {}},
      {"empty", "", {}},
      {"syntax", R"({"status":"running",})", {}},
      {"a fault after megabytes, on a later line", R"({"status":"x","a":)" + long_array + ",}", {}},
      {"number beyond double", R"({"status":1e999})", {}},
      {"invalid UTF-8", "{\"status\":\"\xff\"}", {}},
      {"too deep", "{\"status\":" + nested(JSON_MAX_DEPTH) + "}", {}},
      {"too deep, then a syntax error", deep_open + "1,,", {}},
      {"trailing text", R"({"status":"x"} [)", {}},
      {"values at the limit", R"({"a":1,"b":[],"status":null})", five},
      {"values past the limit", R"({"a":1,"b":[],"status":null,"e":"x"})", five},
      {"a repeated key past the limit", R"({"status":1,"status":2,"status":3,"status":4,"status":5})", five},
      {"a file past the byte limit", R"({"status":"running","padding":"..............."})", short_text},
  };
  auto take = [](std::string_view key) { return key == "a" ? MemberUse::skip : MemberUse::take; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "state.json";
    sonara::testing::write_file(file, c.text);
    std::string whole_error;
    Json whole;
    try {
      whole = read_json_file(file, c.limits);
    } catch (const JsonDecodeError& e) {
      whole_error = e.what();
    }
    try {
      const JsonMembers read = read_json_members(file, take, c.limits);
      ASSERT_TRUE(whole_error.empty()) << "accepted what the whole reader refuses: " << whole_error;
      EXPECT_FALSE(read.stopped);
      EXPECT_EQ(read.is_object, whole.is_object());
      Json expected = Json::object();
      if (whole.is_object()) {
        for (auto& [key, value] : whole.items()) {
          if (key != "a") expected[key] = value;
        }
      }
      EXPECT_EQ(dump_json(read.members), dump_json(expected));
    } catch (const JsonDecodeError& e) {
      EXPECT_EQ(e.what(), whole_error);
    }
  }
  // A missing file is what it is to the whole-file reader.
  EXPECT_THROW(read_json_members(dir / "missing.json", take), FileNotFoundError);
}

// A read that stops at a member reads no further: what comes after it, a
// fault included, is never looked at, in whatever layout the file is.
TEST(JsonIo, AStreamingReadStopsAtTheMemberItWants) {
  TempDir dir;
  auto status_only = [](std::string_view key) { return key == "status" ? MemberUse::take_and_stop : MemberUse::skip; };
  const fs::path file = dir / "state.json";
  struct Case {
    const char* name;
    std::string text;
    bool stopped;
    Json status;  // null: none taken
  } const cases[] = {
      {"compact, then a fault", R"({"task_id":"t","config":{"status":"no"},"status":"running","x":[,,)", true, "running"},
      {"indented", dump_json(Json::parse(R"({"status":{"b":[1,2]},"x":1})")) + "}}", true, Json{{"b", {1, 2}}}},
      {"after megabytes of results",
       R"({"realtime_results":[)" + std::string(3'000'000, ' ') + R"(],"status":"completed"} trailing)", true,
       "completed"},
      {"no object: stops at once", R"(["status", ,,)", true, nullptr},
      {"no status: read to the end", R"({"a":1})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::write_file(file, c.text);
    const JsonMembers read = read_json_members(file, status_only, {}, true);
    EXPECT_EQ(read.stopped, c.stopped);
    EXPECT_EQ(read.members.value("status", Json()), c.status);
  }
  // A fault before the member is the whole-file reader's.
  sonara::testing::write_file(file, R"({"a":tru,"status":"running"})");
  std::string whole_error;
  try {
    read_json_file(file);
  } catch (const JsonDecodeError& e) {
    whole_error = e.what();
  }
  try {
    read_json_members(file, status_only, {}, true);
    ADD_FAILURE() << "accepted";
  } catch (const JsonDecodeError& e) {
    EXPECT_EQ(e.what(), whole_error);
  }
}

TEST(JsonIo, IsEmptyFollowsTruthiness) {
  for (const Json& e : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_TRUE(is_empty(e)) << e.dump();
  }
  for (const Json& v : {Json(true), Json(1), Json(-0.5), Json("x"), Json::array({0}), Json{{"a", nullptr}}}) {
    EXPECT_FALSE(is_empty(v)) << v.dump();
  }
}

}  // namespace
}  // namespace sonara
