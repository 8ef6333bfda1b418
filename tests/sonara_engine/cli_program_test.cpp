// The built `sonara` program: exit statuses, where its output goes, the fatal
// line, and Ctrl+C at the delete prompt in a real terminal (tmux).
//
// Each test runs a copy of the program in a temporary folder, so its task
// root (beside the executable) and its per-user data (XDG_DATA_HOME) are the
// test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/childproc.h"
#include "common/jsonio.h"
#include "sonara_engine/jobbook.h"
#include "support/cliprogram.h"
#include "support/modelfixtures.h"
#include "support/testhub.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using sonara::testing::CliProgram;

namespace {

TEST(CliProgram, ExitStatusesAndWhereTheTextGoes) {
  CliProgram prog;
  const std::string bad_source = (prog.dir() / "[bold]missing.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string out_starts;  // standard output begins with this
    std::string err_has;     // standard error holds this ("" : empty)
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "Sonara CLI - 基于 Voxmill 的实时转录翻译工具", ""},
      {"help wins", {"--list-tasks", "-h"}, 0, "Sonara CLI", ""},
      {"engine outside its list", {"--engine", "faster-whisper"}, 2, "", "Usage: sonara"},
      {"device not a number", {"--device", "x"}, 2, "", "sonara: error: "},
      {"cutoff not a number", {"--cutoff", "abc"}, 2, "", "sonara: error: "},
      {"unknown option", {"--list-everything"}, 2, "", "sonara: error: "},
      {"missing value", {"--model-status"}, 2, "", "sonara: error: "},
      {"download without distribution", {"--download-model", "whisper-small", "--model-status", "x"}, 1,
       "致命错误: 下载模型时必须同时提供 --download-model 与 --distribution。\n", ""},
      {"fatal text shown as is", {"--refresh-model-catalog", "--catalog-source", bad_source}, 1,
       "致命错误: 模型目录源文件不存在: " + bad_source + "\n", ""},
      {"loopback first, plain when piped", {"--list-tasks", "--list-loopback"}, 0,
       "当前平台不支持或缺少依赖\nLinux: 暂不支持系统内录\n", ""},
      {"no tasks", {"--list-tasks", "--list-models"}, 0, "没有保存的任务\n", ""},
      {"catalog paths", {"--show-model-catalog", "--list-models"}, 0,
       "model_catalog.json: " + (prog.data_home() / "Sonara" / "model_catalog.json").string() + "\n", ""},
      {"retranscribe before delete, id checked", {"-d", "..", "-r", ".."}, 1, "重新转写任务: ..\n错误: 任务不存在: ..\n", ""},
      // An option given empty is given: its command refuses the empty id and
      // no live run (no microphone) starts.
      {"empty id to retranscribe", {"-r", ""}, 1, "重新转写任务: \n错误: 任务不存在: \n", ""},
      {"empty id to delete", {"-d", "", "-f"}, 1, "任务不存在: \n", ""},
      {"empty model to download", {"--download-model", "", "--distribution", "x"}, 1,
       "致命错误: 下载模型时必须同时提供 --download-model 与 --distribution。\n", ""},
      {"empty model to query", {"--model-status", "", "--distribution", "x"}, 1,
       "致命错误: 查询状态时必须同时提供 --model-status 与 --distribution。\n", ""},
      // Outside text is echoed escaped: it cannot colour the terminal or break a line.
      {"task id with control characters", {"-r", "\x1b[31mX\nY\xff"}, 1,
       "重新转写任务: \\x1b[31mX\\nY\xEF\xBF\xBD\n错误: 任务不存在: \\x1b[31mX\\nY\xEF\xBF\xBD\n", ""},
      {"option value with control characters", {"--engine", "\x1b[2J"}, 2, "", "\\x1b[2J"},
      {"fatal line with control characters", {"--refresh-model-catalog", "--catalog-source", "/tmp/\x1b]0;x\a"}, 1,
       "致命错误: 模型目录源文件不存在: /tmp/\\x1b]0;x\\x07\n", ""},
      // A catalog source is read as a catalog before it replaces the copy in use.
      {"catalog source that is no catalog", {"--refresh-model-catalog", "--catalog-source", "/etc/passwd"}, 1,
       "致命错误: 模型目录源文件不是有效的模型目录: /etc/passwd。原有模型目录未改动；请指定一个 model_catalog.json "
       "格式的文件。\n",
       ""},
      {"live run without models", {"--models-root", (prog.dir() / "models").string(), "--transcribe-only"}, 1,
       "未安装语音识别模型: whisper-small / pywhispercpp-ggml\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sonara::RunResult r = prog.run(c.argv);
    EXPECT_EQ(r.status.returncode(), c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // Nothing from outside reaches the terminal as a control character.
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
      EXPECT_EQ(text->find('\a'), std::string::npos) << *text;
    }
  }
  // Never a live run: no task was recorded.
  EXPECT_TRUE(!fs::exists(prog.output_dir()) || fs::is_empty(prog.output_dir())) << prog.output_dir();
  // A refused catalog source leaves the copy in use as the last refresh made it.
  const fs::path copy = prog.data_home() / "Sonara" / "model_catalog.json";
  ASSERT_EQ(prog.run({"--refresh-model-catalog"}).status.returncode(), 0);
  const std::string good = sonara::testing::read_file(copy);
  EXPECT_EQ(prog.run({"--refresh-model-catalog", "--catalog-source", "/etc/passwd"}).status.returncode(), 1);
  EXPECT_EQ(sonara::testing::read_file(copy), good);
  // The live run without models says how to install them and ends fatally.
  const sonara::RunResult r = prog.run({"--models-root", (prog.dir() / "models").string()});
  EXPECT_NE(r.out.find("sonara --download-model whisper-small --distribution pywhispercpp-ggml"), std::string::npos);
  EXPECT_NE(r.out.find("\n致命错误: 模型未安装: whisper-small / pywhispercpp-ggml"), std::string::npos) << r.out;
}

// A task file the reader refuses is warned about in one short line that says
// where the fault lies: the warning used to hold the whole bad token (a 30 MB
// string, a 10-million-digit number) at every listing. A file of more values
// than the reader takes is refused at once, in a line that names the limit,
// and left as it is by the recovery every command starts with.
TEST(CliProgram, ABrokenTaskFileIsWarnedAboutInOneShortLine) {
  CliProgram prog;
  std::string empty_results = "[{}";
  for (int i = 1; i < 3'000'000; ++i) empty_results += ",{}";
  empty_results += "]";
  const struct {
    const char* id;
    std::string state;
    std::vector<std::string> says;
  } cases[] = {
      {"20250314_0930_string",
       R"({"task_id": "20250314_0930_string", "status": "completed", "description": ")" + std::string(30'000'000, 'a') +
           "\x01\"}",
       {"JSON 解析失败，第 1 行第 30000076 列（第 30000076 字节）: ", "control character U+0001",
        "aaa<U+0001>（共 30000009 字节）'"}},
      {"20250314_0930_number", R"({"status": "completed", "duration": )" + std::string(10'000'000, '7') + "}",
       {"JSON 解析失败，第 1 行", "number overflow parsing '777", "777（共 10000000 字节）'"}},
      {"20250314_0930_values", R"({"status": "running", "realtime_results": )" + empty_results + "}",
       {"JSON 文档的值过多: 超过上限 2000000 个"}},
  };
  for (const auto& c : cases) {
    fs::create_directories(prog.output_dir() / c.id);
    sonara::testing::write_file(prog.output_dir() / c.id / "session.json", c.state);
  }
  const sonara::RunResult r = prog.run({"--list-tasks"});
  EXPECT_EQ(r.status.returncode(), 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.out, "没有保存的任务\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string head = std::string("无法加载任务 ") + c.id + ": ";
    const size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 2000);
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_LT(line.size(), 400u) << line.substr(0, 1000);
    for (const auto& part : c.says) EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_TRUE(sonara::testing::read_file(prog.output_dir() / c.id / "session.json") == c.state);
  }
  EXPECT_LT(r.err.size(), 2000u) << r.err.substr(0, 3000);
}

