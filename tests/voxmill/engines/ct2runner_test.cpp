// The CTranslate2 Whisper engine's option and result mapping over a scripted
// backend, its missing-runtime error without one, and the reading of the
// settings into CTranslate2's own (built here; the library itself is not).
#include "voxmill/engines/ct2runner.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/gpt2vocab.h"
#include "support/speech.h"
#include "voxmill/engines/ct2settings.h"
#include "support/testutil.h"
#include "voxmill/factory.h"

namespace voxmill {
namespace {

// The one record a test shares with its scripted backend and models. The first three fields are
// written by the fakes and read by the test; `segments` and `info` go the other way and may be
// changed between calls, since the fakes read them anew at each transcription.
struct Script {
  std::vector<std::pair<std::string, Json>> created;  // model dir, settings
  std::vector<Json> decoded;                          // per-call settings
  std::vector<size_t> decoded_sizes;                  // samples per call
  std::vector<Ct2Segment> segments;
  Ct2Info info;
};

class ScriptedModel : public Ct2WhisperModel {
 public:
  explicit ScriptedModel(Script& s) : s_(s) {}
  std::pair<std::vector<Ct2Segment>, Ct2Info> transcribe(const AudioInput& audio, const Json& settings) override {
    s_.decoded.push_back(settings);
    // The audio is a variant. Anything but a sample vector, such as a path, gives a null pointer
    // here and is recorded as 0 samples, which tells a decoded span from a file passed through
    // whole.
    const auto* samples = std::get_if<std::vector<float>>(&audio);
    s_.decoded_sizes.push_back(samples ? samples->size() : 0);
    // Hands out copies, so the same script answers any number of calls.
    return {s_.segments, s_.info};
  }

 private:
  // Held by reference: the script must outlive the model and the engine that owns it. In the
  // fixture it is a member, while engines are locals of the test body and go first.
  Script& s_;
};

class ScriptedBackend : public Ct2Backend {
 public:
  explicit ScriptedBackend(Script& s) : s_(s) {}
  std::unique_ptr<Ct2WhisperModel> create(const std::string& dir, const Json& settings) override {
    s_.created.emplace_back(dir, settings);
    // Each model made here writes to the same script, so calls from several engines in one test
    // add up in the same vectors.
    return std::make_unique<ScriptedModel>(s_);
  }

