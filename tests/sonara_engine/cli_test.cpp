// The command line in process: options, command order, texts, and the
// commands over a real task root and real model management in temporary
// folders.
#include "sonara_engine/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "common/childproc.h"
#include "common/errors.h"
#include "common/jsonio.h"
#include "sonara_engine/utils/weightkit.h"
#include "support/capturedconsole.h"
#include "support/fakelivesource.h"
#include "support/fakerecognition.h"
#include "support/modelfixtures.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using sonara::Json;
using namespace sonara::cli;
using sonara::testing::CapturedConsole;
using sonara::testing::lines_of;

namespace {

// ---- options -------------------------------------------------------------------

TEST(CliOptions, DefaultsAndEveryValueKind) {
  // One const parser serves both parses below, so the second command line also shows that parsing
  // leaves nothing behind in the parser.
  const ArgParser parser = build_parser();
  const ParseResult none = parser.parse({});
  // ASSERT rather than EXPECT, because the next line dereferences the optional; going on with an
  // empty one would be undefined behaviour.
  ASSERT_TRUE(none.args);
  const CliArgs& d = *none.args;
  EXPECT_FALSE(d.device);
  EXPECT_EQ(d.cutoff, 10.0);
  EXPECT_EQ(d.start_buffer, 0.0);
  EXPECT_EQ(d.audio_source, "microphone");
  EXPECT_EQ(d.vad_backend, "silero");
  EXPECT_EQ(d.source, "zh");
  EXPECT_EQ(d.target, "en");
  EXPECT_EQ(d.translator_type, "microsoft");
  EXPECT_EQ(d.llm_provider, "openai");
  EXPECT_EQ(d.llm_model, "gpt-4o-mini");
  EXPECT_TRUE(d.openai_append);
  EXPECT_EQ(d.log_level, "info");
  // Options without a default stay unset instead of holding an empty text, so later code can tell
  // "not given" from "given empty". An unset provider is shown as "auto" when a live run starts.
  EXPECT_FALSE(d.provider);
  EXPECT_FALSE(d.llm_key);
  // With no command option at all the choice falls through to the live run.
  EXPECT_EQ(select_command(d), Command::kRealtime);

  // Mixes the accepted spellings: short flags, long options with the value as the next argument,
  // and the joined form --start-buffer=0.5. Giving -r and -d together is no parse error; which of
  // them runs is decided afterwards by select_command.
  const ParseResult all = parser.parse({"-r", "T1", "-d", "T2", "-f", "--device", "3", "--cutoff", "2.5",
                                        "--start-buffer=0.5", "-a", "loopback", "--engine", "sherpa-onnx", "-s", "en",
                                        "-t", "ja", "--translator-type", "llm", "--llm-key", "k", "--llm-base", "b",
                                        "-k", "-q", "-v", "--log-level", "debug", "--model-kind", "vad",
                                        "--provider", "CUDA"});
  ASSERT_TRUE(all.args) << all.err;
  const CliArgs& a = *all.args;
  EXPECT_EQ(a.retranscribe, "T1");
  EXPECT_EQ(a.delete_task, "T2");
  EXPECT_TRUE(a.force && a.keep_audio && a.quiet && a.verbose);
  EXPECT_EQ(a.device, 3);
  EXPECT_EQ(a.cutoff, 2.5);
  EXPECT_EQ(a.start_buffer, 0.5);
  EXPECT_EQ(a.audio_source, "loopback");
  EXPECT_EQ(a.engine, "sherpa-onnx");
  EXPECT_EQ(a.source, "en");
  EXPECT_EQ(a.target, "ja");
  EXPECT_EQ(a.translator_type, "llm");
  EXPECT_EQ(a.llm_key, "k");
  EXPECT_EQ(a.llm_base, "b");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.model_kind, "vad");
  EXPECT_EQ(a.provider, "CUDA");  // as typed
}