// Every command that reports its own failure ends with status 1, its message
// unchanged; a declined deletion is no failure.
// A hostile hub whose listing asks for what the file system refuses, or a
// models root below a file or with a name too long: the line says what failed in one Chinese
// sentence with its cause, never in the library's words.
TEST(CliProgram, ADownloadTheFileSystemRefusesEndsInOneChineseSentence) {
  sonara::testing::clear_proxy_env();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* cause;
  } const cases[] = {
      {"file then a file below it", {"a", "a/b"}, "路径中有一部分是文件，不是文件夹"},
      {"name longer than the system allows", {std::string(5000, 'n')}, "文件名或路径过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::TestHub hub;
    for (const auto& p : c.paths) hub.add_file("voxmill/parakeet-tdt-0.6b-v3-sherpa-onnx-transducer", p, "x");
    CliProgram prog;
    prog.env.emplace_back("MODELSCOPE_DOMAIN", hub.url());
    const sonara::RunResult r = prog.run({"--download-model", "parakeet-tdt-0.6b-v3", "--distribution",
                                          "sherpa-onnx-transducer", "--models-root", (prog.dir() / "models").string()});
    EXPECT_EQ(r.status.returncode(), 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("致命错误: 下载失败: 文件操作失败：") + c.cause + "（"), std::string::npos) << r.out;
    for (const char* raw : {"filesystem error", "Not a directory", "File name too long"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    }
  }
  CliProgram prog;
  sonara::testing::write_file(prog.dir() / "file", "x");
  const fs::path below_a_file = prog.dir() / "file" / "models";
  const sonara::RunResult r = prog.run({"--download-model", "whisper-small", "--distribution", "pywhispercpp-ggml",
                                        "--models-root", below_a_file.string()});
  EXPECT_EQ(r.status.returncode(), 1) << r.out << r.err;
  EXPECT_NE(r.out.find("致命错误: 无法创建目录: " + below_a_file.string() + " (路径中有一部分是文件，不是文件夹)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Not a directory"), std::string::npos) << r.out;

  // A models root with a name longer than the system allows, for a download,
  // a re-transcription and a live start alike.
  const std::string id = "20250304_0506_abc123";
  fs::create_directories(prog.output_dir() / id);
  sonara::testing::write_file(prog.output_dir() / id / "session.json", R"({"task_id":"20250304_0506_abc123"})");
  sonara::testing::make_silence_wav(prog.output_dir() / id / "audio.wav", 1.0);
  const fs::path too_long = prog.dir() / std::string(300, 'n') / "models";
  const std::vector<std::string> roads[] = {
      {"--download-model", "whisper-small", "--distribution", "pywhispercpp-ggml"},
      {"-r", id},
      {"--transcribe-only", "--device", "0"},
  };
  for (std::vector<std::string> argv : roads) {
    SCOPED_TRACE(argv[0]);
    argv.insert(argv.end(), {"--models-root", too_long.string()});
    const sonara::RunResult t = prog.run(argv);
    EXPECT_EQ(t.status.returncode(), 1) << t.out << t.err;
    EXPECT_NE(t.out.find("无法创建目录: " + too_long.string() + " (文件名或路径过长)"), std::string::npos) << t.out;
    for (const char* raw : {"filesystem error", "File name too long"}) {
      EXPECT_EQ(t.out.find(raw), std::string::npos) << t.out;
    }
  }
}

