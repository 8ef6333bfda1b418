// The whisper.cpp engine on the generated random-weight model: loading through
// the factory, real decodes, language handling, abort, bad files and the
// speech-span road with the real Silero model. Decodes are capped with
// max_tokens; the text means nothing, so structure and timing are checked.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logcore.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "support/whisperfile.h"
#include "voxmill/engines/ggmlfile.h"
#include "voxmill/engines/ggmlrunner.h"
#include "voxmill/engines/ggmlrunner_internal.h"
#include "voxmill/factory.h"
#include "voxmill/vad/get_speech_timestamps.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;

TranscribeOptions capped(std::optional<std::string> language = std::nullopt) {
  TranscribeOptions o;
  o.language = std::move(language);
  o.extra = {{"max_tokens", 6}, {"temperature_inc", 0.0}};
  return o;
}

class GgmlRunnerModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    phrase_ = dir_->path() / "phrase.wav";
    sonara::testing::make_speech_wav(phrase_, "the quick brown fox jumps over the lazy dog");
    samples_ = load_audio(phrase_).samples;
    sonara::testing::install_generated_whisper(dir_->path() / "models");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::unique_ptr<ASREngine> load_installed() {
    LoadModelOptions o;
    o.model_id = "whisper-small";
    o.models_root = (dir_->path() / "models").string();
    o.engine_options = {{"n_threads", 2}};  // CI machines have two cores
    return load_model(o);
  }

  static void check_segments(const TranscriptionResult& r) {
    double prev = 0.0;
    for (const auto& s : r.segments) {
      EXPECT_GE(s.start, prev - 1e-9);
      EXPECT_GE(s.end, s.start);
      EXPECT_LE(s.end, 30.0);  // one window; random timestamps need not stop at the audio's end
      ASSERT_TRUE(s.probability.has_value());
      EXPECT_GE(*s.probability, 0.0);
      EXPECT_LE(*s.probability, 1.0);
      prev = s.start;
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline fs::path phrase_;
  static inline std::vector<float> samples_;
};

TEST_F(GgmlRunnerModelTest, CatalogModelLoadsAndDecodesArraysAndFilesAlike) {
  auto engine = load_installed();
  EXPECT_EQ(engine->engine_name(), "pywhispercpp");
  EXPECT_EQ(engine->model_id, "whisper-small");
  EXPECT_EQ(engine->distribution_id, "pywhispercpp-ggml");
  EXPECT_EQ(engine->loader, "whisper_cpp_file");
  EXPECT_EQ(engine->models_root, fs::weakly_canonical(dir_->path() / "models").string());
  ASSERT_NE(ggml_internal::_loaded(*engine), nullptr);

  std::vector<std::pair<double, double>> progress;
  TranscribeOptions o = capped("zh");
  o.progress_callback = [&](double done, double total) { progress.emplace_back(done, total); };
  const TranscriptionResult from_array = engine->transcribe(samples_, o);
  EXPECT_EQ(progress, (std::vector<std::pair<double, double>>{{0.0, 1.0}, {1.0, 1.0}}));
  EXPECT_EQ(from_array.language, "zh");
  EXPECT_EQ(from_array.failed_spans, 0);
  ASSERT_FALSE(from_array.segments.empty());
  check_segments(from_array);

  const TranscriptionResult from_file = engine->transcribe(phrase_, capped("zh"));
  EXPECT_EQ(from_file, from_array);
}

TEST_F(GgmlRunnerModelTest, NoLanguageDetectsAndAGivenLanguageNeverLeaksIntoTheNextCall) {
  auto engine = load_installed();
  auto lang_of_last_decode = [&] { return whisper_full_lang_id(ggml_internal::_loaded(*engine)->ctx); };

  const TranscriptionResult detected = engine->transcribe(samples_, capped());
  EXPECT_EQ(detected.language, "");
  const int auto_id = lang_of_last_decode();
  ASSERT_GE(auto_id, 0);

  // A language other than the detected one, forced for one call only.
  const std::string forced = auto_id == whisper_lang_id("de") ? "fr" : "de";
  const TranscriptionResult with_forced = engine->transcribe(samples_, capped(forced));
  EXPECT_EQ(with_forced.language, forced);
  EXPECT_EQ(lang_of_last_decode(), whisper_lang_id(forced.c_str()));

  TranscribeOptions prompt_and_translate = capped();
  prompt_and_translate.initial_prompt = "字幕";
  prompt_and_translate.task = "translate";
  engine->transcribe(samples_, prompt_and_translate);

  const TranscriptionResult again = engine->transcribe(samples_, capped());
  EXPECT_EQ(lang_of_last_decode(), auto_id);
  EXPECT_EQ(again, detected);
}

TEST_F(GgmlRunnerModelTest, AbortStopsTheDecodeAndTheEngineStaysUsable) {
  auto engine = load_installed();
  TranscribeOptions o = capped();
  int asked = 0;
  o.abort_callback = [&] { return ++asked >= 1; };
  std::vector<double> progress;
  o.progress_callback = [&](double done, double) { progress.push_back(done); };
  try {
    engine->transcribe(samples_, o);
    FAIL() << "expected the abort error";
  } catch (const sonara::RuntimeError& e) {
    EXPECT_STREQ(e.what(), RECOGNITION_ABORTED_MESSAGE);
  }
  EXPECT_GE(asked, 1);
  EXPECT_EQ(progress, std::vector<double>{0.0});  // no (1, 1) after a failed decode

  TranscribeOptions thrower = capped();
  thrower.abort_callback = []() -> bool { throw sonara::ValueError("stop here"); };
  EXPECT_THROW(engine->transcribe(samples_, thrower), sonara::ValueError);
  EXPECT_FALSE(engine->transcribe(samples_, capped()).segments.empty());
}

TEST_F(GgmlRunnerModelTest, UnloadableFilesFailWithAReasonAndKeepTheLoadedModel) {
  TempDir tmp;
  const fs::path model = sonara::testing::generated_whisper_model();
  std::string bytes = sonara::testing::read_file(model);
  sonara::testing::write_file(tmp / "truncated.bin", bytes.substr(0, bytes.size() / 3));
  std::string noise(1 << 16, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  sonara::testing::write_file(tmp / "random.bin", noise);

  for (const char* name : {"truncated.bin", "random.bin", "missing.bin"}) {
    SCOPED_TRACE(name);
    EngineConfig c;
    c.model_path = (tmp / name).string();
    PyWhisperCppEngine engine(std::move(c));
    try {
      engine.load();
      FAIL() << "expected a load error";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find((tmp / name).string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(engine._model, nullptr);
  }

  auto engine = load_installed();
  auto before = ggml_internal::_loaded(*engine);
  engine->runtime_files["model"] = (tmp / "random.bin").string();
  EXPECT_THROW(engine->load(), sonara::RuntimeError);
  EXPECT_EQ(ggml_internal::_loaded(*engine), before);
  EXPECT_FALSE(engine->transcribe(samples_, capped()).segments.empty());
}

// The layout of a whole ggml file: where its tensor records start, and each
// record's place and name.
struct GgmlLayout {
  size_t tensors_start = 0;
  struct Record {
    size_t at = 0;
    size_t size = 0;
    std::string name;
  };
  std::vector<Record> records;

  explicit GgmlLayout(const std::string& b) {
    auto i32 = [&](size_t at) {
      int32_t v = 0;
      std::memcpy(&v, b.data() + at, 4);
      return v;
    };
    const size_t vocab_start = 4 + 11 * 4 + 8 + static_cast<size_t>(i32(48)) * static_cast<size_t>(i32(52)) * 4;
    tensors_start = vocab_start + 4;
    for (int32_t i = 0; i < i32(vocab_start); ++i) tensors_start += 4 + static_cast<uint32_t>(i32(tensors_start));
    for (size_t at = tensors_start; at < b.size();) {
      const int32_t n_dims = i32(at), name_len = i32(at + 4), type = i32(at + 8);
      size_t elements = 1;
      for (int32_t d = 0; d < n_dims; ++d) elements *= static_cast<size_t>(i32(at + 12 + 4 * static_cast<size_t>(d)));
      const size_t name_at = at + 12 + 4 * static_cast<size_t>(n_dims);
      const size_t size = name_at - at + static_cast<size_t>(name_len) + elements * (type == 0 ? 4 : 2);
      records.push_back({at, size, b.substr(name_at, static_cast<size_t>(name_len))});
      at += size;
    }
  }
  // The file with every one-dimensional record written with four dimensions
  // (trailing ones, which whisper.cpp takes), `halved` stored as f16 in half
  // its bytes.
  std::string with_four_dim_vectors(const std::string& whole, const std::string& halved = "") const {
    std::string b = whole.substr(0, tensors_start);
    for (const auto& r : records) {
      int32_t n_dims = 0, type = 0;
      std::memcpy(&n_dims, whole.data() + r.at, 4);
      std::memcpy(&type, whole.data() + r.at + 8, 4);
      if (n_dims != 1) {
        b += whole.substr(r.at, r.size);
        continue;
      }
      const bool halve = r.name == halved;
      const int32_t head[7] = {4, static_cast<int32_t>(r.name.size()), halve ? 1 : type, 0, 1, 1, 1};
      b.append(reinterpret_cast<const char*>(head), sizeof head);
      std::memcpy(b.data() + b.size() - 16, whole.data() + r.at + 12, 4);  // ne[0]
      const std::string rest = whole.substr(r.at + 16, r.size - 16);     // name and data
      b += halve ? rest.substr(0, r.name.size() + (rest.size() - r.name.size()) / 2) : rest;
    }
    return b;
  }

  const Record& record(const std::string& name) const {
    for (const auto& r : records) {
      if (r.name == name) return r;
    }
    throw std::runtime_error("no tensor " + name);
  }
};

// A valid file cut anywhere, or with bytes added or changed in its records,
// fails at load with the load error; whisper.cpp alone would take a file cut
// after its vocabulary for an empty test model and crash at the first decode.
TEST_F(GgmlRunnerModelTest, CutAndDamagedFilesFailAtLoadBeforeAnyDecode) {
  TempDir tmp;
  const std::string whole = sonara::testing::read_file(sonara::testing::generated_whisper_model());
  EXPECT_EQ(ggml_file_fault(sonara::testing::generated_whisper_model()), "");
  const size_t header = 4 + 11 * 4;  // magic and settings
  const GgmlLayout layout(whole);
  const size_t tensors_start = layout.tensors_start;  // the end of the vocabulary
  auto patched = [&](size_t at, int32_t value) {
    std::string b = whole;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  auto setting = [&](int index, int32_t value) { return patched(4 + 4 * static_cast<size_t>(index), value); };
  // One record in place of another of the same size.
  auto in_place_of = [&](const std::string& kept, const std::string& replaced) {
    const auto& from = layout.record(kept);
    const auto& to = layout.record(replaced);
    std::string b = whole;
    b.replace(to.at, to.size, whole.substr(from.at, from.size));
    return b;
  };
  // decoder.ln.bias in f16 (half its bytes) where the file keeps its size
  // within a few bytes: only the record's type is wrong.
  const std::string f16_bias = layout.with_four_dim_vectors(whole, "decoder.ln.bias");
  const auto& last = layout.records.back();
  const auto& conv_bias = layout.record("encoder.conv1.bias");  // (1, 64): two dimensions
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // part of the load error
  };
  const Case cases[] = {
      {"header only (48 bytes)", whole.substr(0, 48), "截断"},
      {"cut at 1,000 bytes", whole.substr(0, 1000), "截断"},
      {"cut at 70,000 bytes", whole.substr(0, 70000), "截断"},
      {"cut after the vocabulary", whole.substr(0, tensors_start), "没有模型权重"},
      {"cut inside the first tensor header", whole.substr(0, tensors_start + 6), "截断"},
      {"cut one byte short", whole.substr(0, whole.size() - 1), "截断"},
      {"cut in half", whole.substr(0, whole.size() / 2), "截断"},
      {"stray bytes after the last tensor", whole + std::string(5, '\0'), "截断"},
      {"state of zero", patched(4 + 2 * 4, 0), "n_audio_state"},
      {"mel filters disagree", patched(header, 64), "梅尔滤波器"},
      {"five tensor dimensions", patched(tensors_start, 5), "维数"},
      {"unknown tensor type", patched(tensors_start + 8, 999), "数据类型"},
      {"negative name length", patched(tensors_start + 4, -7), "名称长度"},
      // whisper.cpp aborts the process on a weight type it has no table entry for.
      {"ftype 99", setting(10, 99), "ftype 无效: 99"},
      {"ftype 0x7fffffff", setting(10, 0x7fffffff), "ftype 无效"},
      {"ftype -5", setting(10, -5), "ftype 无效: -5"},
      // ggml's table holds an entry that it still refuses.
      {"ftype 4", setting(10, 4), "ftype 无效: 4"},
      // whisper.cpp would allocate gigabytes for the layers before finding them missing.
      {"65,536 encoder layers", setting(4, 65536), "模型参数 n_audio_layer 超出范围: 65536"},
      {"65,536 decoder layers", setting(8, 65536), "模型参数 n_text_layer 超出范围: 65536"},
      {"48 encoder layers where the file holds one", setting(4, 48), "容不下模型参数所述的张量"},
      {"a longer audio context", setting(1, 2000), "文件不完整"},
      {"a whole-block type the state cannot hold (Q4_K)", setting(10, 12), "ftype 12 与张量"},
      {"all-f32 header over f16 weights", setting(10, 0), "文件不完整"},
      {"an f16 bias where whisper.cpp reads f32", f16_bias, "张量 decoder.ln.bias 的数据类型与模型参数不符"},
      {"cut exactly before the last tensor", whole.substr(0, last.at), "文件不完整"},
      {"cut exactly after the first tensor", whole.substr(0, layout.records[1].at), "文件不完整"},
      {"one tensor twice, in place of another", in_place_of("decoder.ln.weight", "decoder.ln.bias"),
       "张量 decoder.ln.weight 重复出现"},
      {"a tensor under another name", patched(last.at + last.size - 4 * 64 - 4, 0x78787878), "名称不属于该模型"},
      {"a tensor of the wrong shape, same size",
       [&] {
         std::string b = patched(conv_bias.at + 12, 64);
         std::memcpy(b.data() + conv_bias.at + 16, "\1\0\0\0", 4);
         return b;
       }(),
       "张量 encoder.conv1.bias 的形状与模型参数不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "ggml-small.bin";
    sonara::testing::write_file(file, c.bytes);
    EXPECT_NE(ggml_file_fault(file).find(c.reason), std::string::npos)
        << ggml_file_fault(file);
    EngineConfig config;
    config.runtime_files = {{"model", file.string()}};
    PyWhisperCppEngine engine(std::move(config));
    try {
      engine.load();
      FAIL() << "expected a load error";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("whisper.cpp 无法加载模型 " + file.string() + ": ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("请重新下载该模型"), std::string::npos) << e.what();
    }
    EXPECT_EQ(engine._model, nullptr);
    // transcribe() loads first: it fails the same way and never decodes.
    EXPECT_THROW(engine.transcribe(samples_, capped()), sonara::RuntimeError);
  }
}

// Headers and records whisper.cpp takes pass the check and load: it drops
// the quantisation version (the thousands) before it reads the weight type,
// and reads as many dimensions as a record gives.
TEST_F(GgmlRunnerModelTest, FilesWhisperCppTakesStillLoad) {
  TempDir tmp;
  const std::string whole = sonara::testing::read_file(sonara::testing::generated_whisper_model());
  std::string versioned = whole;
  const int32_t ftype = 1 * 1000 + 1;  // f16, quantisation version 1
  std::memcpy(versioned.data() + 4 + 10 * 4, &ftype, 4);
  const std::pair<const char*, std::string> cases[] = {
      {"versioned ftype", versioned},
      {"vectors with four dimensions", GgmlLayout(whole).with_four_dim_vectors(whole)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = tmp / "ggml-small.bin";
    sonara::testing::write_file(file, bytes);
    EXPECT_EQ(ggml_file_fault(file), "");
    EngineConfig config;
    config.runtime_files = {{"model", file.string()}};
    PyWhisperCppEngine engine(std::move(config));
    EXPECT_NO_THROW(engine.load());
    EXPECT_NE(engine._model, nullptr);
  }
}

// Whole files, every tensor their header names present, of shapes no whisper
// model has. whisper.cpp took them: a vocabulary short of its special tokens
// aborted the process at the first decode (ggml's row check on the token
// embedding), a text context of 65,536 with 1,000 layers had it reserve
// gigabytes before it gave up. They fail at load, before whisper.cpp sees them.
TEST_F(GgmlRunnerModelTest, WholeFilesOfShapesNoWhisperModelHasFailAtLoad) {
  using sonara::testing::WhisperFileShape;
  TempDir tmp;
  struct Case {
    const char* name;
    WhisperFileShape shape;
    const char* reason;  // part of the load error
  };
  const Case cases[] = {
      {"a vocabulary of 256", {.n_vocab = 256}, "模型参数 n_vocab 超出范围: 256"},
      {"a vocabulary of 50,000", {.n_vocab = 50000}, "模型参数 n_vocab 超出范围: 50000"},
      {"the English vocabulary short of its last timestamp", {.n_vocab = 51863}, "模型参数 n_vocab 超出范围: 51863"},
      {"a language more than whisper.cpp names", {.n_vocab = 51867}, "模型参数 n_vocab 超出范围: 51867"},
      {"a text context of 65,536 and 1,000 layers", {.text_ctx = 65536, .text_layers = 1000},
       "模型参数 n_text_ctx 超出范围: 65536"},
      {"1,000 text layers", {.text_layers = 1000}, "模型参数 n_text_layer 超出范围: 1000"},
      {"49 audio layers", {.audio_layers = 49}, "模型参数 n_audio_layer 超出范围: 49"},
      // whisper.cpp's decoder graph runs out of nodes and aborts the process.
      {"64 text layers", {.text_layers = 64}, "模型参数 n_text_layer 超出范围: 64"},
      {"an audio context of 2,049", {.n_audio_ctx = 2049}, "模型参数 n_audio_ctx 超出范围: 2049"},
      // Too short for the prompt: whisper.cpp crashes once there is previous text.
      {"a text context of 4", {.text_ctx = 4}, "模型参数 n_text_ctx 超出范围: 4"},
      {"257 mel bins", {.n_mels = 257}, "模型参数 n_mels 超出范围: 257"},
      {"33 heads", {.state = 66, .heads = 33}, "模型参数 n_audio_head 超出范围: 33"},
      // whisper.cpp looks the blank up by its text and throws without it.
      {"no blank among the words", {.blank = false}, "词表缺少空格词元 \" \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "ggml-small.bin";
    sonara::testing::write_file(file, sonara::testing::whisper_file_bytes(c.shape));
    const std::string fault = ggml_file_fault(file);
    EXPECT_EQ(fault.rfind(c.reason, 0), 0u) << fault;
    if (fault.empty()) continue;  // never handed to whisper.cpp here: it would abort or reserve gigabytes
    EngineConfig config;
    config.runtime_files = {{"model", file.string()}};
    PyWhisperCppEngine engine(std::move(config));
    try {
      engine.load();
      FAIL() << "expected a load error";
    } catch (const sonara::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "whisper.cpp 无法加载模型 " + file.string() + ": " + fault + "。请重新下载该模型。");
    }
    EXPECT_EQ(engine._model, nullptr);
  }
}

// The shapes at the edges of those bounds load and decode: the English
// vocabulary (no language or task in the prompt), the full one of large-v3,
// the shortest text context with previous text in the prompt (nothing is
// decoded after it). Every dimension at its largest at once loads: whisper.cpp
// builds its graphs for the layers at load.
TEST_F(GgmlRunnerModelTest, WholeFilesAtTheEdgesOfTheBoundsLoadAndDecode) {
  using sonara::testing::WhisperFileShape;
  TempDir tmp;
  struct Case {
    const char* name;
    WhisperFileShape shape;
    bool decode;
  };
  const Case cases[] = {
      {"the English vocabulary", {.n_vocab = 51864}, true},
      {"the full vocabulary", {.n_vocab = 51866}, true},
      {"a text context of 8", {.text_ctx = 8}, true},
      {"every dimension at its largest",
       {.n_vocab = 51866,
        .n_audio_ctx = 2048,
        .state = 64,
        .heads = 32,
        .audio_layers = 48,
        .text_ctx = 1024,
        .text_layers = 48,
        .n_mels = 256},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "ggml-small.bin";
    sonara::testing::write_file(file, sonara::testing::whisper_file_bytes(c.shape));
    EXPECT_EQ(ggml_file_fault(file), "");
    EngineConfig config;
    config.runtime_files = {{"model", file.string()}};
    config.engine_kwargs = {{"n_threads", 2}};
    PyWhisperCppEngine engine(std::move(config));
    ASSERT_NO_THROW(engine.load());
    if (!c.decode) continue;
    TranscribeOptions o = capped();
    o.initial_prompt = "w1 w2 w3 w4 w5 w6 w7 w8";
    EXPECT_NO_THROW(engine.transcribe(samples_, o));
  }
}

TEST_F(GgmlRunnerModelTest, BarePathRoadIgnoresAProviderWithOneWarning) {
  sonara::LogCapture capture(factory_logger());
  LoadModelOptions o;
  o.model_path = sonara::testing::generated_whisper_model().string();
  o.provider = "CUDA";
  o.engine_options = {{"n_threads", 2.7}};
  auto engine = load_model(o);
  EXPECT_EQ(engine->engine_name(), "pywhispercpp");
  EXPECT_FALSE(engine->provider.has_value());
  EXPECT_FALSE(engine->model_id.has_value());
  EXPECT_EQ(engine->runtime_files, (Json{{"model", *o.model_path}}));
  EXPECT_EQ(dynamic_cast<PyWhisperCppEngine&>(*engine).n_threads, 2);
  EXPECT_EQ(capture.messages_at(sonara::LogLevel::kWarning),
            std::vector<std::string>{
                "`pywhispercpp` 当前不保证运行时 provider 切换；将忽略 provider `cuda` 并回退到自动模式。"});
}

TEST_F(GgmlRunnerModelTest, SpeechSpanRoadDecodesEachSpanAndShiftsItsTimes) {
  TempDir tmp;
  const fs::path silence = tmp / "silence.wav";
  const fs::path second = tmp / "second.wav";
  const fs::path joined = tmp / "joined.wav";
  sonara::testing::make_silence_wav(silence, 2.0);
  sonara::testing::make_speech_wav(second, "subtitles for everyone");
  sonara::testing::concat_wavs({phrase_, silence, second}, joined);
  const std::vector<float> all = load_audio(joined).samples;
  SpeechTimestampOptions vo;
  vo.model_path = SONARA_SILERO_MODEL;
  const std::vector<SpeechSpan> spans = get_speech_timestamps(all, vo);
  ASSERT_GE(spans.size(), 2u);

  auto engine = load_installed();
  TranscribeOptions o = capped("en");
  o.vad_filter = true;
  o.vad_model = SONARA_SILERO_MODEL;
  o.extra["sample_rate"] = 16000;  // a pipeline option given by name never reaches whisper.cpp
  std::vector<std::pair<double, double>> progress;
  o.progress_callback = [&](double done, double total) { progress.emplace_back(done, total); };
  const TranscriptionResult r = engine->transcribe(joined, o);

  const double total = all.size() / 16000.0;
  ASSERT_EQ(progress.size(), spans.size() + 2);
  EXPECT_EQ(progress.front(), std::make_pair(0.0, total));
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  EXPECT_EQ(progress[1].first, spans[0].end);
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.failed_spans, 0);
  ASSERT_FALSE(r.segments.empty());
  EXPECT_GE(r.segments.front().start, spans.front().start);
  bool second_span_seen = false;
  for (const auto& s : r.segments) second_span_seen = second_span_seen || s.start >= spans.back().start;
  EXPECT_TRUE(second_span_seen);
}

}  // namespace
}  // namespace voxmill