 private:
  Script& s_;
};

class Ct2Test : public ::testing::Test {
 protected:
  // Builds an engine over the scripted backend without loading it; a test calls `load()` itself or
  // lets the first `transcribe()` do so. Arguments left out give no model path and an empty option
  // map.
  std::unique_ptr<FasterWhisperEngine> engine(Json runtime_files, std::optional<std::string> model_path = std::nullopt,
                                              Json kwargs = Json::object()) {
    EngineConfig c;
    c.runtime_files = std::move(runtime_files);
    c.model_path = std::move(model_path);
    c.engine_kwargs = std::move(kwargs);
    // Set for each engine so that the creation test can show it has no effect on the `device`
    // setting.
    c.provider = "cuda";
    return std::make_unique<FasterWhisperEngine>(std::move(c), std::make_shared<ScriptedBackend>(script_));
  }
  Script script_;
};

TEST_F(Ct2Test, CreationSettingsAndTheModelDirectory) {
  auto e = engine({{"model_dir", "/m/dir"}}, "/m/path", {{"cpu_threads", 2}});
  EXPECT_EQ(e->engine_name(), "faster-whisper");
  // Construction must not touch the backend; the model is created in `load()`.
  EXPECT_TRUE(script_.created.empty());
  e->load();
  ASSERT_EQ(script_.created.size(), 1u);
  // With both given, the runtime file's `model_dir` wins over `model_path`.
  EXPECT_EQ(script_.created[0].first, "/m/dir");
  // The provider the registry gave does not pick the device.
  EXPECT_EQ(script_.created[0].second.dump(),
            R"({"device":"auto","compute_type":"default","local_files_only":true,"cpu_threads":2})");

  // An empty `model_dir` counts as not given, so `model_path` is used. The options also replace
  // the default device and compute type in place. This is the second creation in the script, hence
  // index 1 below.
  engine({{"model_dir", ""}}, "/m/path", {{"device", "cuda"}, {"compute_type", "int8"}})->load();
  EXPECT_EQ(script_.created[1].first, "/m/path");
  EXPECT_EQ(script_.created[1].second["device"], "cuda");
  EXPECT_EQ(script_.created[1].second["compute_type"], "int8");

  try {
    engine(Json::object())->load();
    FAIL() << "expected the missing-directory error";
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "faster-whisper 需要 model_dir。");
  }
  // `local_files_only` is the engine's own to pass, so a caller's value is a TypeError here;
  // `create_settings` on its own reports false as a ValueError, as the refusal table further down
  // shows.
  EXPECT_THROW(engine({{"model_dir", "/d"}}, std::nullopt, {{"local_files_only", false}})->load(), sonara::TypeError);
  // No `load()` in this statement: a device that is not text is refused by the constructor
  // already.
  EXPECT_THROW(engine({{"model_dir", "/d"}}, std::nullopt, {{"device", 1}}), sonara::TypeError);
}

TEST_F(Ct2Test, WithoutABackendTheRuntimeIsMissingBeforeAnythingElse) {
  // The one-argument constructor leaves the engine without a backend. Two things are wrong at once
  // here, and the missing runtime has to be the one reported.
  FasterWhisperEngine e{EngineConfig{}};  // no model directory either
  try {
    e.load();
    FAIL() << "expected the missing-runtime error";
  } catch (const sonara::MissingFacilityError& err) {
    EXPECT_STREQ(err.what(), CT2_MISSING_MESSAGE);
    // The error carries the underlying failure along, so a caller can still find out why the
    // runtime is missing.
    EXPECT_NE(err.cause(), nullptr);
  }
  // A failed load leaves no half-made model behind, so the engine still counts as not loaded.
  EXPECT_EQ(e._model, nullptr);
  EXPECT_FALSE(list_engines()["faster-whisper"]["available"].get<bool>());
  LoadModelOptions o;
  o.model_id = "whisper-small";
  o.distribution = "faster-whisper-ct2";
  o.models_root = "/nonexistent-root";
  // Through the factory the order is different: the model files are looked up before the engine is
  // loaded, so the user hears of the absent model and not of the absent runtime.
  EXPECT_THROW(load_model(o), sonara::FileNotFoundError);  // not installed is still told first
}

TEST_F(Ct2Test, AllSixSettingsOnEveryPassAndTheResultMapping) {
  auto e = engine({{"model_dir", "/d"}});
  // The last field is the no-speech figure, and a result's probability is 1 minus it: 0.25 gives
  // 0.75. Without a figure the probability is 0.0, not empty. The blank text of the second segment
  // is kept as it is.
  script_.segments = {{0.0, 1.2, " one", 0.25}, {1.2, 2.0, " ", std::nullopt}};
  script_.info.language = "de";
  std::vector<std::pair<double, double>> progress;
  TranscribeOptions o;
  // Two of these belong to the pipeline and are taken out before the backend is called; `best_of`
  // is a decoding option and goes on. The dump below must therefore show `best_of` and neither of
  // the others.
  o.extra = {{"sample_rate", 8000}, {"vad_parameters", nullptr}, {"best_of", 3}};
  o.progress_callback = [&](double d, double t) { progress.emplace_back(d, t); };
  const TranscriptionResult r = e->transcribe(std::vector<float>(16000), o);  // loads first
  ASSERT_EQ(script_.decoded.size(), 1u);
  EXPECT_EQ(script_.decoded[0].dump(),
            R"({"language":null,"task":"transcribe","temperature":0.0,"beam_size":5,"initial_prompt":null,)"
            R"("word_timestamps":false,"best_of":3})");
  // Without speech spans there are just two reports, one at the start and one at the end, on a
  // scale of 0 to 1.
  EXPECT_EQ(progress, (std::vector<std::pair<double, double>>{{0.0, 1.0}, {1.0, 1.0}}));
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(*r.segments[0].probability, 0.75);
  EXPECT_EQ(r.segments[1].text, " ");
  EXPECT_EQ(*r.segments[1].probability, 0.0);
  EXPECT_EQ(r.language, "de");

  struct Case {
    const char* name;
    std::optional<std::string> reported, asked;
    std::string want;
  };
  // What counts is whether a language was reported, not whether it is empty: an empty report still
  // beats the asked "zh".
  for (const Case& c : std::vector<Case>{{"reported wins", "de", "zh", "de"},
                                         {"asked when none reported", std::nullopt, "zh", "zh"},
                                         {"neither", std::nullopt, std::nullopt, ""},
                                         {"an empty report is taken", "", "zh", ""}}) {
    SCOPED_TRACE(c.name);
    // The loaded model reads the script by reference, so the new report takes effect without
    // building another engine.
    script_.info.language = c.reported;
    TranscribeOptions t;
    t.language = c.asked;
    EXPECT_EQ(e->transcribe(std::vector<float>(10), t).language, c.want);
  }
}

TEST_F(Ct2Test, SpeechSpanRoadDecodesEachSpanWithTheCallsSettings) {
  sonara::testing::TempDir tmp;
  sonara::testing::make_speech_wav(tmp / "speech.wav", "one more line of subtitles");
  auto e = engine({{"model_dir", "/d"}});
  // The same single segment answers each span, which is why the number of result segments must
  // equal the number of decode calls below.
  script_.segments = {{0.1, 0.4, "x", std::nullopt}};
  TranscribeOptions o;
  o.vad_filter = true;
  // A detector file is named outright, so the pipeline has no need to look for one in the model
  // store.
  o.vad_model = SONARA_SILERO_MODEL;
  o.language = "fr";
  o.beam_size = 2;
  std::vector<std::pair<double, double>> progress;
  o.progress_callback = [&](double d, double t) { progress.emplace_back(d, t); };
  const TranscriptionResult r = e->transcribe(tmp / "speech.wav", o);
  ASSERT_FALSE(script_.decoded.empty());
  for (size_t i = 0; i < script_.decoded.size(); ++i) {
    // The caller's language and beam size must be repeated for each span, as every span is a
    // separate backend call with its own settings.
    EXPECT_EQ(script_.decoded[i]["language"], "fr");
    EXPECT_EQ(script_.decoded[i]["beam_size"], 2);
    EXPECT_GT(script_.decoded_sizes[i], 0u);  // each span's own samples
  }
  EXPECT_EQ(r.segments.size(), script_.decoded.size());
  // The scripted segment starts at 0.1 inside its span, so anything above 0.1 shows that a span
  // start greater than zero was added.
  EXPECT_GT(r.segments.front().start, 0.1);  // shifted by the span's start
  EXPECT_EQ(r.language, "fr");
  // One report at the start, one after each span and one at the end: n spans give n + 2.
  EXPECT_EQ(progress.size(), script_.decoded.size() + 2);  // the pipeline's, in seconds
}

// ---- settings as CTranslate2 takes them ----------------------------------------

using ct2::CreateSettings;
using ct2::DecodeSettings;

// Options that must be refused: the error kind and the name its text gives.
struct Bad {
  const char* name;
  Json extra;
  std::string kind;  // "value" or "type"
  // A piece of the message to look for, mostly the option's name; for a task that is not known it
  // is the offending value, "summarize".
  std::string named;
};

// Runs each case through `read` and wants a TypeError or a ValueError that mentions the option. A
// case that is accepted is noted and the loop goes on, so one run shows all such cases. An
// exception of another kind is not caught here and ends the test.
void expect_refusals(const std::vector<Bad>& cases, const std::function<void(const Json&)>& read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read(c.extra);
      ADD_FAILURE() << "expected a refusal";
    } catch (const sonara::TypeError& e) {
      EXPECT_EQ(c.kind, "type");
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    } catch (const sonara::ValueError& e) {
      EXPECT_EQ(c.kind, "value");
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

// What the engine hands the backend at creation, plus `extra`.
Json creation(Json extra) {
  Json s = {{"device", "auto"}, {"compute_type", "default"}, {"local_files_only", true}};
  // Assignment by key lets `extra` replace a default as well as add to it: a "device" of "cuda"
  // takes the place of "auto" and does not stand beside it.
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(Ct2Settings, EveryCreationOptionReachesItsSettingOrIsRefusedByName) {
  // The engine's default options must come out as a default-made CreateSettings; a changed default
  // on either side breaks this line.
  EXPECT_EQ(ct2::create_settings(creation(Json::object())), CreateSettings{});
  CreateSettings want;
  // Each value differs from the default, so an option that is dropped or lands in the wrong field
  // makes the comparison fail. `cpu_threads` sets the threads per replica and `num_workers` the
  // replicas per device.
  want.device = "cuda";
  want.compute_type = "int8_float16";
  want.num_threads_per_replica = 2;
  want.num_replicas_per_device = 3;
  want.device_indices = {0, 1};
  want.max_queued_batches = -1;
  want.use_flash_attention = true;
  EXPECT_EQ(ct2::create_settings(creation({{"device", "cuda"},
                                                    {"compute_type", "int8_float16"},
                                                    {"cpu_threads", 2},
                                                    {"num_workers", 3},
                                                    {"device_index", {0, 1}},
                                                    {"max_queued_batches", -1},
                                                    {"flash_attention", true}})),
            want);
  // CTranslate2's own names for the two thread counts.
  const CreateSettings own = ct2::create_settings(creation({{"intra_threads", 4}, {"inter_threads", 2}}));
  EXPECT_EQ(own.num_threads_per_replica, 4u);
  EXPECT_EQ(own.num_replicas_per_device, 2u);
  // A single device number is taken as a list of one.
  EXPECT_EQ(ct2::create_settings(creation({{"device_index", 1}})).device_indices, std::vector<int>{1});

  // Kinds are strict: text is no thread count and 1 is no flag. A wrong kind is a type error, a
  // right kind out of range is a value error. Naming the same setting twice, by both of its names,
  // is a type error even when the values agree.
  const std::vector<Bad> bad = {
      {"no such setting", {{"download_root", "/tmp/models"}}, "value", "download_root"},
      {"no such setting either", {{"use_auth_token", "x"}}, "value", "use_auth_token"},
      {"never fetched", {{"local_files_only", false}}, "value", "local_files_only"},
      {"threads as text", {{"cpu_threads", "two"}}, "type", "cpu_threads"},
      {"negative threads", {{"cpu_threads", -1}}, "value", "cpu_threads"},
      {"no workers", {{"num_workers", 0}}, "value", "num_workers"},
      {"both thread names", {{"cpu_threads", 2}, {"intra_threads", 2}}, "type", "intra_threads"},
      {"empty device list", {{"device_index", Json::array()}}, "value", "device_index"},
      {"flag as number", {{"tensor_parallel", 1}}, "type", "tensor_parallel"},
  };
  expect_refusals(bad, [](const Json& extra) { ct2::create_settings(creation(extra)); });
}

TEST_F(Ct2Test, AnEngineOptionCTranslate2CannotTakeIsRefusedBeforeCreation) {
  // The first option is valid and the second is not; one refused option is enough to stop the
  // load.
  auto e = engine({{"model_dir", "/d"}}, std::nullopt, {{"cpu_threads", 2}, {"download_root", "/x"}});
  try {
    e->load();
    FAIL() << "expected the refusal";
  } catch (const sonara::ValueError& err) {
    EXPECT_STREQ(err.what(), "faster-whisper（CTranslate2）不支持参数: download_root");
  }
  // The check runs before the backend is asked, so no model is created with part of the options.
  EXPECT_TRUE(script_.created.empty());
  EXPECT_EQ(e->_model, nullptr);
}

// The six settings the engine always passes, plus `extra`.
Json per_call(Json extra, double temperature = 0.0) {
  Json s = {{"language", nullptr}, {"task", "transcribe"}, {"temperature", temperature},
            {"beam_size", 5},      {"initial_prompt", nullptr}, {"word_timestamps", false}};
  // As in `creation`, a key in `extra` replaces the value set above, which is how the cases below
  // change the task or the beam size.
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(Ct2Settings, EveryPerCallOptionReachesItsSettingOrIsRefusedByName) {
  const DecodeSettings plain = ct2::decode_settings(per_call(Json::object()));
  // The six settings as the engine sends them by default must equal a default-made DecodeSettings.
  EXPECT_EQ(plain, DecodeSettings{});
  EXPECT_EQ(ct2::total_max_length(plain, 3), 448u);

  // Sampling: one pass over the whole distribution, best_of hypotheses.
  const DecodeSettings sampled = ct2::decode_settings(per_call({{"best_of", 3}}, 0.7));
  // The options still say `beam_size` 5; a temperature above zero overrides it with 1, and
  // `best_of` becomes the number of hypotheses.
  EXPECT_EQ(sampled.beam_size, 1u);
  EXPECT_EQ(sampled.sampling_topk, 0u);
  EXPECT_FLOAT_EQ(sampled.sampling_temperature, 0.7f);
  EXPECT_EQ(sampled.num_hypotheses, 3u);
  // Beam search leaves best_of aside, as faster-whisper does.
  EXPECT_EQ(ct2::decode_settings(per_call({{"best_of", 3}})).num_hypotheses, 1u);

  const DecodeSettings tuned = ct2::decode_settings(per_call({{"language", "de"},
                                                                       {"task", "translate"},
                                                                       {"beam_size", 2},
                                                                       {"patience", 2.0},
                                                                       {"length_penalty", 0.5},
                                                                       {"repetition_penalty", 1.2},
                                                                       {"no_repeat_ngram_size", 3},
                                                                       {"max_new_tokens", 10},
                                                                       {"max_initial_timestamp", 1.0},
                                                                       {"suppress_blank", false},
                                                                       {"suppress_tokens", {-1, 50364}},
                                                                       {"without_timestamps", true},
                                                                       {"word_timestamps", true},
                                                                       {"initial_prompt", ""}}));
  EXPECT_EQ(tuned.language, "de");
  EXPECT_EQ(tuned.task, "translate");
  EXPECT_EQ(tuned.beam_size, 2u);
  EXPECT_FLOAT_EQ(tuned.patience, 2.0f);
  EXPECT_FLOAT_EQ(tuned.length_penalty, 0.5f);
  EXPECT_FLOAT_EQ(tuned.repetition_penalty, 1.2f);
  EXPECT_EQ(tuned.no_repeat_ngram_size, 3u);
  // `max_new_tokens` 10 after a prompt of 4 gives a total of 14.
  EXPECT_EQ(ct2::total_max_length(tuned, 4), 14u);  // counted after the prompt
  // Whisper timestamps are 0.02 s apart, so 1.0 s is index 1.0 / 0.02 = 50.
  EXPECT_EQ(tuned.max_initial_timestamp_index, 50u);
  EXPECT_FALSE(tuned.suppress_blank);
  // The -1 is passed on as given and is not expanded into a list of tokens at this point.
  EXPECT_EQ(tuned.suppress_tokens, (std::vector<int>{-1, 50364}));
  EXPECT_TRUE(tuned.without_timestamps);
  // `max_length` counts the prompt in, so 100 stays 100 whatever the prompt's size, unlike
  // `max_new_tokens` above.
  EXPECT_EQ(ct2::total_max_length(ct2::decode_settings(per_call({{"max_length", 100}})), 4), 100u);
  // Null means nothing is suppressed; it is not the same as leaving the option out.
  EXPECT_TRUE(ct2::decode_settings(per_call({{"suppress_tokens", nullptr}})).suppress_tokens.empty());
  EXPECT_EQ(ct2::decode_settings(per_call({{"initial_prompt", "术语表：字幕"}})).initial_prompt, "术语表：字幕");

  // Options that faster-whisper acts on outside the decoder are refused by name and not ignored,
  // so a caller learns that they would have no effect. JSON true is not taken for the number 1,
  // and the two length names exclude each other.
  const std::vector<Bad> bad = {
      {"prompt not text", {{"initial_prompt", 3}}, "type", "initial_prompt"},
      {"a policy of faster-whisper, not a setting", {{"no_speech_threshold", 0.6}}, "value", "no_speech_threshold"},
      {"conditioning", {{"condition_on_previous_text", false}}, "value", "condition_on_previous_text"},
      {"hotwords", {{"hotwords", "Sonara"}}, "value", "hotwords"},
      {"another task", {{"task", "summarize"}}, "value", "summarize"},
      {"beam as text", {{"beam_size", "5"}}, "type", "beam_size"},
      {"zero beam", {{"beam_size", 0}}, "value", "beam_size"},
      {"patience as flag", {{"patience", true}}, "type", "patience"},
      {"both length names", {{"max_length", 10}, {"max_new_tokens", 5}}, "type", "max_new_tokens"},
      {"tokens not a list", {{"suppress_tokens", 3}}, "type", "suppress_tokens"},
      {"language not text", {{"language", 3}}, "type", "language"},
  };
  expect_refusals(bad, [](const Json& extra) { ct2::decode_settings(per_call(extra)); });
}

TEST_F(Ct2Test, APerCallOptionCTranslate2CannotTakeIsRefusedBeforeDecoding) {
  auto e = engine({{"model_dir", "/d"}});
  TranscribeOptions o;
  o.extra = {{"no_speech_threshold", 0.6}};
  // The refusal comes out of `transcribe()` after the model is loaded but before it is called, so
  // nothing is recorded as decoded.
  EXPECT_THROW(e->transcribe(std::vector<float>(160), o), sonara::ValueError);
  EXPECT_TRUE(script_.decoded.empty());
  o.extra = {{"patience", 2.0}};
  // The same engine goes on working after a refusal, and an option that is supported reaches the
  // model under its own name.
  e->transcribe(std::vector<float>(160), o);
  ASSERT_EQ(script_.decoded.size(), 1u);
  EXPECT_EQ(script_.decoded[0]["patience"], 2.0);
}

TEST(Ct2Settings, PromptPerModelKind) {
  DecodeSettings s;
  // The flag tells whether the model is multilingual. One that is not gets the start token alone,
  // without language and task tokens.
  EXPECT_EQ(ct2::prompt_tokens(s, false, std::nullopt), std::vector<std::string>{"<|startoftranscript|>"});
  EXPECT_EQ(ct2::prompt_tokens(s, true, "fr"),
            (std::vector<std::string>{"<|startoftranscript|>", "<|fr|>", "<|transcribe|>"}));
  // The language comes from the settings, else from the detected one passed in, else it is
  // English.
  EXPECT_EQ(ct2::prompt_tokens(s, true, std::nullopt)[1], "<|en|>");
  s.language = "de";
  s.task = "translate";
  s.without_timestamps = true;
  // The language set by the caller wins over the detected "fr".
  EXPECT_EQ(ct2::prompt_tokens(s, true, "fr"),
            (std::vector<std::string>{"<|startoftranscript|>", "<|de|>", "<|translate|>", "<|notimestamps|>"}));
  // No scores at all gives index 0. Otherwise the highest score wins: -0.5 is the greatest of the
  // three and sits at index 1.
  EXPECT_EQ(ct2::best_hypothesis({}), 0u);
  EXPECT_EQ(ct2::best_hypothesis({-2.0f, -0.5f, -1.0f}), 1u);
}

TEST(Ct2Settings, AnInitialPromptGoesBeforeTheWindowAsFasterWhisperPutsIt) {
  DecodeSettings s;
  s.language = "zh";
  const std::vector<std::string> sot = {"<|startoftranscript|>", "<|zh|>", "<|transcribe|>"};
  // Without words before the window there is no marker for earlier text either.
  EXPECT_EQ(ct2::prompt_tokens(s, true, std::nullopt, {}), sot);

  std::vector<std::string> words;
  // 300 words are more than fit, and each has its own number, so the result shows which end was
  // cut.
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i));
  const std::vector<std::string> p = ct2::prompt_tokens(s, true, std::nullopt, words);
  // <|startofprev|>, the last 223 words (448 / 2 - 1), then the usual start.
  ASSERT_EQ(p.size(), 1u + 223u + 3u);
  EXPECT_EQ(p.front(), "<|startofprev|>");
  // 300 - 223 = 77 words are dropped from the front and the most recent ones are kept. Index 0
  // holds the marker, so the last word is at index 223.
  EXPECT_EQ(p[1], "w77");
  EXPECT_EQ(p[223], "w299");
  EXPECT_EQ(std::vector<std::string>(p.end() - 3, p.end()), sot);
  s.without_timestamps = true;
  EXPECT_EQ(ct2::prompt_tokens(s, false, std::nullopt, {"Ġhi"}),
            (std::vector<std::string>{"<|startofprev|>", "Ġhi", "<|startoftranscript|>", "<|notimestamps|>"}));

  // The decoder's length holds the prompt and the new tokens.
  EXPECT_EQ(ct2::total_max_length(s, p.size()), 448u);
  s.max_length = 221;
  // From here `max_length` means new tokens only: 227 + 221 = 448 just fits, while 222 would make
  // 449 and is refused, not cut down.
  s.max_length_counts_prompt = false;
  EXPECT_EQ(ct2::total_max_length(s, p.size()), 448u);
  s.max_length = 222;
  EXPECT_THROW(ct2::total_max_length(s, p.size()), sonara::ValueError);
}

TEST(Ct2Settings, TheInitialPromptIsCutWithTheModelFoldersTokenizer) {
  sonara::testing::TempDir dir;
  // The folder is empty at this point, so the constructor must not look for the tokenizer yet.
  ct2::InitialPrompt prompt(dir.path());
  // No prompt, or a blank one: nothing before the window, no file read.
  EXPECT_TRUE(prompt.tokens(std::nullopt).empty());
  EXPECT_TRUE(prompt.tokens("").empty());
  // U+3000 is the ideographic space; it counts as blank like the ASCII ones.
  EXPECT_TRUE(prompt.tokens(" \n\u3000").empty());
  try {
    prompt.tokens("字幕");
    FAIL() << "expected the missing-tokenizer error";
  } catch (const sonara::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(ct2::NO_TOKENIZER_MESSAGE), std::string::npos) << e.what();
    // The message also names the folder, so the user knows where the tokenizer file is expected.
    EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
  }
  // The next prompt reads the folder again; " " + the prompt stripped.
  sonara::testing::write_gpt2_tokenizer(dir.path());
  // The earlier failure is not remembered. The leading space put before the stripped text is why
  // the first word carries the "Ġ" mark too.
  EXPECT_EQ(prompt.tokens("  hello world\n"), (std::vector<std::string>{"Ġhello", "Ġworld"}));
  EXPECT_EQ(prompt.tokens("I'm"), (std::vector<std::string>{"ĠI", "'m"}));
  // Read once and kept.
  std::filesystem::remove(dir / "tokenizer.json");
  // The file is gone by now, so an answer is possible only from the tokenizer kept in memory.
  EXPECT_EQ(prompt.tokens("hello").size(), 1u);
}

TEST_F(Ct2Test, ANonEmptyInitialPromptReachesTheModel) {
  auto e = engine({{"model_dir", "/d"}});
  TranscribeOptions o;
  // The engine passes the text on whole and unsplit; cutting it into tokens is left to the
  // backend, which the scripted one does not do.
  o.initial_prompt = "术语：Sonara、字幕";
  e->transcribe(std::vector<float>(160), o);
  ASSERT_EQ(script_.decoded.size(), 1u);
  EXPECT_EQ(script_.decoded[0]["initial_prompt"], "术语：Sonara、字幕");
}

TEST_F(Ct2Test, EngineOptionsThatAreNoMapAreATypeErrorFromLoad) {
  // A list, a text and a number: none is read as a set of options, not even the text that looks
  // like one.
  for (Json kwargs : {Json::array({"cpu_threads", 2}), Json("cpu_threads=2"), Json(3)}) {
    SCOPED_TRACE(kwargs.dump());
    auto e = engine({{"model_dir", "/d"}}, std::nullopt, kwargs);  // built: nothing is read yet
    // The constructor keeps the value just as given, so the complaint can wait until `load()`.
    EXPECT_EQ(e->_engine_kwargs, kwargs);
    try {
      e->load();
      FAIL() << "accepted";
    } catch (const sonara::TypeError& err) {
      EXPECT_STREQ(err.what(), "_engine_kwargs 必须是映射。");
    }
    EXPECT_EQ(e->_model, nullptr);
  }
  // Checked before the last engine is loaded, since that one does create a model.
  EXPECT_TRUE(script_.created.empty());
  // Nothing given at all is the empty map.
  auto none = engine({{"model_dir", "/d"}}, std::nullopt, Json());
  // A null value is turned into an empty map, so leaving the options out is not an error.
  none->load();
  EXPECT_EQ(none->_engine_kwargs, Json::object());
}

TEST(Ct2Settings, EachSegmentGetsItsOwnNoSpeechProbability) {
  using ct2::SampleSpan;
  // Seconds of the recording to samples of a window starting at 30 s.
  EXPECT_EQ(ct2::segment_samples(31.0, 32.5, 30.0, 480000), (SampleSpan{16000, 40000}));
  // A start before the window is cut to 0, and an end after it to the window's size: 70 s would be
  // sample 640000 and becomes 480000.
  EXPECT_EQ(ct2::segment_samples(29.0, 30.5, 30.0, 480000), (SampleSpan{0, 8000}));
  EXPECT_EQ(ct2::segment_samples(59.0, 70.0, 30.0, 480000), (SampleSpan{464000, 480000}));
  // An end before the start gives an empty span at the start, never a negative length.
  EXPECT_EQ(ct2::segment_samples(2.0, 1.0, 0.0, 48000), (SampleSpan{32000, 32000}));

  std::vector<SampleSpan> measured;
  // Records each span it is asked about and answers by position, so the test sees both how often
  // it was called and which figure went where.
  auto measure = [&measured](const SampleSpan& s) {
    measured.push_back(s);
    return s.begin == 0 ? 0.1 : 0.9;
  };
  // One segment: the window's own figure, nothing measured again.
  EXPECT_EQ(ct2::segment_no_speech({{0, 16000}}, 0.3, measure), std::vector<double>{0.3});
  EXPECT_TRUE(measured.empty());
  // Several: each on its own samples, not the window's figure for all.
  EXPECT_EQ(ct2::segment_no_speech({{0, 16000}, {16000, 48000}}, 0.3, measure),
            (std::vector<double>{0.1, 0.9}));
  EXPECT_EQ(measured, (std::vector<SampleSpan>{{0, 16000}, {16000, 48000}}));
  // No segments gives no figures; the window's 0.3 is not returned on its own.
  EXPECT_TRUE(ct2::segment_no_speech({}, 0.3, measure).empty());
}

}  // namespace
}  // namespace voxmill
