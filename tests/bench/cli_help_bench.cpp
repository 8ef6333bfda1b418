// `sonara --help` from start to exit: the engine is built before the options
// are read, so this is the cost every invocation pays before any command.
// Nothing here may touch a model, a device or the network.
//
//   build/tests/bench/cli_help_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/cliprogram.h"

namespace {

extern "C" char** environ;

// Spawns the program with its output on a pipe, reads it to the end and
// reaps it: the time a shell would see.
bool run_help(const std::string& program) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string arg0 = program, arg1 = "--help";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("--log-level") != std::string::npos;
}

void BM_HelpStartToExit(benchmark::State& state) {
  sonara::testing::CliProgram prog;
  for (const auto& [k, v] : prog.env) ::setenv(k.c_str(), v.c_str(), 1);
  for (auto _ : state) {
    if (!run_help(prog.program().string())) {
      state.SkipWithError("sonara --help failed");
      break;
    }
  }
}
BENCHMARK(BM_HelpStartToExit)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
