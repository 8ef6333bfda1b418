// The sherpa-onnx engine without the library: its settings, the result
// reading, the binding's refusals and the checks made before a recognizer is
// built, with a scripted library where a decode is needed.
#include "voxmill/engines/k2runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/errors.h"
#include "support/modelfixtures.h"
#include "support/testutil.h"
#include "voxmill/engines/k2runner_internal.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;

// Follows a recognizer's configuration from the engine's config to the C structure handed to the
// library. An EngineConfig made here goes into a SherpaOnnxEngine, which merges defaults, options
// and call arguments into settings; these are then translated by to_abi or checked against the
// files on disk. Tests that need load() or transcribe() to run through pass in a function
// returning a scripted table of library calls. That script keeps its state in statics that outlive
// a test, so its counters are compared with a value read earlier.
EngineConfig config_of(std::string loader, Json files, Json defaults = Json::object(), Json kwargs = Json::object()) {
  EngineConfig c;
  c.loader = std::move(loader);
  c.runtime_files = std::move(files);
  c.defaults = std::move(defaults);
  c.engine_kwargs = std::move(kwargs);
  return c;
}

// No such files need to exist: the tests using these three maps build engines and settings but
// never load a model.
const Json kTransducer = {{"encoder", "/m/e.onnx"}, {"decoder", "/m/d.onnx"}, {"joiner", "/m/j.onnx"}, {"tokens", "/m/t.txt"}};
const Json kWhisper = {{"encoder", "/m/e.onnx"}, {"decoder", "/m/d.onnx"}, {"tokens", "/m/t.txt"}};
const Json kSenseVoice = {{"model", "/m/model.onnx"}, {"tokens", "/m/t.txt"}};

// The provider is settled in the constructor: a non-empty given value wins, then a non-empty
// default, then "cpu". The result is lowercased but not trimmed, so " Cuda" becomes " cuda".
TEST(SherpaEngine, ProviderAndOptionsAtConstruction) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    Json defaults;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, Json::object(), "cpu"},
      {"capitals lowered", std::string("CUDA"), Json::object(), "cuda"},
      {"empty falls to the default", std::string(), {{"provider", "CoreML"}}, "coreml"},
      {"empty default", std::nullopt, {{"provider", ""}}, "cpu"},
      {"no trimming", std::string(" Cuda"), Json::object(), " cuda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig cfg = config_of("sherpa_sensevoice", kSenseVoice, c.defaults, {{"num_threads", 2}, {"other", 1}});
    cfg.provider = c.given;
    SherpaOnnxEngine e(std::move(cfg));
    EXPECT_EQ(e.engine_name(), "sherpa-onnx");
    EXPECT_EQ(e.provider, c.want);
    // Options are kept exactly as given, including a key such as "other" that the engine has no
    // setting for.
    EXPECT_EQ(e._recognizer_options, (Json{{"num_threads", 2}, {"other", 1}}));
    // Constructing the engine creates no recognizer; that waits for load().
    EXPECT_EQ(e._model, nullptr);
  }
}

