// The built `sonara` program: exit statuses, where its output goes, the fatal
// line, and Ctrl+C at the delete prompt in a real terminal (tmux).
//
// Each test runs a copy of the program in a temporary folder, so its task
// root (beside the executable) and its per-user data (XDG_DATA_HOME) are the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/childproc.h"
#include "support/cliprogram.h"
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
      {"retranscribe before delete, id checked", {"-d", "..", "-r", ".."}, 0, "重新转写任务: ..\n错误: 任务不存在: ..\n", ""},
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
  }
  // The live run without models says how to install them and ends fatally.
  const sonara::RunResult r = prog.run({"--models-root", (prog.dir() / "models").string()});
  EXPECT_NE(r.out.find("sonara --download-model whisper-small --distribution pywhispercpp-ggml"), std::string::npos);
  EXPECT_NE(r.out.find("\n致命错误: 模型未安装: whisper-small / pywhispercpp-ggml"), std::string::npos) << r.out;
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
