// The built command line `sonara` for program tests, and a tmux pane to run
// it in a real terminal (Ctrl+C, prompts, the live run).
//
//   CliProgram prog;                                   // a private copy and data folder
//   RunResult r = prog.run({"--list-tasks"});
//   TmuxPane pane(prog.command_line({"-d", id}) + "; echo EXIT=$?");
//   pane.wait_for("(y/N): ", 30s); pane.send_keys({"C-c"});
//
// Header-only; the test target defines SONARA_CLI_PROGRAM (the built program)
// and depends on it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/childproc.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara::testing {

// A copy of the program (with the catalog shipped beside it) in a temporary
// folder: its task root is <dir>/output and its per-user data <dir>/data.
class CliProgram {
 public:
  CliProgram() {
    namespace fs = std::filesystem;
    const fs::path built = SONARA_CLI_PROGRAM;
    fs::create_directories(dir() / "bin");
    fs::copy_file(built, program());
    fs::copy_file(built.parent_path() / "model_catalog.json", dir() / "bin" / "model_catalog.json");
    fs::create_directories(data_home());
    env = {{"XDG_DATA_HOME", data_home().string()}, {"NO_COLOR", "1"}, {"SONARA_MODELS_ROOT", ""}};
  }

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path program() const { return dir() / "bin" / "sonara"; }
  std::filesystem::path output_dir() const { return dir() / "bin" / "output"; }
  std::filesystem::path data_home() const { return dir() / "data"; }

  // Runs the program to its end. `cpu_s` stops a program that spins: the
  // kernel ends it once it has used that much processor time (prlimit sets
  // the limit in the started process itself, which then becomes the program).
  // A program that hangs asleep is killed after kWallSlack times as long on
  // the clock, so that a busy or small machine, which hands the program a
  // fraction of a core, never cuts a sound run short.
  static constexpr double kWallSlack = 8.0;
  RunResult run(const std::vector<std::string>& args, double cpu_s = 120.0) const {
    return run_limited(args, cpu_s, std::nullopt);
  }

  // run() with every file the program writes held to `max_file_bytes`
  // (RLIMIT_FSIZE): the kernel refuses a write past it (EFBIG) as it refuses
  // one to a full disk (ENOSPC), and the program goes on to report it, for
  // the limit's signal (SIGXFSZ) is ignored in the shell that becomes it.
  RunResult run_with_file_size_limit(const std::vector<std::string>& args, int64_t max_file_bytes,
                                     double cpu_s = 120.0) const {
    return run_limited(args, cpu_s, max_file_bytes);
  }

  // A shell command line running the program with this copy's environment.
  std::string command_line(const std::vector<std::string>& args) const {
    std::string cmd = "env";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + shell_quote(v);
    cmd += " " + shell_quote(program().string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return cmd;
  }

  std::vector<std::pair<std::string, std::string>> env;

 private:
  // run() under `cpu_s` of processor time and, when given, a file size limit.
  RunResult run_limited(const std::vector<std::string>& args, double cpu_s,
                        std::optional<int64_t> max_file_bytes) const {
    std::vector<std::string> argv{"prlimit", "--cpu=" + std::to_string(static_cast<long>(std::ceil(cpu_s)))};
    if (max_file_bytes) {
      argv.insert(argv.end(), {"--fsize=" + std::to_string(*max_file_bytes), "--", "sh", "-c",
                               "trap '' XFSZ; exec \"$0\" \"$@\""});
    } else {
      argv.push_back("--");
    }
    argv.push_back(program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env_add = env;
    o.timeout_s = cpu_s * kWallSlack;
    o.search_path = true;
    return run_process(argv, o);
  }

  TempDir tmp_;
};

// The processor time of the child processes this process has waited for
// since the watch began: what the programs it ran cost, however busy the
// machine was.
class ChildCpuWatch {
 public:
  ChildCpuWatch() : start_(total()) {}
  std::chrono::duration<double> elapsed() const { return std::chrono::duration<double>(total() - start_); }

 private:
  static double total() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
  }
  double start_;
};

// One tmux server with one pane running `command` (kept open after it ends).
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& command, int width = 160, int height = 60) {
    static std::atomic<int> counter{0};
    socket_ = "sonara-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    run_command("tmux -L " + socket_ + " -f /dev/null new-session -d -s main -x " + std::to_string(width) + " -y " +
                std::to_string(height) + " " + shell_quote(command + "; sleep 600"));
    run_command("tmux -L " + socket_ + " set-option -t main history-limit 20000");
  }
  ~TmuxPane() {
    try {
      run_command("tmux -L " + socket_ + " kill-server 2>/dev/null || true");
    } catch (...) {
    }
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Everything the pane showed, history included, wrapped lines joined.
  std::string capture() const {
    try {
      return run_command("tmux -L " + socket_ + " capture-pane -p -J -S -20000 -t main");
    } catch (...) {
      return "";
    }
  }
  bool wait_for(const std::string& text, std::chrono::duration<double> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return capture().find(text) != std::string::npos;
  }
  // Closes the terminal, as closing its window does: the programs in it are
  // hung up (SIGHUP).
  void close() const { run_command("tmux -L " + socket_ + " kill-server 2>/dev/null || true"); }
  // Keys in tmux's names ("C-c", "Enter", "y").
  void send_keys(const std::vector<std::string>& keys) const {
    std::string cmd = "tmux -L " + socket_ + " send-keys -t main";
    for (const auto& k : keys) cmd += " " + shell_quote(k);
    run_command(cmd);
  }

 private:
  std::string socket_;
};

}  // namespace sonara::testing
