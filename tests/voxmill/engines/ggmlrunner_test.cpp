// The whisper.cpp engine's settings, construction and load errors, without a
// model (real decodes are in ggmlrunner_modeltests.cpp).
#include "voxmill/engines/ggmlrunner.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/errors.h"
#include "voxmill/engines/ggmlrunner_internal.h"

namespace voxmill {
namespace {

using ggml_internal::_base_params;
using ggml_internal::_decode_settings;
using ggml_internal::WhisperParams;

// Settings are compared as dumped JSON text, so the order of the keys counts as much as their
// values. A change that only moves a key in _decode_settings fails here.
TEST(GgmlSettings, BuiltFromTheCallInTheirOrder) {
  struct Case {
    const char* name;
    TranscribeOptions options;
    std::string want;
  };
  // Fills every option the cases vary, so none falls back to its TranscribeOptions default; a case
  // that wants no beam search has to pass a beam of 0 or 1 itself.
  auto opts = [](std::optional<std::string> lang, std::string task, int beam, std::optional<std::string> prompt,
                 bool words, Json extra = Json::object()) {
    TranscribeOptions o;
    o.language = std::move(lang);
    o.task = std::move(task);
    o.beam_size = beam;
    o.initial_prompt = std::move(prompt);
    o.word_timestamps = words;
    o.extra = std::move(extra);
    return o;
  };
  // Beam sizes 5 and 2 write a beam_search entry, 1 and 0 write none. An empty language or prompt
  // is left out just like an unset one. In the last case the extra "translate" takes over the
  // value but keeps the key's place after "language", while the new "max_tokens" goes to the end.
  const std::vector<Case> cases = {
      {"defaults: beam 5", TranscribeOptions{}, R"({"temperature":0.0,"beam_search":{"beam_size":5,"patience":1.0}})"},
      {"empty language and prompt, beam 1", opts("", "transcribe", 1, "", false), R"({"temperature":0.0})"},
      {"everything", opts("zh", "translate", 2, "字幕", true),
       R"({"temperature":0.0,"language":"zh","translate":true,"beam_search":{"beam_size":2,"patience":1.0},)"
       R"("initial_prompt":"字幕","token_timestamps":true})"},
      {"other tasks set nothing", opts(std::nullopt, "summarise", 0, std::nullopt, false), R"({"temperature":0.0})"},
      {"extras come last and replace", opts("en", "translate", 1, std::nullopt, false, {{"translate", false}, {"max_tokens", 3}}),
       R"({"temperature":0.0,"language":"en","translate":false,"max_tokens":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_decode_settings(c.options).dump(), c.want);
  }
}

TEST(GgmlSettings, AppliedByNameOntoQuietDefaults) {
  WhisperParams p;
  // A plain struct taken by value: later set() calls on p don't show in it, so c_params() has to
  // be called again after the changes below.
  whisper_full_params c = p.c_params();
  EXPECT_STREQ(c.language, "auto");  // no language: detected, never English by default
  EXPECT_EQ(c.initial_prompt, nullptr);
  EXPECT_FALSE(c.print_progress);
  EXPECT_FALSE(c.print_realtime);
  EXPECT_EQ(c.strategy, WHISPER_SAMPLING_GREEDY);

  p.set("language", "de");
  p.set("initial_prompt", "hello");
  p.set("beam_search", {{"beam_size", 3}, {"patience", 1.0}});
  // A fraction is cut off, not rounded: 7.9 is read back as 7 below.
  p.set("max_tokens", 7.9);
  p.set("no_speech_thold", 0.25);
  // A number is taken for a boolean setting, whereas the text "yes" is refused among the bad
  // values.
  p.set("translate", 1);
  p.set("greedy", {{"best_of", 2}});
  // The C struct holds bare char pointers, so the copy must point at text of its own. Pointers
  // still aimed at p's strings would follow p's change of language on the next line.
  WhisperParams copy = p;
  p.set("language", "");  // empty: back to detection, and the copy keeps its own text
  c = copy.c_params();
  EXPECT_STREQ(c.language, "de");
  EXPECT_STREQ(c.initial_prompt, "hello");
  EXPECT_EQ(c.beam_search.beam_size, 3);
  EXPECT_FLOAT_EQ(c.beam_search.patience, 1.0f);
  EXPECT_EQ(c.max_tokens, 7);
  EXPECT_FLOAT_EQ(c.no_speech_thold, 0.25f);
  EXPECT_TRUE(c.translate);
  EXPECT_EQ(c.greedy.best_of, 2);
  EXPECT_STREQ(p.c_params().language, "auto");

  struct Bad {
    const char* name;
    Json value;
    bool type_error;
  };
  // A value of the wrong JSON kind is a TypeError. An unknown name, an unknown key inside
  // beam_search and a number out of range (0 threads) are ValueErrors. Booleans and numbers mix
  // one way only: translate takes 1, but temperature refuses true.
  const std::vector<Bad> bad = {
      {"no_such_setting", 1, false}, {"max_tokens", "many", true}, {"translate", "yes", true},
      {"language", 5, true},         {"beam_search", 3, true},     {"beam_search", {{"width", 2}}, false},
      {"temperature", true, true},   {"n_threads", 0, false},
  };
  for (const auto& b : bad) {
    // beam_search is listed twice, so the value is needed to tell which case failed.
    SCOPED_TRACE(std::string(b.name) + " " + b.value.dump());
    if (b.type_error) {
      EXPECT_THROW(p.set(b.name, b.value), sonara::TypeError);
    } else {
      EXPECT_THROW(p.set(b.name, b.value), sonara::ValueError);
    }
  }
}

// The strategy is consumed when the params are built, and the remaining options go on by name. 1
// selects beam search; 2 lies past the last strategy and is refused, as is a name that is no
// setting.
TEST(GgmlSettings, EngineOptionsAreTheModelLevelDefaults) {
  WhisperParams p = _base_params({{"params_sampling_strategy", 1}, {"max_tokens", 12}, {"language", "ja"}});
  EXPECT_EQ(p.c_params().strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.c_params().max_tokens, 12);
  EXPECT_STREQ(p.c_params().language, "ja");
  EXPECT_THROW(_base_params({{"params_sampling_strategy", 2}}), sonara::ValueError);
  EXPECT_THROW(_base_params({{"print_colors", true}}), sonara::ValueError);
}

TEST(GgmlEngine, ConstructionTakesTheThreadCountAndTouchesNothing) {
  PyWhisperCppEngine plain(EngineConfig{});
  EXPECT_EQ(plain.engine_name(), "pywhispercpp");
  EXPECT_EQ(plain.n_threads, 4);
  EXPECT_EQ(plain._model, nullptr);

  EngineConfig c;
  // n_threads is taken out of the options and cut to 2; only the rest stays in _engine_kwargs for
  // load().
  c.engine_kwargs = {{"n_threads", 2.9}, {"max_tokens", 5}};
  PyWhisperCppEngine two(std::move(c));
  EXPECT_EQ(two.n_threads, 2);
  EXPECT_EQ(two._engine_kwargs, (Json{{"max_tokens", 5}}));

  EngineConfig bad;
  bad.engine_kwargs = {{"n_threads", "four"}};
  // A thread count that is no number already fails in the constructor, before any load().
  EXPECT_THROW(PyWhisperCppEngine(std::move(bad)), sonara::TypeError);
}

// None of these paths exists, so a load that gets as far as the file fails with an error naming
// the path it chose. That is how the cases see which source won.
TEST(GgmlEngine, LoadNeedsAPathAndRefusesARepeatedSetting) {
  try {
    PyWhisperCppEngine(EngineConfig{}).load();
    FAIL() << "expected the missing-path error";
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "pywhispercpp 需要模型文件路径。");
  }

  // An empty "model" entry falls back to model_path; a non-empty one wins.
  EngineConfig fallback;
  fallback.model_path = "/nowhere/from-model-path.bin";
  fallback.runtime_files = {{"model", ""}};
  try {
    PyWhisperCppEngine(std::move(fallback)).load();
    FAIL() << "expected a load error";
  } catch (const sonara::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("/nowhere/from-model-path.bin"), std::string::npos) << e.what();
  }
  EngineConfig wins;
  wins.model_path = "/nowhere/from-model-path.bin";
  wins.runtime_files = {{"model", "/nowhere/from-runtime-files.bin"}};
  try {
    PyWhisperCppEngine(std::move(wins)).load();
    FAIL() << "expected a load error";
  } catch (const sonara::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("from-runtime-files.bin"), std::string::npos) << e.what();
  }