// A broken manifest or install state of an installed model ends a
// re-transcription with a line that names the file.
TEST(CliProgram, ARetranscriptionOverABrokenInstalledModelNamesTheFile) {
  CliProgram prog;
  const std::string id = "20250304_0506_abc123";
  fs::create_directories(prog.output_dir() / id);
  sonara::testing::write_file(prog.output_dir() / id / "session.json", R"({"task_id":"20250304_0506_abc123"})");
  sonara::testing::make_silence_wav(prog.output_dir() / id / "audio.wav", 1.0);
  for (const char* file : {"voxmill_model.json", "install_state.json"}) {
    SCOPED_TRACE(file);
    const fs::path root = prog.dir() / (std::string("models-") + file);
    sonara::testing::install_generated_whisper(root);
    sonara::testing::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
    const fs::path broken = root / "whisper-small" / "pywhispercpp-ggml" / file;
    const std::string text = sonara::testing::read_file(broken);
    sonara::testing::write_file(broken, text.substr(0, text.size() / 2));
    const sonara::RunResult r = prog.run({"-r", id, "--models-root", root.string()});
    EXPECT_EQ(r.status.returncode(), 1) << r.out << r.err;
    EXPECT_NE(r.out.find(broken.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("JSON 解析失败"), std::string::npos) << r.out;
  }
}

// What is no regular file in the place of a file the program reads (a
// task's state, the model state, the model catalog, a model's install state)
// is refused at once in one sentence that names it, and left where it is,
// nothing moved aside: a FIFO held the commands for good, a link to /dev/zero
// had them read until memory ran out. Each run is bounded, so a command that
// waits again fails here instead of holding the test.
TEST(CliProgram, WhatIsNoRegularFileInAFilesPlaceIsRefusedAtOnceAndLeftThere) {
  CliProgram prog;
  const std::string id = "20250304_0506_abc123";
  const fs::path task = prog.output_dir() / id;
  fs::create_directories(task);
  sonara::testing::write_file(task / "session.json", R"({"task_id":"20250304_0506_abc123"})");
  sonara::testing::make_silence_wav(task / "audio.wav", 1.0);
  const fs::path root = prog.dir() / "models";
  const fs::path install = sonara::testing::install_generated_whisper(root);
  sonara::testing::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  const fs::path data = prog.data_home() / "Sonara";
  ASSERT_EQ(prog.run({"--list-models"}).status.returncode(), 0);  // the catalog and state files are written
  ASSERT_TRUE(fs::is_regular_file(data / "model_state.json"));

  struct Case {
    const char* name;
    fs::path file;
    std::vector<std::string> argv;
    int status;
    std::string lead;  // what stands before the sentence on its line
    bool on_err;       // the line is a warning on standard error
  };
  const Case cases[] = {
      {"the task list", task / "session.json", {"--list-tasks"}, 0, "无法加载任务 " + id + ": ", true},
      {"a deletion", task / "session.json", {"-d", id, "-f"}, 1, "致命错误: ", false},
      {"the model state", data / "model_state.json", {"--list-models"}, 1, "致命错误: ", false},
      {"the model catalog", data / "model_catalog.json", {"--list-models"}, 1, "致命错误: ", false},
      {"a model's install state", install / "install_state.json", {"-r", id, "--models-root", root.string()}, 1,
       "转写失败: ", false},
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
      const std::string kept = sonara::testing::read_file(c.file);
      fs::remove(c.file);
      kind.make(c.file);
      const fs::file_type type = fs::symlink_status(c.file).type();
      const sonara::RunResult r = prog.run(c.argv, 10.0);
      EXPECT_EQ(r.status.returncode(), c.status) << r.out << r.err;
      const std::string line =
          c.lead + "无法读取文件: " + c.file.string() + " (不是普通文件，请删除它或换成普通文件)\n";
      EXPECT_NE((c.on_err ? r.err : r.out).find(line), std::string::npos) << r.out << r.err;
      EXPECT_EQ(fs::symlink_status(c.file).type(), type);
      for (const auto& entry : fs::directory_iterator(c.file.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos) << entry.path();
      }
      fs::remove(c.file);
      sonara::testing::write_file(c.file, kept);
    }
  }
}