TEST(CliOptions, AppendFlagsLastOneWinsAndRepeatsTakeTheLast) {
  struct Case {
    std::vector<std::string> argv;
    bool append;
  };
  // Both flags write the same field, so the later one on the command line decides: off then on
  // gives true, on then off gives false, and neither leaves the default true.
  const Case cases[] = {{{}, true},
                        {{"--no-openai-append"}, false},
                        {{"--no-openai-append", "--openai-append"}, true},
                        {{"--openai-append", "--no-openai-append"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const ParseResult r = build_parser().parse(c.argv);
    ASSERT_TRUE(r.args);
    EXPECT_EQ(r.args->openai_append, c.append);
  }
  // Repeating an option is accepted: a value option keeps the last value, here "fr", and a
  // repeated plain flag changes nothing.
  const ParseResult twice = build_parser().parse({"-s", "en", "-s", "fr", "--list-tasks", "--list-tasks"});
  ASSERT_TRUE(twice.args) << twice.err;
  EXPECT_EQ(twice.args->source, "fr");
}

TEST(CliOptions, MalformedCommandLinesEndWithStatusTwoAndHelpWithZero) {
  // One line for each way to be malformed: a value outside the fixed choices, a text where a
  // number is needed, an unknown option, an option whose value is missing, and a stray positional
  // argument.
  const std::vector<std::vector<std::string>> bad = {
      {"--engine", "faster-whisper"}, {"--device", "x"},      {"--cutoff", "abc"},     {"--no-such-option"},
      {"--model-kind", "llm"},        {"--device"},           {"positional"},          {"--vad-backend", "webrtc"},
      {"-a", "speaker"},              {"--log-level", "TRACE"}, {"--translator-type", "baidu"}};
  for (const auto& argv : bad) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const ParseResult r = build_parser().parse(argv);
    // A refused line yields no args at all, so a caller cannot go on with half-parsed options. The
    // usage and the reason go to err and out stays empty, which keeps standard output free for
    // real results.
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("Usage: sonara"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sonara: error: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // Help ends the parse even with a valid command after it. It has no args either, just like an
  // error, so callers must take the outcome from exit_code and not from the missing args.
  for (const char* h : {"-h", "--help"}) {
    const ParseResult r = build_parser().parse({h, "--list-tasks"});
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    EXPECT_NE(r.out.find("Sonara CLI - 基于 Voxmill 的实时转录翻译工具"), std::string::npos);
  }
}

TEST(CliOptions, HelpListsEveryOptionInDeclarationOrderLongFormFirst) {
  const std::string help = build_parser().help();
  const std::vector<std::string> in_order = {
      "--help, -h",
      "--list-devices",
      "--list-loopback",
      "--list-tasks",
      "--retranscribe, -r TASK_ID",
      "--delete, -d TASK_ID",
      "--force, -f",
      "--refresh-model-catalog",
      "--show-model-catalog",
      "--list-models",
      "--download-model MODEL_ID",
      "--model-status MODEL_ID",
      "--catalog-source",
      "--model-kind",
      "--force-download",
      "--device",
      "--cutoff",
      "--start-buffer",
      "--audio-source, -a",
      "--vad-backend",
      "--model-id",
      "--engine",
      "--distribution",
      "--provider",
      "--models-root",
      "--source, -s",
      "--target, -t",
      "--translator-type",
      "--llm-provider",
      "--llm-key",
      "--llm-base",
      "--llm-model",
      "--openai-append",
      "--no-openai-append",
      "--transcribe-only",
      "--translate",
      "--keep-audio, -k",
      "--quiet, -q",
      "--verbose, -v",
      "--log-level",
  };
  // Each search starts behind the previous hit, so a name that appears too early in the help is
  // not found and the order is checked along with the presence.
  size_t at = 0;
  for (const auto& name : in_order) {
    // The line break and two blanks tie the match to the start of an option's entry. Without them
    // "--device" could be found inside a description that mentions the option.
    const size_t found = help.find("\n  " + name, at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << help;
    // One past the line break of this entry, so the same entry cannot satisfy the next name as
    // well.
    at = found + 1;
  }
  // Samples of the descriptions, and the choice list of --engine in braces, which must name the
  // same engines the parser accepts.
  for (const char* text : {"列出可用麦克风设备", "强制执行，不提示确认", "VAD 最大段落时长(秒)，达到此时长强制分割",
                           "音频源类型: microphone(麦克风) / loopback(BlackHole/WASAPI内录) / screencapture(macOS ScreenCaptureKit内录)",
                           "custom provider 时直接使用 base_url 作为完整 URL", "{pywhispercpp,sherpa-onnx}", "日志级别"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(CliOptions, OneCommandInTheFixedOrder) {
  struct Case {
    std::vector<std::string> argv;
    Command want;
  };
  // The winner is typed last in the first rows, but typed first in the row with an empty -r before
  // -d X. The result therefore comes from a fixed ranking of the commands and not from their
  // position. The last row holds options that merely modify a command, so the live run is chosen.
  const Case cases[] = {
      {{"--list-tasks", "--list-devices"}, Command::kListDevices},
      {{"--list-tasks", "--list-loopback"}, Command::kListLoopback},
      {{"--list-models", "--list-tasks"}, Command::kListTasks},
      {{"--list-models", "--show-model-catalog", "--refresh-model-catalog"}, Command::kRefreshModelCatalog},
      {{"--list-models", "--show-model-catalog"}, Command::kShowModelCatalog},
      {{"--download-model", "A", "--list-models"}, Command::kListModels},
      {{"--model-status", "B", "--download-model", "A"}, Command::kDownloadModel},
      {{"-r", "X", "--model-status", "B"}, Command::kModelStatus},
      {{"-d", "X", "-r", "X"}, Command::kRetranscribe},
      {{"-d", "X"}, Command::kDeleteTask},
      // Given empty is given: the command refuses the empty id, no live run starts.
      {{"-d", ""}, Command::kDeleteTask},
      {{"-r", "", "-d", "X"}, Command::kRetranscribe},
      {{"--model-status", ""}, Command::kModelStatus},
      {{"--download-model", "", "-r", ""}, Command::kDownloadModel},
      {{"--force", "--translate", "-k"}, Command::kRealtime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const ParseResult r = build_parser().parse(c.argv);
    ASSERT_TRUE(r.args) << r.err;
    EXPECT_EQ(select_command(*r.args), c.want);
  }
}

// ---- texts ---------------------------------------------------------------------

TEST(CliTexts, SizesPrefixesAndValues) {
  // Bytes and MB print without decimals, KB and GB with one. The unit is chosen before rounding:
  // 1048575 bytes are still below 1 MB, and 1023.999 KB then rounds to "1024.0 KB". Halves round
  // to the even number, so 1.5 MB and 2.5 MB both give "2 MB". GB is the largest unit, hence
  // "1024.0 GB", and a negative size stays in bytes.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1 MB"},
      {1024 * 1024 * 3 / 2, "2 MB"},
      {1024 * 1024 * 5 / 2, "2 MB"},
      {1024LL * 1024 * 1024 - 1, "1024 MB"},
      {1024LL * 1024 * 1024, "1.0 GB"},
      {1024LL * 1024 * 1024 * 1024, "1024.0 GB"},
      {-5, "-5 B"},
  };
  for (const auto& [n, want] : sizes) {
    SCOPED_TRACE(n);
    EXPECT_EQ(_format_size(n), want);
  }
  // Fractions of a second are cut, not rounded: 3599.9 stays 59:59. The hour field appears from
  // 3600 seconds on and may grow past two digits. A negative time wraps as flooring division does:
  // -5 is minute -1 and second 55, and minute -1 shows as 59.
  const std::pair<double, const char*> prefixes[] = {
      {0.0, "(总00:00)"},         {5.0, "(总00:05)"},          {3599.9, "(总59:59)"},
      {3600.0, "(总01:00:00)"},   {360000.0, "(总100:00:00)"}, {-5.0, "(总59:55)"},
  };
  for (const auto& [s, want] : prefixes) {
    SCOPED_TRACE(s);
    EXPECT_EQ(elapsed_prefix(s), want);
  }
  // Scalars are written in Python's style: True, None, and a whole floating-point number keeps its
  // ".0" while an integer has none.
  EXPECT_EQ(plain_text(Json(true)), "True");
  EXPECT_EQ(plain_text(Json()), "None");
  EXPECT_EQ(plain_text(Json(44100.0)), "44100.0");
  EXPECT_EQ(plain_text(Json(48000)), "48000");
  // Lists and objects come out as compact JSON with the keys in their stored order and Chinese
  // text unescaped.
  EXPECT_EQ(plain_text(Json::parse(R"({"a":"中文","b":[1,2.5]})")), R"({"a":"中文","b":[1,2.5]})");

  // The device name holds square brackets, which are also the signs of the markup. They must reach
  // the screen as text, so device_line has to protect them before render_markup sees the line.
  EXPECT_EQ(render_markup(device_line(Json::parse(R"({"index":3,"name":"USB [Mic]","channels":1,"rate":44100.0})")), false),
            "[3] USB [Mic] (通道: 1, 采样率: 44100.0)");
  // The rate keeps the kind of number it came with: an integer prints as 48000, the floating-point
  // one above as 44100.0.
  EXPECT_EQ(render_markup(device_line(Json::parse(R"({"index":7,"name":"L","channels":2,"rate":48000})")), false),
            "[7] L (通道: 2, 采样率: 48000)");
  // A device record without a name is an error for the caller, not a line with a gap in it.
  EXPECT_THROW(device_line(Json::parse(R"({"index":7,"channels":2,"rate":48000})")), sonara::KeyError);
}

TEST(CliTexts, ProgressLines) {
  using voxmill::ProgressPair;
  // The payload is either a pair of byte counts or a JSON value, and the status decides how it is
  // read.
  struct Case {
    const char* name;
    std::string status;
    voxmill::ProgressPayload payload;
    std::string want;
  };
  // The percentage is padded to five characters so that the columns stand still: 12 of 45 MB gives
  // " 26.7". A total of 0 shows 0.0 instead of dividing, and more than the total is not capped, so
  // 300 of 100 gives 300.0. A two-element JSON list counts as a pair. An empty file name becomes
  // "-", and a status without a format of its own prints its payload as JSON.
  const Case cases[] = {
      {"total", "downloading", ProgressPair{12 << 20, 45 << 20}, "whisper-small  26.7% (12 MB / 45 MB)"},
      {"total 0", "downloading", ProgressPair{500, 0}, "whisper-small   0.0% (500 B / 0 B)"},
      {"full", "downloading", ProgressPair{100, 100}, "whisper-small 100.0% (100 B / 100 B)"},
      {"over", "downloading", ProgressPair{300, 100}, "whisper-small 300.0% (300 B / 100 B)"},
      {"as list", "downloading", Json::array({3, 7}), "whisper-small  42.9% (3 B / 7 B)"},
      {"detail", "downloading_detail",
       Json::parse(R"({"current_size":50,"target_size":200,"filename":"a.bin","model_id":"m","distribution_id":"d"})"),
       "downloading_detail  25.0% a.bin"},
      {"detail no name", "downloading_detail", Json::parse(R"({"current_size":1,"target_size":2,"filename":""})"),
       "downloading_detail  50.0% -"},
      {"detail no target", "downloading_detail", Json::parse(R"({"filename":"x"})"), "downloading_detail   0.0% x"},
      {"other", "finished", Json::parse(R"({"model_id":"m","distribution_id":"[d]"})"),
       R"(finished {"model_id":"m","distribution_id":"[d]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_markup(progress_line("whisper-small", c.status, c.payload), false), c.want);
  }
  // With colours on, the line must begin with the escape sequence for blue directly followed by
  // the status; position 0 shows that nothing is printed before it.
  EXPECT_EQ(render_markup(progress_line("m", "downloading_detail", Json::parse(R"({"target_size":2,"current_size":1})")), true).find("\x1b[0;34mdownloading_detail"), 0u);
  // A target size without a current size is an error, while the "detail no target" row above lacks
  // both and shows 0.0. The current size is thus needed only when there is a target to divide by.
  EXPECT_THROW(progress_line("m", "downloading_detail", Json::parse(R"({"target_size":2})")), sonara::KeyError);
}

// ---- commands ------------------------------------------------------------------

class CliCommands : public ::testing::Test {
 protected:
  CliCommands() {
    sonara::testing::clear_proxy_env();
    // The catalog is the real one from the source tree, but the data folder lies in the temporary
    // folder, so no installed models or saved state of the machine take part.
    sonara::weightkit::ModelManagementSeams ms;
    ms.catalog_source = fs::path(SONARA_SOURCE_DIR) / "sonara_engine/resources/model_catalog.json";
    ms.data_dir = tmp_.path() / "data";
    // One model management serves all runs of a test, so what one command records about a model is
    // there for the next. The tests for downloads rely on this.
    models_ = std::make_unique<sonara::weightkit::ModelManagement>(std::move(ms));
    // The tasks root must exist before a test puts loose files or links straight into it.
    fs::create_directories(tmp_.path() / "tasks");
  }

  // The returned seams hold pointers into this fixture and lambdas that capture it, so they must
  // not outlive the test. Tests that need another engine or ready sound take these and replace
  // single members.
  CliSeams seams() {
    CliSeams s;
    // Each call makes a new engine over the same folder, so tasks pass from one run to the next on
    // disk and not in memory.
    s.make_engine = [this] { return std::make_unique<sonara::SonaraEngine>(tmp_.path() / "tasks"); };
    s.models = models_.get();
    s.input = &input_;
    // Logging setup and the ready sound do nothing here, so a run neither changes the test
    // program's logging nor plays anything.
    s.setup_logging = [](bool, const std::optional<std::string>&) {};
    s.ready_sound = [] {};
    // Lookups go to the fixture's map instead of the process environment, so a key set on the
    // developer's machine cannot change a result. A missing name gives nullopt and a name set to
    // empty gives an empty string; the command line must treat both as no key.
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  // Runs the command line; returns the exit status, or -1 with the error's
  // text in *error when one left it.
  int run(const std::vector<std::string>& argv, std::string* error = nullptr) {
    // A new Cli for each call, as with separate program starts. The shared parts are the folders,
    // the model management, the console and the input.
    Cli cli(*cap_.console, seams());
    try {
      return cli.main(argv);
    } catch (const std::exception& e) {
      // The text is written only when an exception left main. After a normal return *error keeps
      // what it held before, so check the status first when one string is reused over several
      // runs.
      if (error) *error = e.what();
      return -1;
    }
  }

  // Writes the state just as given, without checking it, so tests can store records of an old form
  // or with wrong kinds of values. A folder that already exists is no error, which lets a loop
  // make the same task again.
  void make_task(const std::string& id, const Json& state) {
    const fs::path dir = tmp_.path() / "tasks" / id;
    fs::create_directories(dir);
    sonara::testing::write_file(dir / "session.json", state.dump(2));
  }

  // Declared first and therefore destroyed last: the model management below works on paths inside
  // this folder.
  sonara::testing::TempDir tmp_;
  std::unique_ptr<sonara::weightkit::ModelManagement> models_;
  CapturedConsole cap_;
  std::istringstream input_;
  std::map<std::string, std::string> env_;  // the environment the command line sees
};

TEST_F(CliCommands, TaskListShowsTheUpgradedSettingsNewestFirst) {
  EXPECT_EQ(run({"--list-tasks"}), 0);
  // take() returns what was printed since the previous take, which is why later comparisons can be
  // made against the whole text.
  EXPECT_EQ(cap_.take(), "没有保存的任务\n");

  make_task("20250304_0506_abc123",
            Json::parse(R"({"task_id":"20250304_0506_abc123","created_at":"2025-03-04T05:06:07.891011","duration":12.345,
                           "status":"completed","result_count":7,"config":{"model":"small","audio_source":"loopback"}})"));
  // Made after the older task and lacking audio_source, duration and result_count, so both the
  // sorting and the values shown for absent fields are exercised.
  make_task("20250305_0000_zzz999",
            Json::parse(R"({"task_id":"20250305_0000_zzz999","created_at":"2025-03-05T00:00:00","status":"running",
                           "config":{"model_id":"whisper-small","distribution":"pywhispercpp-ggml"}})"));
  EXPECT_EQ(run({"--list-tasks"}), 0);
  const std::string out = cap_.take();
  const size_t newer = out.find("20250305_0000_zzz999"), older = out.find("20250304_0506_abc123");
  ASSERT_NE(newer, std::string::npos) << out;
  ASSERT_NE(older, std::string::npos) << out;
  // The later position in the text means the lower row, so the newer task must be found first.
  EXPECT_LT(newer, older);
  EXPECT_NE(out.find("保存的任务"), std::string::npos);
  // The blank after the seconds shows that the cell ends there: the fraction .891011 is cut for
  // display.
  EXPECT_NE(out.find("2025-03-04T05:06:07 "), std::string::npos);
  EXPECT_EQ(out.find("891011"), std::string::npos);
  EXPECT_NE(out.find("loopback"), std::string::npos);
  EXPECT_NE(out.find("microphone"), std::string::npos);  // the task without audio_source
  // 12.345 seconds are shown with one decimal.
  EXPECT_NE(out.find("12.3 "), std::string::npos);
  // The running task has no duration and is listed with 0.0 instead of being skipped.
  EXPECT_NE(out.find(" 0.0 "), std::string::npos);
  EXPECT_NE(out.find("pywhispercpp"), std::string::npos);  // the legacy "small" upgraded
}

TEST_F(CliCommands, TaskListSkipsATaskWithWrongKindsOfValuesAndNamesIt) {
  // A sound task stands beside each broken one, to show that one bad record does not cost the rest
  // of the list.
  make_task("20250304_0506_abc123",
            Json::parse(R"({"task_id":"20250304_0506_abc123","created_at":"2025-03-04T05:06:07","duration":1.5,
                           "status":"completed","result_count":2,"config":{"model_id":"whisper-small"}})"));
  struct Case {
    const char* name;
    std::string id;
    Json state;
  };
  // The wrong kind sits at three depths: the whole config, a top-level number, and single fields
  // inside the config. All are valid JSON, so reading the file succeeds and the failure comes when
  // the values are used.
  const Case cases[] = {
      {"config a list", "20250305_0000_bad001", Json::parse(R"({"task_id":"20250305_0000_bad001","config":[1,2]})")},
      {"duration a text", "20250305_0000_bad002", Json::parse(R"({"task_id":"20250305_0000_bad002","duration":"long"})")},
      {"model a number", "20250305_0000_bad003",
       Json::parse(R"({"task_id":"20250305_0000_bad003","config":{"model_id":7,"engine":[]}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_task(c.id, c.state);
    // A skipped task is reported in the output but is no failure of the command, hence status 0.
    EXPECT_EQ(run({"--list-tasks"}), 0);
    const std::string out = cap_.take();
    EXPECT_NE(out.find("跳过无法读取的任务 " + c.id + ": "), std::string::npos) << out;
    EXPECT_NE(out.find("20250304_0506_abc123"), std::string::npos) << out;  // the good one is still listed
    EXPECT_NE(out.find("保存的任务"), std::string::npos) << out;
    // Removed again so that the next row's output can only name its own broken task.
    fs::remove_all(tmp_.path() / "tasks" / c.id);
  }
}

// Removing a model from the catalog hides no task made with it: the table
// shows such a task with the model and engine it was made with.
TEST_F(CliCommands, TaskListShowsATaskWhoseModelTheCatalogNoLongerHolds) {
  struct Case {
    const char* name;
    std::string id;
    Json config;
    std::string model;
    std::string engine;
  };
  // The first two rows store an engine and must show exactly that. The legacy name stores none, so
  // its expected engine is empty and the engine column is not checked.
  const Case cases[] = {
      {"a model no longer in the catalog", "20250306_0000_huge01",
       Json::parse(R"({"model_id":"whisper-huge","distribution":"pywhispercpp-ggml","engine":"pywhispercpp"})"),
       "whisper-huge", "pywhispercpp"},
      {"a distribution no longer offered", "20250306_0000_gone01",
       Json::parse(R"({"model_id":"whisper-small","distribution":"whisper-gone","engine":"whisper-gone-engine"})"),
       "whisper-small", "whisper-gone-engine"},
      {"a legacy name no longer supported", "20250306_0000_old001", Json::parse(R"({"model":"medium"})"), "medium", ""},
  };
  make_task("20250304_0506_abc123",
            Json::parse(R"({"task_id":"20250304_0506_abc123","created_at":"2025-03-04T05:06:07","status":"completed",
                           "config":{"model_id":"whisper-small","distribution":"pywhispercpp-ggml"}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = {{"task_id", c.id}, {"created_at", "2025-03-06T00:00:00"}, {"duration", 2.5}, {"status", "completed"},
                  {"result_count", 3}, {"config", c.config}};
    make_task(c.id, state);
    // Kept to compare byte by byte after the run: listing must not write back an upgraded or
    // trimmed config for a task it cannot resolve.
    const std::string stored = sonara::testing::read_file(tmp_.path() / "tasks" / c.id / "session.json");
    EXPECT_EQ(run({"--list-tasks"}), 0);
    const std::string out = cap_.take();
    EXPECT_EQ(out.find("跳过无法读取的任务"), std::string::npos) << out;
    std::string row;
    for (const auto& line : lines_of(out)) {
      if (line.find(c.id) != std::string::npos) row = line;
    }
    ASSERT_FALSE(row.empty()) << out;
    // The blanks on both sides match a whole table cell, so a name that is merely part of a longer
    // one, as whisper-small would be in a longer model name, does not pass.
    EXPECT_NE(row.find(" " + c.model + " "), std::string::npos) << row;
    if (!c.engine.empty()) {
      EXPECT_NE(row.find(" " + c.engine + " "), std::string::npos) << row;
    }
    EXPECT_NE(row.find(" 2.5 "), std::string::npos) << row;
    EXPECT_NE(out.find("20250304_0506_abc123"), std::string::npos) << out;
    EXPECT_EQ(sonara::testing::read_file(tmp_.path() / "tasks" / c.id / "session.json"), stored);
    fs::remove_all(tmp_.path() / "tasks" / c.id);
  }
}

TEST_F(CliCommands, DeleteAsksAndOnlyYesDeletes) {
  const std::string id = "20250304_0506_abc123";
  struct Case {
    const char* answer;
    bool deleted;
  };
  // The answer is taken exactly: a single y or Y deletes, while "yes" or a y with a blank before
  // it cancels. When in doubt the task is kept.
  const Case cases[] = {{"", false}, {"n\n", false}, {"yes\n", false}, {" y\n", false},
                        {"N\n", false}, {"Y\n", true}, {"y\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    make_task(id, Json::parse(R"({"task_id":"20250304_0506_abc123"})"));
    // The row with the empty answer leaves the stream in its end-of-input state, and str() alone
    // does not reset that. Without clear() the following rows would fail to read their answer.
    input_.clear();
    input_.str(c.answer);
    std::string error;
    const int status = run({"-d", id}, &error);
    const std::string out = cap_.take();
    // rfind from position 0 compared with 0 means "starts with": the question, naming the task,
    // must come before anything else.
    EXPECT_EQ(out.rfind("确认删除任务 " + id + "? (y/N): ", 0), 0u) << out;
    if (std::string(c.answer).empty()) {
      EXPECT_EQ(status, -1);  // end of input reaches the entry
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_NE(out.find(c.deleted ? "已删除任务: " + id : std::string("已取消")), std::string::npos) << out;
    }
    // Holds for the row with the exception too: a question that got no answer leaves the folder in
    // place.
    EXPECT_EQ(fs::exists(tmp_.path() / "tasks" / id), !c.deleted);
  }
  // The last row deleted the task, so it is made anew for the forced delete.
  make_task(id, Json::parse(R"({"task_id":"20250304_0506_abc123"})"));
  EXPECT_EQ(run({"-d", id, "-f"}), 0);
  // Comparing the whole output shows that -f leaves out the question as well as the wait for an
  // answer.
  EXPECT_EQ(cap_.take(), "已删除任务: " + id + "\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "tasks" / id));
}

TEST_F(CliCommands, TaskIdsThatNameNoTaskNeverReachThePath) {
  // Something a careless path join would find or remove.
  fs::create_directories(tmp_.path() / "victim");
  sonara::testing::write_file(tmp_.path() / "victim" / "session.json", "{}");
  // This file gives the tasks root itself the look of a task folder, so that the id "." would
  // match if an id were simply joined to the path.
  sonara::testing::write_file(tmp_.path() / "tasks" / "session.json", "{}");
  // Two relative names, two with a separator, one of the usual form that does not exist, and a
  // plain name that exists beside the tasks root but not in it.
  for (const std::string id : {"..", ".", "../victim", "a/b", "20250304_0506_nothere", "victim"}) {
    SCOPED_TRACE(id);
    // With -f no question stands between the id and the removal, so the refusal must come from the
    // check of the id itself.
    EXPECT_EQ(run({"-d", id, "-f"}), 1);
    EXPECT_EQ(cap_.take(), "任务不存在: " + id + "\n");
    EXPECT_EQ(run({"-r", id}), 1);
    // Retranscribing announces the task before it looks for it, so two lines are expected here and
    // one for the delete.
    EXPECT_EQ(cap_.take(), "重新转写任务: " + id + "\n错误: 任务不存在: " + id + "\n");
  }
  EXPECT_TRUE(fs::exists(tmp_.path() / "victim" / "session.json"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "tasks" / "session.json"));
}

TEST_F(CliCommands, AnyPlainFolderNameIsATaskButALinkedFolderIsNot) {
  make_task("my-task", Json::parse(R"({"task_id":"my-task","status":"completed"})"));
  fs::create_directories(tmp_.path() / "elsewhere");
  // The linked folder holds a state file and audio, so that the link is the reason for the refusal
  // and not a missing file.
  sonara::testing::write_file(tmp_.path() / "elsewhere" / "session.json", R"({"task_id":"linked"})");
  sonara::testing::write_file(tmp_.path() / "elsewhere" / "audio.wav", "RIFF");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", tmp_.path() / "tasks" / "linked");

  run({"--list-tasks"});
  std::string out = cap_.take();
  EXPECT_NE(out.find("my-task"), std::string::npos) << out;
  // "linked" is both the link's name and the task_id inside it, so neither way of naming the task
  // may bring it into the list.
  EXPECT_EQ(out.find("linked"), std::string::npos) << out;

  run({"-r", "linked"});
  EXPECT_EQ(cap_.take(), "重新转写任务: linked\n错误: 任务不存在: linked\n");
  run({"-d", "linked", "-f"});
  EXPECT_EQ(cap_.take(), "任务不存在: linked\n");
  // Neither command may act through the link: the state outside is unchanged, and the next checks
  // show that no transcription files were written there.
  EXPECT_EQ(sonara::testing::read_file(tmp_.path() / "elsewhere" / "session.json"), R"({"task_id":"linked"})");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "transcription.srt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "full_transcription.json"));

  // The counterpart: a real folder is deleted although its name does not have the date form of the
  // other ids.
  EXPECT_EQ(run({"-d", "my-task", "-f"}), 0);
  EXPECT_NE(cap_.take().find("已删除任务: my-task"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_.path() / "tasks" / "my-task"));
}

TEST_F(CliCommands, TheStartFinishesATaskWhoseRunWasKilled) {
  const std::string id = "20250304_0506_killed";
  // The record as a running task leaves it: status "running", no duration and no audio file, with
  // the sound still in the raw file written next.
  make_task(id, Json::parse(R"({"task_id":"20250304_0506_killed","created_at":"2025-03-04T05:06:07","status":"running",
                               "config":{"keep_audio":true},"realtime_results":[],"result_count":0})"));
  // 64000 bytes make the duration of 2.0 seconds expected below, which is 32000 bytes a second.
  sonara::testing::write_file(tmp_.path() / "tasks" / id / "audio_temp.pcm", std::string(64000, '\x01'));
  // Nothing here asks for a repair. Listing is enough, because the recovery belongs to the start
  // of the program and not to a command of its own.
  run({"--list-tasks"});
  EXPECT_NE(cap_.take().find("interrupted"), std::string::npos);
  const Json state = Json::parse(sonara::testing::read_file(tmp_.path() / "tasks" / id / "session.json"));
  EXPECT_EQ(state["status"], "interrupted");
  EXPECT_EQ(state["audio_file"], "audio.wav");
  EXPECT_EQ(state["duration"], 2.0);
  // The raw file has been turned into audio.wav and then removed; the record names the new file,
  // so the three must agree.
  EXPECT_TRUE(fs::exists(tmp_.path() / "tasks" / id / "audio.wav"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "tasks" / id / "audio_temp.pcm"));
}

TEST_F(CliCommands, CatalogStatusAndDownloadCommands) {
  EXPECT_EQ(run({"--show-model-catalog"}), 0);
  const std::string data = (tmp_.path() / "data").string();
  // The whole output is two paths, both in the data folder given to the model management.
  EXPECT_EQ(cap_.take(), "model_catalog.json: " + data + "/model_catalog.json\nmodel_state.json: " + data +
                             "/model_state.json\n");

  EXPECT_EQ(run({"--list-models", "--model-kind", "vad"}), 0);
  std::string out = cap_.take();
  // Without --models-root the root is the folder "model" inside the data folder.
  EXPECT_EQ(out.rfind("models_root: " + data + "/model\nmodel_catalog: ", 0), 0u) << out;
  EXPECT_NE(out.find("silero-vad-v4"), std::string::npos);
  // The whisper model is in the catalog, so its absence here shows the kind filter at work.
  EXPECT_EQ(out.find("whisper-small"), std::string::npos);
  EXPECT_NE(out.find("not_installed"), std::string::npos);

  std::string error;
  // A model id alone does not say which distribution is meant. The refusal is an exception that
  // leaves main, and nothing is printed before it.
  EXPECT_EQ(run({"--model-status", "whisper-small"}, &error), -1);
  EXPECT_EQ(error, "查询状态时必须同时提供 --model-status 与 --distribution。");
  EXPECT_EQ(cap_.take(), "");
  // An empty distribution counts as none, although an empty model id still counts as given when
  // the command is selected.
  EXPECT_EQ(run({"--download-model", "whisper-small", "--distribution", ""}, &error), -1);
  EXPECT_EQ(error, "下载模型时必须同时提供 --download-model 与 --distribution。");
  EXPECT_EQ(cap_.take(), "");

  const fs::path root = tmp_.path() / "models";
  sonara::testing::install_generated_whisper(root);
  EXPECT_EQ(run({"--model-status", "whisper-small", "--distribution", "pywhispercpp-ggml", "--models-root", root.string()}), 0);
  const auto lines = lines_of(cap_.take());
  // The status is a fixed block of lines, and the checks below address them by index; a field
  // added or moved needs these numbers changed too.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "model_id: whisper-small");
  EXPECT_EQ(lines[9], "installed: False");  // the store holds it, the state file does not know it yet
  EXPECT_EQ(lines[20].rfind("download: ", 0), 0u);

  // The store's copy is taken over without a download; from then on it is
  // installed: one "finished" report and the entry path.
  const std::vector<std::string> download = {"--download-model", "whisper-small", "--distribution",
                                             "pywhispercpp-ggml", "--models-root", root.string()};
  EXPECT_EQ(run(download), 0);
  // One line fewer than the second run, which adds the "finished" report.
  EXPECT_EQ(lines_of(cap_.take()).size(), 3u);
  EXPECT_EQ(run(download), 0);
  out = cap_.take();
  const auto dl = lines_of(out);
  ASSERT_EQ(dl.size(), 4u) << out;
  EXPECT_EQ(dl[0], "下载模型: whisper-small / pywhispercpp-ggml");
  EXPECT_EQ(dl[1], "模型根目录: " + root.string());
  // A status without a format of its own, so progress_line prints the payload as plain JSON.
  EXPECT_EQ(dl[2], R"(finished {"model_id":"whisper-small","distribution_id":"pywhispercpp-ggml"})");
  // The entry path lies in a folder named after the model and the distribution; only the part up
  // to that folder is compared.
  EXPECT_EQ(dl[3].rfind("下载完成，入口路径: " + root.string() + "/whisper-small/pywhispercpp-ggml/", 0), 0u);
}

// A listing or a status query only reads: neither the models root it names
// nor the default one is made.
TEST_F(CliCommands, ListingAndStatusQueriesMakeNoModelsRoot) {
  // Two levels that do not exist, so that creating even the parent folder would be noticed.
  const fs::path root = tmp_.path() / "nowhere" / "models";
  const fs::path default_root = tmp_.path() / "data" / "model";
  const std::vector<std::vector<std::string>> commands = {
      {"--list-models", "--models-root", root.string()},
      {"--list-models", "--model-kind", "asr"},
      {"--model-status", "whisper-small", "--distribution", "pywhispercpp-ggml", "--models-root", root.string()},
      {"--model-status", "silero-vad-v4", "--distribution", "silero-onnx"},
  };
  // All commands run one after the other over the same folders, so a folder made by an earlier one
  // would also be caught in the rows after it.
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv[0] + " " + argv.back());
    std::string error;
    EXPECT_EQ(run(argv, &error), 0) << error;
    const std::string out = cap_.take();
    // The first and third commands name a root and the other two use the default, so either may be
    // printed.
    EXPECT_TRUE(out.find("models_root: " + root.string()) != std::string::npos ||
                out.find("models_root: " + default_root.string()) != std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
    EXPECT_FALSE(fs::exists(default_root));
  }
}

// Without --engine a named model is resolved with the default model's engine
// where it has a distribution for it; one it has none for (the help's own
// examples) takes its own engine instead of failing. --engine is obeyed.
TEST_F(CliCommands, ANamedModelKeepsTheDefaultEngineUnlessThatEngineCannotRunIt) {
  // This folder is not created, so each row ends in an error. The error names the model and
  // distribution that were chosen, which shows the result of the resolution without installing or
  // starting anything.
  const fs::path root = tmp_.path() / "models";
  struct Case {
    std::vector<std::string> argv;
    std::string error_starts;
  };
  // The first four rows let the engine follow the model, or the distribution where that is named.
  // The fifth switches whisper-small to its sherpa-onnx distribution by an explicit engine. The
  // last two show that an explicit engine the model has no distribution for, and an unknown model,
  // each have a message of their own instead of "not installed".
  const Case cases[] = {
      {{"--model-id", "whisper-small"}, "模型未安装: whisper-small / pywhispercpp-ggml, "},
      {{"--model-id", "sensevoice-small"}, "模型未安装: sensevoice-small / sherpa-onnx-sensevoice, "},
      {{"--model-id", "parakeet-tdt-0.6b-v3"}, "模型未安装: parakeet-tdt-0.6b-v3 / sherpa-onnx-transducer, "},
      {{"--distribution", "sherpa-onnx-whisper"}, "模型未安装: whisper-small / sherpa-onnx-whisper, "},
      {{"--model-id", "whisper-small", "--engine", "sherpa-onnx"}, "模型未安装: whisper-small / sherpa-onnx-whisper, "},
      {{"--model-id", "sensevoice-small", "--engine", "pywhispercpp"}, "模型 `sensevoice-small` 没有符合条件的分发"},
      {{"--model-id", "no-such-model"}, "未找到模型 `no-such-model`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.end(), {"--models-root", root.string(), "--transcribe-only"});
    SCOPED_TRACE(argv[1]);
    std::string error;
    EXPECT_EQ(run(argv, &error), -1);
    // The comma and blank at the end of the expected starts fix where the distribution name ends;
    // the missing voice activity model is named after them.
    EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << error;
    // Drops the installation hints, so that they do not pile up in the captured text.
    cap_.take();
  }
}

TEST_F(CliCommands, LiveRunWithoutModelsSaysWhatToInstall) {
  const fs::path root = tmp_.path() / "models";
  std::string error;
  // The hints go to the console first and the exception with the short summary leaves main
  // afterwards, so the output and the error are checked separately.
  EXPECT_EQ(run({"--models-root", root.string(), "--transcribe-only"}, &error), -1);
  const std::string out = cap_.take();
  EXPECT_NE(out.find("未安装语音识别模型: whisper-small / pywhispercpp-ggml"), std::string::npos) << out;
  // The suggested command carries the absolute root, so it means the same folder whatever
  // directory it is run from.
  EXPECT_NE(out.find("sonara --download-model whisper-small --distribution pywhispercpp-ggml --models-root " +
                     fs::absolute(root).string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("sonara --download-model silero-vad-v4 --distribution silero-onnx"), std::string::npos) << out;
  EXPECT_NE(out.find("ggml-small.bin"), std::string::npos) << out;
  EXPECT_EQ(error.rfind("模型未安装: whisper-small / pywhispercpp-ggml, silero-vad-v4 / silero-onnx", 0), 0u) << error;
  // The models are checked before the start is announced.
  EXPECT_EQ(out.find("启动 Sonara"), std::string::npos);  // nothing started
}

TEST_F(CliCommands, LiveRunNamesOnlyWhatIsMissingWithCommandsTheShellTakesAsTheyAre) {
  // A models root whose path holds a blank and a quote.
  const fs::path root = tmp_.path() / "my models" / "it's here";
  // With the recognition model in place, only the voice activity model may be reported as missing.
  sonara::testing::install_generated_whisper(root);
  std::string error;
  EXPECT_EQ(run({"--models-root", root.string(), "--transcribe-only"}, &error), -1);
  const std::string out = cap_.take();
  EXPECT_EQ(out.find("未安装语音识别模型"), std::string::npos) << out;
  EXPECT_NE(out.find("未安装语音活动检测模型: silero-vad-v4 / silero-onnx"), std::string::npos) << out;
  EXPECT_EQ(error.rfind("模型未安装: silero-vad-v4 / silero-onnx (模型根目录: ", 0), 0u) << error;
  EXPECT_EQ(error.find("whisper-small"), std::string::npos) << error;

  // The suggested command, run by a shell, receives the root as one argument.
  const std::string prefix = "  下载安装: ";
  const size_t at = out.find(prefix + "sonara --download-model silero-vad-v4");
  ASSERT_NE(at, std::string::npos) << out;
  const size_t end = out.find('\n', at);
  // The text between the label and the end of the line, exactly what a user would copy.
  const std::string command = out.substr(at + prefix.size(), end - at - prefix.size());
  // A shell function named sonara takes the place of the program and prints each argument on a
  // line of its own, so the shell's splitting and unquoting become visible.
  const std::string script = "sonara() { for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }; " + command;
  const sonara::RunResult r = sonara::run_process({"/bin/sh", "-c", script});
  // The root must arrive on one line with its blank and its quote. Lost quoting would split it at
  // the blank, and the quote in "it's" would leave the shell with an open string.
  EXPECT_EQ(r.out, "--download-model\nsilero-vad-v4\n--distribution\nsilero-onnx\n--models-root\n" +
                       fs::absolute(root).string() + "\n")
      << command;
}

// Inside a live block the requests to end the process that a live run honours
// (a service stop, a closed terminal, a reader gone) are recorded as Ctrl+C
// is; afterwards the signals are handled as before.
TEST(CliInterrupts, StopSignalsInsideALiveBlockAreRecordedLikeCtrlC) {
  struct ::sigaction before[3] {};
  // A null new action makes sigaction only report the current one, so this records the handlers
  // without changing them.
  for (size_t i = 0; i < 3; ++i) ::sigaction(LiveBlock::kStopSignals[i], nullptr, &before[i]);
  for (const int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    {
      LiveBlock live;
      // From the second signal on this also shows that the request recorded in the previous block
      // does not carry over into a new one.
      EXPECT_FALSE(interrupt_requested());
      // raise() returns after the handler has run in this thread, so the request can be checked at
      // once without waiting.
      ASSERT_EQ(::raise(sig), 0);  // without the block this ends the test program
      EXPECT_TRUE(interrupt_requested());
      // The handler must still be in place after the first signal; one that fell back to the
      // default action would end the process here.
      ASSERT_EQ(::raise(sig), 0);  // again, as while the run is being finished
      EXPECT_TRUE(interrupt_requested());
    }
    for (size_t i = 0; i < 3; ++i) {
      struct ::sigaction now {};
      ::sigaction(LiveBlock::kStopSignals[i], nullptr, &now);
      // The block has been destroyed by now, and its end must have put back each of the three
      // handlers, not just the one for the signal raised.
      EXPECT_EQ(now.sa_handler, before[i].sa_handler);
    }
  }
}

TEST(CliTexts, ShellQuoting) {
  // Plain paths stay as they are, so the usual hints remain easy to read. An empty text needs
  // quotes to be an argument at all. A single quote cannot stand inside single quotes, so it's
  // becomes 'it', an escaped quote, and 's'. Inside single quotes $(...) is not run, and text
  // outside plain ASCII is quoted as well.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/a/models", "/home/a/models"}, {"whisper-small", "whisper-small"}, {"", "''"},
      {"/a b", "'/a b'"}, {"it's", "'it'\\''s'"}, {"$(rm -rf ~)", "'$(rm -rf ~)'"}, {"模型", "'模型'"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shell_quote(in), want);
  }
}

TEST_F(CliCommands, LiveRunLlmWithoutKeyStopsBeforeStartingOrLookingAtModels) {
  // The red line and nothing else.
  const std::string no_key = "错误: LLM翻译器需要 --llm-key 参数\n";
  // Answered before the model check: no model is installed here.
  const fs::path root = tmp_.path() / "models";
  // Status 1 means that main reported the problem itself, unlike the missing models, which leave
  // it as an exception.
  EXPECT_EQ(run({"--models-root", root.string(), "--translator-type", "llm"}), 1);
  EXPECT_EQ(cap_.take(), no_key);
  // An empty key on the command line is no key either.
  EXPECT_EQ(run({"--models-root", root.string(), "--translator-type", "llm", "--llm-key", ""}), 1);
  EXPECT_EQ(cap_.take(), no_key);

  // The key from the environment passes the check and is never shown.
  const std::string secret = "sk-env-secret-4711";
  env_[sonara::cli::LLM_KEY_ENV] = secret;
  std::string error;
  // Status -1 with the hint about models shows that the run got past the key check and stopped at
  // the next one.
  EXPECT_EQ(run({"--models-root", root.string(), "--translator-type", "llm"}, &error), -1);
  const std::string out = cap_.take();
  EXPECT_NE(out.find("未安装语音识别模型"), std::string::npos) << out;
  // The key must appear neither on the console nor in the text of the exception, since both may
  // end up in a terminal or a log.
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_EQ(error.find(secret), std::string::npos) << error;
  // An empty variable is no key.
  env_[sonara::cli::LLM_KEY_ENV] = "";
  EXPECT_EQ(run({"--models-root", root.string(), "--translator-type", "llm"}), 1);
  EXPECT_EQ(cap_.take(), no_key);
}

TEST_F(CliCommands, FailedStartIsReportedThenStoppedAndEndsWithStatusOne) {
  const fs::path root = tmp_.path() / "models";
  // Both models are installed so that the model check passes and the run gets as far as opening
  // the audio device.
  sonara::testing::install_generated_whisper(root);
  sonara::testing::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  // An audio source that cannot open its device.
  CliSeams s = seams();
  s.make_engine = [this] {
    sonara::EngineSeams es;
    // Opening fails and the other methods do nothing, so the clean-up after the failed start can
    // call them without adding an error of its own.
    struct Broken : sonara::LiveAudioSource {
      void start(std::optional<int>) override { throw sonara::RuntimeError("[Errno -9996] Invalid input device"); }
      std::optional<sonara::AudioChunk> read_chunk(std::chrono::duration<double>) override { return std::nullopt; }
      std::optional<std::string> failure() const override { return std::nullopt; }
      void stop() override {}
      void close() override {}
    };
    es.make_audio_source = [](const std::string&) { return std::make_unique<Broken>(); };
    return std::make_unique<sonara::SonaraEngine>(tmp_.path() / "tasks", std::move(es));
  };
  // Built directly and not through run(), which would take the fixture's own engine.
  Cli cli(*cap_.console, s);
  // The failure inside the engine is caught by main, printed as the last line and turned into
  // status 1; no exception comes out.
  EXPECT_EQ(cli.main({"--models-root", root.string(), "--transcribe-only", "-k", "--cutoff", "5"}), 1);
  const auto lines = lines_of(cap_.take());
  // Guards the indexing below. The settings are announced before the start is tried, so all of
  // them must be there although the start fails.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "翻译已禁用 (--transcribe-only)");
  EXPECT_EQ(lines[1], "启动 Sonara...");
  // No provider was given, so "auto" is shown, and the engine is the one chosen from the default
  // distribution.
  EXPECT_EQ(lines[2], "模型: whisper-small / pywhispercpp-ggml + pywhispercpp, provider: auto, 音源: microphone, VAD: silero");
  EXPECT_EQ(lines[3], "模型根目录: " + fs::absolute(root).string());
  // --cutoff 5 is printed as a floating-point number, and the target language is shown even though
  // translation is off.
  EXPECT_EQ(lines[4], "源语言: zh, 目标语言: en, cutoff: 5.0s, 启动缓冲: 0.0s");
  EXPECT_EQ(lines[5], "任务保存已启用");
  EXPECT_EQ(lines[6].rfind("错误: ", 0), 0u) << lines[6];
}

// A live run whose task cannot be saved whole says what was saved and
// nothing more: past what the reader of session.json takes (a run of some
// 400,000 results; here a limit of no result at all), the task is saved with
// the results that fit and one sentence names those only in script.txt; a
// state file that cannot be written is no saved task, and its raw audio stays.
TEST_F(CliCommands, ALiveRunSaysWhatOfItsTaskWasSaved) {
  const fs::path models = tmp_.path() / "models";
  sonara::testing::install_generated_whisper(models);
  sonara::testing::install_generated_distribution(models, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  const fs::path vad_file = tmp_.path() / "silero_vad.onnx";
  sonara::testing::write_file(vad_file, "onnx");
  struct Case {
    const char* name;
    size_t max_values;
    bool blocked;  // session.json cannot be replaced
  };
  // With a limit of 40 the bare record of 30 values fits, but one result would make it 43, so none
  // of the four is stored. The second row keeps the normal limit, so that the file that cannot be
  // replaced is its only obstacle.
  const Case cases[] = {
      // The final record without results takes 30 values, each result 13 more.
      {"past the value limit", 40, false},
      {"a state file that cannot be written", sonara::JSON_MAX_VALUES, true},
  };
  // The number of sound bursts and so of expected results; the "4" in the sentence checked below
  // is this same number.
  constexpr int kBursts = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the task of the previous one.
    fs::remove_all(tmp_.path() / "tasks");
    auto src = std::make_shared<sonara::testing::FakeLiveSource>(
        sonara::testing::tone_bursts(std::vector<std::pair<double, double>>(kBursts, {0.6, 0.8})));
    CliSeams s = seams();
    // Captures by reference are fine here, since the engine is made and used within this pass of
    // the loop, while c, src and vad_file are alive.
    s.make_engine = [&] {
      sonara::EngineSeams es;
      es.make_audio_source = sonara::testing::FakeLiveSource::factory(src);
      // The recognizer answers from a script without delay and the segmenter cuts by energy, so
      // the run needs neither real model and the number of results depends on the bursts alone.
      es.load_model = [](const voxmill::LoadModelOptions&) -> std::unique_ptr<voxmill::ASREngine> {
        return std::make_unique<sonara::testing::ScriptedAsr>(std::chrono::milliseconds(0));
      };
      es.make_segmenter = [&](const sonara::VADConfig& config, const std::optional<std::string>&) {
        return sonara::testing::energy_segmenter(config, vad_file);
      };
      sonara::EngineTuning tuning;
      // Lowers the limit for this engine instead of producing the hundreds of thousands of results
      // that the normal one would need.
      tuning.task_state_limits.max_values = c.max_values;
      return std::make_unique<sonara::SonaraEngine>(tmp_.path() / "tasks", std::move(es), tuning);
    };
    // The ready callback needs the Cli, but the Cli is built from the seams that hold the
    // callback. The pointer breaks the circle and must be set before main runs.
    Cli* cli = nullptr;
    fs::path task;
    // Ctrl+C once every burst is a result.
    s.ready_sound = [&] {
      const auto session = cli->engine().current_session();
      ASSERT_NE(session, nullptr);
      // Copied out because the checks need the folder after the run, when the session is over.
      task = session->task_dir;
      // Bounds the wait: if results stay away, the run is interrupted after 30 seconds and the
      // checks below fail, instead of the test waiting for ever.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (session->results().size() < kBursts && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A folder under the name session.json cannot be replaced by a file, so the final write
      // fails. This also works for a user whom file permissions would not stop.
      if (c.blocked) {
        fs::remove(task / "session.json");
        fs::create_directory(task / "session.json");
      }
      // Sets the same request that Ctrl+C does, so main leaves the live run by its usual way of
      // finishing.
      request_interrupt();
    };
    Cli program(*cap_.console, s);
    cli = &program;
    // The status is 0 in both rows: ending a run by interrupt is its normal end, and a record that
    // could not be saved is told in the text only.
    EXPECT_EQ(program.main({"--models-root", models.string(), "--transcribe-only", "-s", "zh"}), 0);
    const std::string out = cap_.take();
    ASSERT_FALSE(task.empty()) << out;
    const std::string id = task.filename().string();
    // script.txt holds exactly the four results in both rows, numbered up to [4] with no [5],
    // whatever session.json could take. This is what the sentences checked below promise the user.
    EXPECT_EQ(sonara::testing::read_file(task / "script.txt").find("[" + std::to_string(kBursts + 1) + "]"),
              std::string::npos);
    EXPECT_NE(sonara::testing::read_file(task / "script.txt").find("[" + std::to_string(kBursts) + "]\n第"),
              std::string::npos);
    if (c.blocked) {
      // Without a written state file the words "task saved" must not appear at all; the message
      // names the file that failed and where the results are.
      EXPECT_EQ(out.find("任务已保存"), std::string::npos) << out;
      EXPECT_NE(out.find("任务 " + id + " 的记录未能写入 session.json（原因见日志），识别结果只保存在 script.txt 中；"
                         "请检查磁盘空间和文件夹权限\n"),
                std::string::npos)
          << out;
      EXPECT_TRUE(fs::exists(task / "audio_temp.pcm"));
    } else {
      EXPECT_NE(out.find("任务已保存: " + id + "\n时长: "), std::string::npos) << out;
      // The count printed is the number stored in session.json, here 0, and the four left out are
      // named in the sentence after it.
      EXPECT_NE(out.find("秒, 结果数: 0\n任务 " + id + " 另有 4 条结果超出 session.json 的读取上限，只保存在 script.txt 中\n"),
                std::string::npos)
          << out;
      // Read with the normal reader, to show that the shortened record is a whole and readable
      // file.
      const sonara::Json state = sonara::read_json_file(task / "session.json");
      EXPECT_EQ(state["status"], "completed");
      EXPECT_EQ(state["result_count"], 0);
      // Once the task is saved the raw audio is no longer needed, whereas the failed save above
      // keeps it.
      EXPECT_FALSE(fs::exists(task / "audio_temp.pcm"));
    }
  }
}

}  // namespace
