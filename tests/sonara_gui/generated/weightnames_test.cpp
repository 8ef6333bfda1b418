#include "sonara_gui/generated/weightnames.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kCatalogTexts = {
    "Parakeet TDT 0.6B V3",
    "SenseVoice Small",
    "Silero VAD V4",
    "Whisper Large V3",
    "Whisper Large V3 Turbo",
    "Whisper Medium",
    "Whisper Small",
    "Nvidia 发布的一款多语言转写模型, 支持英语及多种欧洲语言, 可自动检测语言, 不支持中文",
    "Openai 开源 Whisper 系列模型, 支持所有语言. large-v3版本, 精度最高, 体积较大",
    "Openai 开源 Whisper 系列模型, 支持所有语言. large-v3-turbo版本, 在较高精度下兼顾速度",
    "Openai 开源 Whisper 系列模型, 支持所有语言. medium版本, 精度更高, 体积更大",
    "Openai 开源 Whisper 系列模型, 应用最广泛, 支持所有语言. small版本, 小巧快速",
    "Silero VAD 语音活动检测模型",
    "阿里开源的一款高精度多语言识别模型, 支持中,英,日,韩,粤语。",
};

// Translates every text of the context "ModelCatalog" to "译:" + text.
class CatalogTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    ++calls;
    if (std::string(context) != "ModelCatalog") return {};
    return QString::fromUtf8("译:") + QString::fromUtf8(source);
  }
  bool isEmpty() const override { return false; }
  mutable int calls = 0;
};

// Every display name and description of the shipped catalog, read here on
// their own.
std::set<std::string> shipped_catalog_texts() {
  const auto doc = nlohmann::json::parse(
      sonara::testing::read_file(fs::path(SONARA_SOURCE_DIR) / "sonara_engine" / "resources" / "model_catalog.json"));
  std::set<std::string> texts;
  for (const auto& model : doc.at("models")) {
    for (const char* field : {"display_name", "description"}) {
      if (model.contains(field) && model[field].is_string() && !model[field].get<std::string>().empty()) {
        texts.insert(model[field].get<std::string>());
      }
    }
  }
  return texts;
}

// The fixed texts and every text of the shipped catalog, and nothing else.
TEST(WeightNamesTest, TheSetHoldsTheFixedTextsAndEveryShippedCatalogText) {
  const std::set<std::string> shipped = shipped_catalog_texts();
  ASSERT_FALSE(shipped.empty());
  std::set<std::string> expected = kCatalogTexts;
  for (const auto& text : shipped) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MODEL_CATALOG_TEXTS().count(text), 1u) << "a shipped catalog text has no entry";
    expected.insert(text);
  }
  for (const auto& text : kCatalogTexts) EXPECT_EQ(MODEL_CATALOG_TEXTS().count(text), 1u) << text;
  EXPECT_EQ(MODEL_CATALOG_TEXTS(), expected);
}

TEST(WeightNamesTest, MembersAreTranslatedAndEverythingElseComesBackAsItIs) {
  for (const auto& text : MODEL_CATALOG_TEXTS()) EXPECT_EQ(translate_model_catalog_text(text), text);  // no translator
  CatalogTranslator translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  for (const auto& text : MODEL_CATALOG_TEXTS()) EXPECT_EQ(translate_model_catalog_text(text), "译:" + text);
  translator.calls = 0;
  for (const char* other : {"", "whisper small", "Whisper Small ", "Whisper Tiny"}) {
    EXPECT_EQ(translate_model_catalog_text(other), other);
  }
  EXPECT_EQ(translator.calls, 0);  // non-members never reach Qt
  QCoreApplication::removeTranslator(&translator);
}

// Runs the generator on one catalog or several (a CMake list: "a;b").
std::string run_generator(const std::string& catalogs, const fs::path& out) {
  const std::string cmd = std::string(SONARA_CMAKE_COMMAND) + " '-DCATALOGS=" + catalogs + "' -DOUT_DIR='" +
                          out.string() + "' -P '" + SONARA_SOURCE_DIR + "/build-aux/generate_weightnames' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return sonara::testing::read_file(out / "weightnames.cpp");
}