TEST(SherpaEngine, RecognizerSettingsPerLoader) {
  {
    SCOPED_TRACE("transducer without defaults");
    // Both timestamp flags, a language and a task are passed here, yet the transducer settings
    // leave the language empty and token timestamps off.
    const auto s = SherpaOnnxEngine(config_of("sherpa_transducer", kTransducer))._recognizer_settings(true, true, "de", "translate");
    EXPECT_EQ(s.decoding_method, "greedy_search");
    EXPECT_EQ(s.model_type, "nemo_transducer");
    EXPECT_EQ(s.num_threads, 1);
    EXPECT_FALSE(s.debug);
    EXPECT_EQ(s.language, "");  // the language reaches SenseVoice and Whisper only
    EXPECT_FALSE(s.enable_token_timestamps);
    EXPECT_EQ(s.file("joiner"), "/m/j.onnx");
    const k2_internal::abi::RecognizerConfig c = k2_internal::to_abi(s);
    EXPECT_STREQ(c.model_config.transducer.joiner, "/m/j.onnx");
    EXPECT_STREQ(c.decoding_method, "greedy_search");
    EXPECT_STREQ(c.model_config.model_type, "nemo_transducer");
    EXPECT_STREQ(c.model_config.provider, "cpu");
    // Only the transducer block is filled in for this loader; the Whisper block keeps its null
    // pointers.
    EXPECT_EQ(c.model_config.whisper.encoder, nullptr);
  }
  {
    SCOPED_TRACE("whisper without defaults");
    // Options are converted leniently: the string "3" becomes the number 3 and the integer 1 turns
    // debug on.
    SherpaOnnxEngine e(config_of("sherpa_whisper", kWhisper, Json::object(), {{"num_threads", "3"}, {"debug", 1}}));
    auto s = e._recognizer_settings(false, false, std::nullopt, "transcribe");
    // With neither a caller's language nor a default one, Whisper falls back to "en".
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.task, "transcribe");
    // Without a default, tail_paddings is -1.
    EXPECT_EQ(s.tail_paddings, -1);
    EXPECT_EQ(s.num_threads, 3);
    EXPECT_TRUE(s.debug);
    // A caller's language is honoured, not replaced by English.
    s = e._recognizer_settings(true, true, "zh", "translate");
    EXPECT_EQ(s.language, "zh");
    const auto c = k2_internal::to_abi(s);
    EXPECT_STREQ(c.model_config.whisper.language, "zh");
    EXPECT_STREQ(c.model_config.whisper.task, "translate");
    // The same two flags that the transducer ignores reach the C structure here, as integers.
    EXPECT_EQ(c.model_config.whisper.enable_token_timestamps, 1);
    EXPECT_EQ(c.model_config.whisper.enable_segment_timestamps, 1);
    EXPECT_EQ(c.model_config.num_threads, 3);
  }
  {
    SCOPED_TRACE("whisper defaults");
    // The float 50.0 is taken as the integer 50. Both the default and the caller's language are
    // empty strings here, and neither leads to the "en" used when no default exists.
    SherpaOnnxEngine e(config_of("sherpa_whisper", kWhisper, {{"language", ""}, {"tail_paddings", 50.0}}));
    const auto s = e._recognizer_settings(false, false, std::string(), "transcribe");
    EXPECT_EQ(s.language, "");  // an empty default is used as it is
    EXPECT_EQ(s.tail_paddings, 50);
  }
  {
    SCOPED_TRACE("sensevoice");
    SherpaOnnxEngine bare(config_of("sherpa_sensevoice", kSenseVoice));
    // SenseVoice has no "en" fallback: without a default its language stays empty.
    EXPECT_EQ(bare._recognizer_settings(false, false, std::nullopt, "transcribe").language, "");
    SherpaOnnxEngine e(config_of("sherpa_sensevoice", kSenseVoice, {{"language", "auto"}, {"use_itn", true}}));
    auto s = e._recognizer_settings(false, false, std::nullopt, "transcribe");
    EXPECT_EQ(s.language, "auto");
    EXPECT_TRUE(s.use_itn);
    // The caller's language beats the default "auto" for this one set of settings.
    EXPECT_EQ(e._recognizer_settings(false, false, "yue", "transcribe").language, "yue");
    EXPECT_STREQ(k2_internal::to_abi(s).model_config.sense_voice.model, "/m/model.onnx");
    EXPECT_EQ(k2_internal::to_abi(s).model_config.sense_voice.use_itn, 1);
  }

  // An unknown loader is refused when the settings are made, not when the engine is constructed,
  // and the message ends with the loader's name.
  try {
    SherpaOnnxEngine(config_of("whisper_cpp_file", kWhisper))._recognizer_settings(false, false, std::nullopt, "transcribe");
    FAIL() << "expected the loader error";
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "不支持的 sherpa-onnx loader: whisper_cpp_file");
  }
  // The file map has no "tokens" entry, which is a KeyError about the map rather than an error
  // about a file.
  EXPECT_THROW(SherpaOnnxEngine(config_of("sherpa_sensevoice", {{"model", "/m.onnx"}}))
                   ._recognizer_settings(false, false, std::nullopt, "transcribe"),
               sonara::KeyError);
  // "3" was converted above, but a string that is no number is a ValueError; the same holds for
  // tail_paddings in the defaults.
  EXPECT_THROW(SherpaOnnxEngine(config_of("sherpa_sensevoice", kSenseVoice, Json::object(), {{"num_threads", "two"}}))
                   ._recognizer_settings(false, false, std::nullopt, "transcribe"),
               sonara::ValueError);
  EXPECT_THROW(SherpaOnnxEngine(config_of("sherpa_whisper", kWhisper, {{"tail_paddings", "x"}}))
                   ._recognizer_settings(false, false, std::nullopt, "transcribe"),
               sonara::ValueError);
}