TEST(CliProgram, FailedCommandsEndWithStatusOne) {
  CliProgram prog;
  const fs::path root = prog.dir() / "models";
  sonara::testing::install_generated_whisper(root);
  sonara::testing::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  // A speech model that cannot be loaded.
  const fs::path broken_root = prog.dir() / "broken";
  const fs::path broken = sonara::testing::install_generated_whisper(broken_root);
  sonara::testing::install_generated_distribution(broken_root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  for (const auto& entry : fs::recursive_directory_iterator(broken)) {
    if (entry.path().extension() == ".bin") sonara::testing::write_file(entry.path(), "not a model");
  }
  // A task without audio: its re-transcription fails.
  const std::string id = "20250304_0506_abc123";
  fs::create_directories(prog.output_dir() / id);
  sonara::testing::write_file(prog.output_dir() / id / "session.json", R"({"task_id":"20250304_0506_abc123"})");

  const std::vector<std::string> live = {"--models-root", root.string(), "--transcribe-only", "-q"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = live;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string out_has;
  };
  const Case cases[] = {
      {"delete of a missing task", {"-d", "20250101_0000_nothere", "-f"}, 1, "任务不存在: 20250101_0000_nothere\n"},
      {"delete of an invalid id", {"-d", "../x", "-f"}, 1, "任务不存在: ../x\n"},
      {"retranscribe of a missing task", {"-r", "20250101_0000_nothere"}, 1, "错误: 任务不存在: 20250101_0000_nothere"},
      {"retranscribe without audio", {"-r", id, "--models-root", root.string()}, 1, "错误: "},
      {"device that does not exist", with({"--device", "99"}), 1, "错误: "},
      {"cutoff not a number", with({"--cutoff", "nan"}), 1, "错误: vad_max_duration 不是有限数: nan"},
      {"cutoff zero", with({"--cutoff", "0"}), 1, "错误: vad_max_duration 必须为正数: 0.0"},
      {"start buffer not a number", with({"--start-buffer", "nan"}), 1, "错误: start_buffer 不是有限数: nan"},
      {"start buffer infinite", with({"--start-buffer", "inf"}), 1, "错误: start_buffer 不是有限数: inf"},
      {"cutoff past the range", with({"--cutoff", "1e9"}), 1, "错误: vad_max_duration 不能超过 600.0 秒"},
      {"negative start buffer", with({"--start-buffer", "-5"}), 1, "错误: start_buffer 不能为负数: -5.0"},
      {"start buffer past the range", with({"--start-buffer", "1e308"}), 1, "错误: start_buffer 不能超过 60.0 秒"},
      {"model that fails to load", {"--models-root", broken_root.string(), "--transcribe-only", "-q"}, 1, "错误: "},
      {"llm translator without a key", {"--models-root", root.string(), "--translator-type", "llm"}, 1,
       "错误: LLM翻译器需要 --llm-key 参数\n"},
  };
  // Without a key the LLM translator's red line is all that is printed.
  EXPECT_EQ(prog.run({"--models-root", root.string(), "--translator-type", "llm"}).out,
            "错误: LLM翻译器需要 --llm-key 参数\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sonara::RunResult r = prog.run(c.argv);
    EXPECT_EQ(r.status.returncode(), c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[OK] 已就绪"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("致命错误"), std::string::npos) << r.out;
  }
  // Declined, the deletion ends normally and the task stays.
  fs::create_directories(prog.output_dir() / "20250304_0506_keep01");
  sonara::testing::write_file(prog.output_dir() / "20250304_0506_keep01" / "session.json", "{}");
  sonara::RunOptions o;
  const sonara::RunResult declined = [&] {
    std::vector<std::string> argv{prog.program().string(), "-d", "20250304_0506_keep01"};
    o.env_add = prog.env;
    o.input = "n\n";
    o.timeout_s = 60;
    o.search_path = false;
    return sonara::run_process(argv, o);
  }();
  EXPECT_EQ(declined.status.returncode(), 0) << declined.out;
  EXPECT_NE(declined.out.find("已取消"), std::string::npos) << declined.out;
  EXPECT_TRUE(fs::exists(prog.output_dir() / "20250304_0506_keep01"));
}

// A task whose live run (here the test's own task root) still records it is
// neither re-transcribed nor deleted, in the same words; once finished, its
// final state is the run's, and the refusal is gone.
TEST(CliProgram, ATaskStillRecordingIsNeitherRetranscribedNorDeleted) {
  CliProgram prog;
  sonara::TaskManager live_root(prog.output_dir());
  auto live = live_root.create_task(sonara::Json{{"audio_source", "microphone"}, {"keep_audio", true}});
  live->add_audio_chunk(std::string(32000, '\x01'));
  live->add_result("first words", "transcription", "en");
  const std::string id = live->task_id;
  const fs::path task = prog.output_dir() / id;

  const sonara::RunResult r = prog.run({"-r", id, "--models-root", (prog.dir() / "models").string()});
  EXPECT_EQ(r.status.returncode(), 1) << r.out;
  EXPECT_EQ(r.out, "重新转写任务: " + id + "\n转写失败: 任务正在录制，无法重新转写: " + id + "\n");
  const sonara::RunResult d = prog.run({"-d", id, "-f"});
  EXPECT_EQ(d.status.returncode(), 1) << d.out;
  EXPECT_EQ(d.out, "删除失败: 任务正在录制，无法删除: " + id + "\n");
  for (const char* name : {"full_transcription.json", "transcription.srt"}) EXPECT_FALSE(fs::exists(task / name)) << name;
  EXPECT_EQ(sonara::parse_json(sonara::testing::read_file(task / "session.json"))["status"], "running");

  const sonara::Json record = *live_root.finish_current_task("stopped");
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_DOUBLE_EQ(record["duration"].get<double>(), 1.0);
  // Finished, the task is re-transcribed (here it fails only for want of models).
  const sonara::RunResult after = prog.run({"-r", id, "--models-root", (prog.dir() / "models").string()});
  EXPECT_EQ(after.out.find("任务正在录制"), std::string::npos) << after.out;
}

// Legacy files moved into the managed layout by the first start are installed
// for the status command from then on, as they are for the live run.
TEST(CliProgram, ModelsMigratedAtTheFirstStartAreInstalled) {
  CliProgram prog;
  const fs::path root = prog.dir() / "models";
  fs::create_directories(root / "vad");
  fs::copy_file(sonara::testing::generated_whisper_model(), root / "ggml-small.bin");
  fs::copy_file(SONARA_SILERO_MODEL, root / "vad" / "silero_vad_v4.onnx");
  // The first start migrates, loads both models and fails only at the device.
  const sonara::RunResult first = prog.run({"--models-root", root.string(), "--transcribe-only", "-q", "--device", "99"});
  EXPECT_EQ(first.status.returncode(), 1) << first.out;
  EXPECT_NE(first.out.find("启动 Sonara..."), std::string::npos) << first.out;
  EXPECT_FALSE(fs::exists(root / "ggml-small.bin"));
  struct Case {
    const char* model;
    const char* distribution;
  };
  for (const Case& c : {Case{"whisper-small", "pywhispercpp-ggml"}, Case{"silero-vad-v4", "silero-onnx"}}) {
    SCOPED_TRACE(c.model);
    const sonara::RunResult r =
        prog.run({"--model-status", c.model, "--distribution", c.distribution, "--models-root", root.string()});
    EXPECT_EQ(r.status.returncode(), 0) << r.out;
    EXPECT_NE(r.out.find("\ninstalled: True\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nstatus: installed\n"), std::string::npos) << r.out;
  }
}

// The LLM key from the environment is used where no --llm-key is given and
// never shown; --help names the variable.
TEST(CliProgram, LlmKeyFromTheEnvironment) {
  CliProgram prog;
  const sonara::RunResult help = prog.run({"--help"});
  EXPECT_NE(help.out.find("SONARA_LLM_KEY"), std::string::npos) << help.out;
  const std::string secret = "sk-from-env-0f0f0f";
  prog.env.emplace_back("SONARA_LLM_KEY", secret);
  // Past the key check: the models are missing, and that is what it says.
  const sonara::RunResult r = prog.run({"--models-root", (prog.dir() / "models").string(), "--translator-type", "llm",
                                        "-v", "--log-level", "debug"});
  EXPECT_EQ(r.status.returncode(), 1);
  EXPECT_EQ(r.out.find("LLM翻译器需要"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("未安装语音识别模型"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

// The program and the test hub serving the silero model, which the program
// downloads into `root`; with `held`, the hub holds every transfer after its
// first 64 KiB until release() (or the end of the test).
class SileroDownload {
 public:
  static constexpr const char* kRepo = "voxmill/silero-vad-v4-silero-onnx";
  static constexpr const char* kFile = "silero_vad.onnx";

  explicit SileroDownload(bool held) {
    sonara::testing::clear_proxy_env();
    hub.add_file(kRepo, kFile, sonara::testing::read_file(SONARA_SILERO_MODEL));
    if (held) hub.hold_file(kRepo, kFile, 65536);
    prog.env.emplace_back("MODELSCOPE_DOMAIN", hub.url());
  }
  ~SileroDownload() { release(); }
  SileroDownload(const SileroDownload&) = delete;
  SileroDownload& operator=(const SileroDownload&) = delete;

  // `option` ("--download-model", "--model-status") followed by the model.
  std::vector<std::string> args(const char* option) const {
    return {option, "silero-vad-v4", "--distribution", "silero-onnx", "--models-root", root.string()};
  }
  bool wait_held(int count) { return hub.wait_held(kRepo, kFile, count, std::chrono::minutes(2)); }
  void release() { hub.release_file(kRepo, kFile); }
  int download_count() const { return hub.download_count(kRepo, kFile); }

  sonara::testing::TestHub hub;
  CliProgram prog;
  const fs::path root = prog.dir() / "models";
};

// Two downloads of one model at once: the second, started while the hub
// holds the first one's transfer, says that it waits, and both end with the
// model installed; the status then reads installed, from one download.
TEST(CliProgram, ASecondDownloadOfAModelBeingDownloadedWaitsAndEndsInstalled) {
  SileroDownload d(/*held=*/true);
  const CliProgram& prog = d.prog;
  const fs::path& root = d.root;
  const std::vector<std::string> download = d.args("--download-model");

  sonara::testing::TmuxPane first(prog.command_line(download) + "; echo EXIT=$?");
  ASSERT_TRUE(d.wait_held(1)) << first.capture();
  sonara::testing::TmuxPane second(prog.command_line(download) + "; echo EXIT=$?");
  ASSERT_TRUE(second.wait_for("另一个安装正在下载 silero-vad-v4，等待其完成…", std::chrono::minutes(2)))
      << second.capture();
  d.release();
  for (const auto* pane : {&first, &second}) {
    ASSERT_TRUE(pane->wait_for("EXIT=", std::chrono::minutes(2))) << pane->capture();
    const std::string screen = pane->capture();
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("下载完成，入口路径: " + (root / "silero-vad-v4" / "silero-onnx").string()), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("失败"), std::string::npos) << screen;
  }
  EXPECT_EQ(d.download_count(), 1);

  const sonara::RunResult status = prog.run(d.args("--model-status"));
  EXPECT_EQ(status.status.returncode(), 0) << status.out << status.err;
  for (const char* line : {"\ninstalled: True\n", "\nstatus: installed\n", "\nlast_error: None\n"}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << " in " << status.out;
  }
  std::vector<std::string> in_root;
  for (const auto& e : fs::directory_iterator(root)) in_root.push_back(e.path().filename().string());
  std::sort(in_root.begin(), in_root.end());
  EXPECT_EQ(in_root, (std::vector<std::string>{".install-staging.lock", "silero-vad-v4"}));
  std::vector<std::string> in_model;
  for (const auto& e : fs::directory_iterator(root / "silero-vad-v4")) in_model.push_back(e.path().filename().string());
  EXPECT_EQ(in_model, std::vector<std::string>{"silero-onnx"});
}

// A status query and a listing from a second process while a download runs
// (the hub holds its transfer, the install its lock) read the entry as
// downloading and leave it so, never as interrupted; the download then ends
// installed.
TEST(CliProgram, AStatusQueryWhileAnotherProcessDownloadsLeavesTheDownloadRunning) {
  SileroDownload d(/*held=*/true);
  const CliProgram& prog = d.prog;
  sonara::testing::TmuxPane download(prog.command_line(d.args("--download-model")) + "; echo EXIT=$?");
  ASSERT_TRUE(d.wait_held(1)) << download.capture();
  ASSERT_TRUE(fs::exists(d.root / "silero-vad-v4" / ".silero-onnx.install.lock"));

  const sonara::RunResult status = prog.run(d.args("--model-status"));
  EXPECT_EQ(status.status.returncode(), 0) << status.out << status.err;
  for (const char* line : {"\nstatus: downloading\n", "\ndownloading: True\n", "\nlast_error: None\n"}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << " in " << status.out;
  }
  const sonara::RunResult listing = prog.run({"--list-models", "--models-root", d.root.string()});
  EXPECT_EQ(listing.status.returncode(), 0) << listing.out << listing.err;
  const size_t row = listing.out.find("silero-onnx");
  ASSERT_NE(row, std::string::npos) << listing.out;
  const std::string line = listing.out.substr(row, listing.out.find('\n', row) - row);
  EXPECT_NE(line.find("downloading"), std::string::npos) << line;
  EXPECT_EQ(line.find("error"), std::string::npos) << line;
  const sonara::Json entry = sonara::parse_json(sonara::testing::read_file(
      prog.data_home() / "Sonara" / "model_state.json"))["entries"]["silero-vad-v4/silero-onnx"];
  EXPECT_EQ(entry["status"], "downloading") << entry.dump();
  EXPECT_TRUE(entry["last_error"].is_null()) << entry.dump();

  d.release();
  ASSERT_TRUE(download.wait_for("EXIT=", std::chrono::minutes(2))) << download.capture();
  EXPECT_NE(download.capture().find("EXIT=0"), std::string::npos) << download.capture();
  const sonara::RunResult after = prog.run(d.args("--model-status"));
  EXPECT_NE(after.out.find("\nstatus: installed\n"), std::string::npos) << after.out;
}

// A download the disk cannot hold (here the file size limit of the process,
// which the kernel enforces as it does a full disk) is said in the one
// Chinese sentence for it, and recorded as a failed install, not as a
// network error.
TEST(CliProgram, ADownloadTheDiskCannotHoldIsAFailedInstallSaidInChinese) {
  SileroDownload d(/*held=*/false);
  // The model's 1.8 MB do not fit; the catalog copy and the state file do.
  const sonara::RunResult r = d.prog.run_with_file_size_limit(d.args("--download-model"), 256 * 1024);
  EXPECT_EQ(r.status.returncode(), 1) << r.out << r.err;
  EXPECT_NE(r.out.find("致命错误: 无法写入下载的文件（文件超出文件系统允许的大小），请检查磁盘空间和文件夹权限\n"),
            std::string::npos)
      << r.out;
  for (const char* raw : {"cannot write", "File too large", "下载失败"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << raw << " in " << r.out;
  }
  EXPECT_EQ(d.download_count(), 1);

  const sonara::RunResult status = d.prog.run(d.args("--model-status"));
  EXPECT_NE(status.out.find("\nstatus: error\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(R"("code":"install_failed")"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("network_error"), std::string::npos) << status.out;
}

TEST(CliProgram, CtrlCAtTheDeletePromptEndsQuietlyAndKeepsTheTask) {
  CliProgram prog;
  const std::string id = "20250304_0506_abc123";
  const fs::path task = prog.output_dir() / id;
  fs::create_directories(task);
  sonara::testing::write_file(task / "session.json", R"({"task_id":"20250304_0506_abc123"})");

  sonara::testing::TmuxPane pane(prog.command_line({"-d", id}) + "; echo EXIT=$?");
  ASSERT_TRUE(pane.wait_for("确认删除任务 " + id + "? (y/N): ", std::chrono::seconds(30))) << pane.capture();
  pane.send_keys({"C-c"});
  ASSERT_TRUE(pane.wait_for("EXIT=", std::chrono::seconds(30))) << pane.capture();
  const std::string screen = pane.capture();
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("致命错误"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("已取消"), std::string::npos) << screen;
  EXPECT_TRUE(fs::exists(task / "session.json"));

  // The same prompt answered in the terminal deletes.
  sonara::testing::TmuxPane again(prog.command_line({"-d", id}) + "; echo EXIT=$?");
  ASSERT_TRUE(again.wait_for("(y/N): ", std::chrono::seconds(30))) << again.capture();
  again.send_keys({"y", "Enter"});
  ASSERT_TRUE(again.wait_for("EXIT=0", std::chrono::seconds(30))) << again.capture();
  EXPECT_NE(again.capture().find("已删除任务: " + id), std::string::npos);
  EXPECT_FALSE(fs::exists(task));
}

}  // namespace