TEST(WeightNamesTest, GeneratorTakesEachCatalogTextOnce) {
  sonara::testing::TempDir dir;
  sonara::testing::write_file(dir / "catalog.json", R"({"models": [
    {"display_name": "B \"quoted\" \\ name", "description": "说明 <b>&"},
    {"display_name": "A", "description": ""},
    {"display_name": "A"},
    {"display_name": 3, "description": null}
  ]})");
  sonara::testing::write_file(dir / "more.json", R"({"models": [{"display_name": "A", "description": "Z added"}]})");
  const std::string cpp = run_generator((dir / "catalog.json").string() + ";" + (dir / "more.json").string(), dir.path());
  EXPECT_NE(cpp.find("Do not edit by hand"), std::string::npos);
  const size_t a = cpp.find("      \"A\",\n");
  const size_t b = cpp.find("      \"B \\\"quoted\\\" \\\\ name\",\n");
  const size_t c = cpp.find("      \"说明 <b>&\",\n");
  ASSERT_NE(a, std::string::npos) << cpp;
  ASSERT_NE(b, std::string::npos) << cpp;
  ASSERT_NE(c, std::string::npos) << cpp;
  EXPECT_LT(a, b);
  EXPECT_EQ(cpp.find("      \"A\",\n", a + 1), std::string::npos);  // once, though in both catalogs
  EXPECT_NE(cpp.find("      \"Z added\",\n"), std::string::npos) << cpp;
  EXPECT_NE(sonara::testing::read_file(dir / "weightnames.ts").find("<source>说明 &lt;b&gt;&amp;</source>"),
            std::string::npos);
}

// Texts that a CMake list or a one-line C++ literal would break stay whole
// (hostile_texts_test compiles this output): one literal line each, line
// breaks and control characters escaped; the translation sources hold them as
// they are.
TEST(WeightNamesTest, GeneratorKeepsTextsWithListAndLineCharactersWhole) {
  sonara::testing::TempDir dir;
  const std::string cpp =
      run_generator(std::string(SONARA_SOURCE_DIR) + "/tests/sonara_gui/generated/hostile_catalog.json", dir.path());
  for (const char* line : {"      \"a;b\",\n", "      \"[open\",\n", "      \"close]\",\n", "      \"[x;y]\",\n",
                           "      \"two\\nlines\",\n", "      \"say \\\"hi\\\" \\\\ back\",\n",
                           "      \"bell\\007 and tab\\t\",\n"}) {
    EXPECT_NE(cpp.find(line), std::string::npos) << line << "\n" << cpp;
  }
  const std::string ts = sonara::testing::read_file(dir / "weightnames.ts");
  for (const char* source : {"<source>a;b</source>", "<source>[x;y]</source>", "<source>two\nlines</source>",
                             "<source>bell<byte value=\"x7\"/> and tab\t</source>"}) {
    EXPECT_NE(ts.find(source), std::string::npos) << source << "\n" << ts;
  }
  size_t count = 0;
  for (size_t at = ts.find("<source>"); at != std::string::npos; at = ts.find("<source>", at + 1)) ++count;
  EXPECT_EQ(count, 8u);
}

// The module in this build is the generator's output for the fixed texts and
// the shipped catalog.
TEST(WeightNamesTest, BuiltModuleIsTheGeneratorsOutputForBothCatalogs) {
  sonara::testing::TempDir dir;
  const fs::path source = fs::path(SONARA_SOURCE_DIR);
  const fs::path built = fs::path(SONARA_BINARY_DIR) / "src" / "sonara_gui" / "generated";
  EXPECT_EQ(run_generator((source / "build-aux" / "model_catalog_texts.json").string() + ";" +
                              (source / "sonara_engine" / "resources" / "model_catalog.json").string(),
                          dir.path()),
            sonara::testing::read_file(built / "weightnames.cpp"));
  EXPECT_EQ(sonara::testing::read_file(dir / "weightnames.ts"), sonara::testing::read_file(built / "weightnames.ts"));
}

}  // namespace
}  // namespace sonara::gui