TEST(SherpaEngine, AMissingRuntimeIsReportedBeforeTheLoader) {
  int asked = 0;
  // Stands in for the library lookup: it counts each request and then fails as if nothing were
  // installed.
  auto missing = [&asked]() -> const k2_internal::SherpaApi& {
    ++asked;
    throw sonara::MissingFacilityError(k2_internal::SHERPA_MISSING_MESSAGE);
  };
  // An unsupported loader, an empty one and a valid one must all give the same error, which shows
  // that the library is looked up before the loader and the file map are examined.
  for (const char* loader : {"whisper_cpp_file", "", "sherpa_sensevoice"}) {
    SCOPED_TRACE(loader);
    SherpaOnnxEngine e(config_of(loader, Json::object()), missing);
    try {
      e.load();
      FAIL() << "expected the missing-runtime error";
    } catch (const sonara::MissingFacilityError& err) {
      EXPECT_STREQ(err.what(), k2_internal::SHERPA_MISSING_MESSAGE);
    }
    EXPECT_EQ(e._model, nullptr);
    EXPECT_THROW(e._build_recognizer(), sonara::MissingFacilityError);
  }
  // Three loaders times two calls, load() and _build_recognizer(), make six lookups: a failed
  // lookup is not remembered but tried again.
  EXPECT_EQ(asked, 6);
}

TEST(SherpaBinding, RefusesMissingWrongAndOtherVersionLibraries) {
  TempDir tmp;
  // Three ways to find nothing usable: a path with no file behind it, an empty candidate list, and
  // a library that exists but is a different one.
  for (const std::vector<std::string>& candidates :
       {std::vector<std::string>{(tmp / "libsherpa-onnx-c-api.so").string()},
        std::vector<std::string>{},
        std::vector<std::string>{std::string(SONARA_DEPS_SHERPA_DIR) + "/libonnxruntime.so"}}) {
    try {
      k2_internal::bind_sherpa_library(candidates);
      FAIL() << "expected the missing-runtime error";
    } catch (const sonara::MissingFacilityError& e) {
      EXPECT_STREQ(e.what(), k2_internal::SHERPA_MISSING_MESSAGE);
      // The message is the same in all three cases, so the attached cause is what tells them
      // apart.
      EXPECT_NE(e.cause(), nullptr);
    }
  }
  // A different last number is enough for a refusal, and a null version string is refused rather
  // than read.
  EXPECT_THROW(k2_internal::check_sherpa_version("1.13.8"), sonara::MissingFacilityError);
  EXPECT_THROW(k2_internal::check_sherpa_version(nullptr), sonara::MissingFacilityError);
  EXPECT_NO_THROW(k2_internal::check_sherpa_version("1.13.4"));
  // The bundled library is the pinned one.
  EXPECT_NO_THROW(k2_internal::bind_sherpa_library({std::string(SONARA_DEPS_SHERPA_DIR) + "/libsherpa-onnx-c-api.so"}));
}

// A copy of the generated SenseVoice files in a folder of its own.
class SherpaFilesTest : public ::testing::Test {
 protected:
  // The framework calls this once before each test, and a test may call it again to restore
  // damaged files. The second use is why overwriting is allowed: without it, copy_file would fail
  // on a file that already exists.
  void SetUp() override {
    for (const char* f : {"model.onnx", "tokens.txt"}) {
      fs::copy_file(sonara::testing::generated_sensevoice_dir() / f, tmp_ / f, fs::copy_options::overwrite_existing);
    }
  }
  // Makes the settings from a new engine on every call, with paths into this test's own folder, so
  // a check reads whatever is on disk at that moment.
  k2_internal::RecognizerSettings settings() {
    return SherpaOnnxEngine(config_of("sherpa_sensevoice", files()))
        ._recognizer_settings(false, false, std::nullopt, "transcribe");
  }
  Json files() { return {{"model", (tmp_ / "model.onnx").string()}, {"tokens", (tmp_ / "tokens.txt").string()}}; }

  TempDir tmp_;
};