  // The model path may come from the config only. The TypeError, rather than the RuntimeError of a
  // missing file, shows that the repeated name is caught before the file is tried.
  EngineConfig repeated;
  repeated.model_path = "/nowhere/m.bin";
  repeated.engine_kwargs = {{"model", "/other.bin"}};
  EXPECT_THROW(PyWhisperCppEngine(std::move(repeated)).load(), sonara::TypeError);

  EngineConfig listed;
  listed.model_path = "/nowhere/m.bin";
  // A list gets through construction, where the thread count is merely looked up, and is refused
  // by load().
  listed.engine_kwargs = Json::array({"max_tokens", 5});
  PyWhisperCppEngine not_a_map(std::move(listed));
  try {
    not_a_map.load();
    FAIL() << "accepted";
  } catch (const sonara::TypeError& e) {
    EXPECT_STREQ(e.what(), "_engine_kwargs 必须是映射。");
  }
  EXPECT_EQ(not_a_map._model, nullptr);
}

TEST(GgmlEngine, CudaLibraryFoldersInTheirOrder) {
  const std::string v124 = "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v12.4\\bin";
  const std::string v120 = "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v12.0\\bin";
  const std::string v118 = "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v11.8\\bin";
  struct Case {
    const char* name;
    std::optional<std::string> cuda_path;
    std::vector<std::string> want;
  };
  // The folder from the variable goes ahead of the fixed ones, which run from newest to oldest;
  // empty counts as unset. A path already ending in "bin", in whatever case, is kept as written;
  // otherwise "\bin" is appended, so D:\CUDA\v12.2 becomes D:\CUDA\v12.2\bin.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, {v124, v120, v118}},
      {"empty", std::string(), {v124, v120, v118}},
      {"BIN kept", std::string("D:\\CUDA\\BIN"), {"D:\\CUDA\\BIN", v124, v120, v118}},
      {"toolkit folder", std::string("D:\\CUDA\\v12.2"), {"D:\\CUDA\\v12.2\\bin", v124, v120, v118}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_cuda_dll_candidates(c.cuda_path), c.want);
  }
  _add_cuda_dll_directory();  // nothing outside Windows, and never a failure
}

}  // namespace
}  // namespace voxmill