TEST_F(SherpaFilesTest, BrokenModelFilesAreRefusedBeforeTheLibrarySeesThem) {
  // The untouched files must pass first; otherwise the refusals below would prove nothing about
  // the damage.
  EXPECT_NO_THROW(k2_internal::precheck_model_files(settings()));
  const std::string model = sonara::testing::read_file(tmp_ / "model.onnx");
  std::string noise(4096, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());

  struct Case {
    const char* name;
    // Empty means the good model is kept and tokens_bytes is written instead, so each case damages
    // exactly one file. In the last case both strings are empty, which leaves a token list of zero
    // bytes.
    std::string model_bytes;
    std::string tokens_bytes;
    std::string want;  // part of the message
  };
  // The Silero file is a genuine model of another kind, so it gets past opening and is refused
  // over the vocab_size entry instead.
  const std::vector<Case> cases = {
      {"truncated model", model.substr(0, model.size() / 2), "", "模型文件无法打开"},
      {"random bytes", noise, "", "模型文件无法打开"},
      {"no metadata (another model)", sonara::testing::read_file(SONARA_SILERO_MODEL), "", "vocab_size"},
      {"token line with three fields", "", "<unk> 0\na b 1\n", "第 2 行"},
      {"token id not a number", "", "<unk> zero\n", "第 1 行"},
      {"empty token list", "", std::string(), "词表文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both good files back, so the damage of the previous case cannot cause this case's
    // refusal.
    SetUp();
    if (!c.model_bytes.empty()) sonara::testing::write_file(tmp_ / "model.onnx", c.model_bytes);
    if (c.model_bytes.empty()) sonara::testing::write_file(tmp_ / "tokens.txt", c.tokens_bytes);
    try {
      k2_internal::precheck_model_files(settings());
      FAIL() << "expected a refusal";
    } catch (const sonara::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  // With the model restored, the removed token list is the only fault, and it is reported as a
  // file that was not found rather than as bad content.
  SetUp();
  fs::remove(tmp_ / "tokens.txt");
  EXPECT_THROW(k2_internal::precheck_model_files(settings()), sonara::FileNotFoundError);
}

// A library that answers from a script.
struct ScriptedSherpa {
  // The functions in api() capture nothing and reach the script through these statics. Values
  // carry over from test to test, so a test sets the switches it depends on.
  static inline bool create_fails = false;
  static inline std::string result;
  static inline int created = 0;
  static inline int destroyed = 0;
  static inline std::string seen_language;
  static inline int streams_open = 0;

  static k2_internal::SherpaApi api() {
    k2_internal::SherpaApi a;
    // This is the version string that check_sherpa_version accepts.
    a.version = [] { return "1.13.4"; };
    a.create_recognizer = [](const k2_internal::abi::RecognizerConfig* c) -> const void* {
      // The language is noted before the failure switch is read, so a refused creation records it
      // too. A null pointer is stored as an empty string because std::string cannot be built from
      // null.
      seen_language = c->model_config.sense_voice.language ? c->model_config.sense_voice.language : "";
      if (create_fails) return nullptr;
      ++created;
      // The counter's address serves as a non-null handle; the scripted functions never look at
      // what it points to.
      return &created;
    };
    a.destroy_recognizer = [](const void*) { ++destroyed; };
    a.create_stream = [](const void*) -> const void* {
      // Goes up on creation and down on destruction, so zero means that every stream was given
      // back.
      ++streams_open;
      return &streams_open;
    };
    a.destroy_stream = [](const void*) { --streams_open; };
    a.accept_waveform = [](const void*, int32_t, const float*, int32_t) {};
    a.decode = [](const void*, const void*) {};
    // The text is allocated by strdup and must go back through destroy_result_json, whose free
    // matches that allocation.
    a.result_json = [](const void*) -> const char* { return strdup(result.c_str()); };
    a.destroy_result_json = [](const char* s) { free(const_cast<char*>(s)); };
    return a;
  }
};

TEST_F(SherpaFilesTest, EngineOptionsThatAreNoMapAreATypeErrorFromLoad) {
  // The table is returned by reference from a function without captures, so it has to be static,
  // and it must outlive the engine.
  static const k2_internal::SherpaApi api = ScriptedSherpa::api();
  // The options are a JSON array. The constructor accepts them, and the error appears only at
  // load().
  SherpaOnnxEngine e(config_of("sherpa_sensevoice", files(), Json::object(), Json::array({"num_threads", 2})),
                     []() -> const k2_internal::SherpaApi& { return api; });
  const int before = ScriptedSherpa::created;
  try {
    e.load();
    FAIL() << "accepted";
  } catch (const sonara::TypeError& err) {
    EXPECT_STREQ(err.what(), "_engine_kwargs 必须是映射。");
  }
  // The refusal must come before the library is asked for a recognizer, so the count has not
  // moved.
  EXPECT_EQ(ScriptedSherpa::created, before);
  EXPECT_EQ(e._model, nullptr);
}

TEST_F(SherpaFilesTest, PlainRoadWithAScriptedLibrary) {
  static const k2_internal::SherpaApi api = ScriptedSherpa::api();
  auto make = [&](Json defaults) {
    return std::make_unique<SherpaOnnxEngine>(config_of("sherpa_sensevoice", files(), std::move(defaults)),
                                              []() -> const k2_internal::SherpaApi& { return api; });
  };

  ScriptedSherpa::create_fails = true;
  auto failing = make(Json::object());
  EXPECT_THROW(failing->load(), sonara::RuntimeError);  // a null recognizer is an error
  EXPECT_EQ(failing->_model, nullptr);

  // The switch is static and would otherwise make the next engine fail as well.
  ScriptedSherpa::create_fails = false;
  // The timestamp lists are empty, so the result becomes one segment over the whole audio, with
  // its text trimmed.
  ScriptedSherpa::result = R"({"lang": "", "text": " hello ", "timestamps": [], "durations": []})";
  auto e = make({{"language", "ja"}});
  std::vector<std::pair<double, double>> progress;
  TranscribeOptions o;
  o.language = "zh";
  o.temperature = 0.7;
  o.extra = {{"anything", 1}};
  o.progress_callback = [&](double d, double t) { progress.emplace_back(d, t); };
  e->load();
  EXPECT_EQ(ScriptedSherpa::seen_language, "ja");  // loaded with the default language
  // Taken after load(), so the default recognizer is already counted and each further creation
  // shows as a difference.
  const int loaded = ScriptedSherpa::created;
  const TranscriptionResult r = e->transcribe(std::vector<float>(8000), o);
  // The caller's language is honoured with a recognizer of its own, kept for
  // the next call that asks for it.
  EXPECT_EQ(ScriptedSherpa::seen_language, "zh");
  EXPECT_EQ(ScriptedSherpa::created, loaded + 1);
  TranscribeOptions again;
  again.language = "zh";
  // None of these three calls creates a recognizer: "zh" reuses the one kept from the first call,
  // no language uses the default one, and "ja" is the default's own language.
  e->transcribe(std::vector<float>(800), again);
  e->transcribe(std::vector<float>(800));
  TranscribeOptions ja;
  ja.language = "ja";
  e->transcribe(std::vector<float>(800), ja);
  EXPECT_EQ(ScriptedSherpa::created, loaded + 1);
  // Only the first call carried the callback. The plain road reports the start and the end, as 0
  // of 1 and 1 of 1.
  EXPECT_EQ(progress, (std::vector<std::pair<double, double>>{{0.0, 1.0}, {1.0, 1.0}}));
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "hello");
  // 8000 samples at the usual 16000 per second last 0.5 seconds.
  EXPECT_DOUBLE_EQ(r.segments[0].end, 0.5);
  EXPECT_EQ(r.language, "");  // the result carries "lang", empty: it stays empty
  EXPECT_EQ(ScriptedSherpa::streams_open, 0);

  TranscribeOptions at8k;
  at8k.sample_rate = 8000;
  // The same 8000 samples last 1.0 second once the caller states a rate of 8000, so the length
  // follows the given rate.
  EXPECT_DOUBLE_EQ(e->transcribe(std::vector<float>(8000), at8k).segments[0].end, 1.0);
  // Read just before the engine goes away, so the difference counts what its destructor releases.
  const int destroyed_before = ScriptedSherpa::destroyed;
  e.reset();
  EXPECT_EQ(ScriptedSherpa::destroyed, destroyed_before + 2);  // the default and the asked-for one
}

}  // namespace
}  // namespace voxmill
