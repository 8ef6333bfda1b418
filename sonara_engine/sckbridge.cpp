#include "sonara_engine/sckbridge.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/audioconvert.h"
#include "common/childproc.h"
#include "common/hostpaths.h"
#include "common/errors.h"
#include "common/purepath.h"
#include "common/textform.h"
#include "common/userdirs.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

namespace {

Logger& logger_ref() {
  static Logger& log = get_logger();
  return log;
}

constexpr const char* kHelperName = "soundsiphon";
constexpr const char* kEnvVar = "SONARA_SOUNDSIPHON_PATH";
// The start log line names the packaged application as the program's source.
constexpr const char* kPackagedLabel = "packaged:Sonara.app";

const char* const kNotFoundMessage =
    "找不到 soundsiphon 辅助进程。\n"
    "请在 sonara_gui 包的根目录下运行以下命令构建（需要 Xcode 命令行工具）：\n"
    "  clang++ -std=c++20 -fobjc-arc -O2 ../../macos_helpers/soundsiphon.cpp ../../macos_helpers/sckcapture.mm"
    " -framework ScreenCaptureKit -framework CoreMedia -framework AVFoundation -framework Foundation"
    " -o bin/soundsiphon\n"
    "然后设置环境变量：\n"
    "  export SONARA_SOUNDSIPHON_PATH=/path/to/soundsiphon";

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The file of the binary that holds this code: the engine's shared library when
// it is one, else the executable.
std::string engine_binary_path() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<const void*>(&_find_helper), &info) != 0 && info.dli_fname &&
      info.dli_fname[0] == '/') {
    std::error_code ec;
    auto found = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : found.string();
  }
  return executable_path();  // the main program may be reported by a relative name
}

// The program's own status lines: failures go up as warnings so that the user
// sees them without verbose output; the rest is detail.
void log_child_line(const std::string& line) {
  if (line.find("失败") != std::string::npos || line.find("出错") != std::string::npos ||
      line.find("错误") != std::string::npos) {
    logger_ref().warning("%s", line);
  } else {
    logger_ref().info("%s", line);
  }
}

}  // namespace

std::string _packaged_resources_dir(Platform platform) {
  return _packaged_resources_dir(platform, executable_path());
}

std::string _packaged_resources_dir(Platform platform, const std::string& executable) {
  std::string exe_dir = pp_parent(executable);
  if (platform == Platform::kMacos) return pp_join(pp_parent(exe_dir), "Resources");  // <bundle>/Contents/MacOS/<exe>
  return exe_dir;
}

HelperSearchPlaces _helper_search_places(Platform platform) {
  HelperSearchPlaces p;
  p.env_path = env_value(kEnvVar);
  if (is_packaged()) p.packaged_resources = _packaged_resources_dir(platform);
  std::string binary = engine_binary_path();
  if (!binary.empty()) {
    std::string dir = pp_parent(binary);
    p.engine_candidates.push_back(pp_join(pp_parent(dir), std::string("bin/") + kHelperName));
    p.engine_candidates.push_back(pp_join(dir, kHelperName));
  }
#ifdef SONARA_DEV_HELPER_DIR
  // A development build also finds the copy built in its own tree.
  if (!is_packaged()) p.engine_candidates.push_back(pp_join(SONARA_DEV_HELPER_DIR, kHelperName));
#endif
  p.path_env = env_value("PATH");
  if (!p.path_env) p.path_env = "/bin:/usr/bin";  // what `which` searches without PATH
  return p;
}

std::optional<std::string> _find_helper_in(const HelperSearchPlaces& places) {
  if (places.env_path && !places.env_path->empty() && path_exists(*places.env_path)) return *places.env_path;
  if (places.packaged_resources) {
    std::string candidate = pp_join(*places.packaged_resources, std::string("bin/") + kHelperName);
    if (path_exists(candidate)) return candidate;
  }
  for (const auto& candidate : places.engine_candidates) {
    if (path_exists(candidate)) return candidate;
  }
  // As `which`: the first executable file; an empty PATH finds nothing.
  if (places.path_env) return find_in_search_path(*places.path_env, kHelperName);
  return std::nullopt;
}

std::optional<std::string> _find_helper() {
  try {
    return _find_helper_in(_helper_search_places());
  } catch (...) {
    return std::nullopt;  // a search problem is "not found", never an error of its own
  }
}

// What the reader thread uses; shared so that a detached reader never touches
// freed memory.
struct ScreenCaptureAudioSource::ReaderRun {
  std::shared_ptr<ChildProcess> proc;
  std::shared_ptr<BlockingQueue<std::string>> queue;
  std::atomic<bool> status_logged{false};

  // Logs how the program ended, once per run, after the last lines it wrote to
  // standard error, so a start failure reads before its exit status.
  void log_exit(const ExitStatus& st, bool expected) {
    if (status_logged.exchange(true)) return;
    if (proc) proc->wait_stderr_drained(std::chrono::milliseconds(500));
    if (expected || st.success()) {
      logger_ref().info("soundsiphon 已退出 (退出状态: %s)", st.describe());
    } else {
      logger_ref().warning("soundsiphon 已退出 (退出状态: %s)", st.describe());
    }
  }
};

ScreenCaptureAudioSource::ScreenCaptureAudioSource() : ScreenCaptureAudioSource(ScreenCaptureOptions{}) {}

ScreenCaptureAudioSource::ScreenCaptureAudioSource(ScreenCaptureOptions options)
    : options_(std::move(options)),
      _audio_queue(std::make_shared<BlockingQueue<std::string>>()),
      _thread(OwnedThreadOptions{"ScreenCaptureAudioSource 读取", &logger_ref(),
                                 std::chrono::duration<double>(options_.join_wait_s),
                                 sformat("ScreenCaptureAudioSource 读取线程未能在 %s 秒内退出",
                                         py_float_repr(options_.join_wait_s))}) {
  if (!options_.find_helper) options_.find_helper = [] { return _find_helper(); };
  if (!options_.spawn) options_.spawn = [](SpawnOptions o) { return ChildProcess::spawn(std::move(o)); };
}

ScreenCaptureAudioSource::~ScreenCaptureAudioSource() {
  try {
    stop();
  } catch (...) {
  }
}

std::optional<std::string> ScreenCaptureAudioSource::helper_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return _helper_path;
}

std::optional<pid_t> ScreenCaptureAudioSource::child_pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!_proc) return std::nullopt;
  return _proc->pid();
}

void ScreenCaptureAudioSource::start(std::optional<int> /*device_index*/) {
  if (is_running_.load()) {
    logger_ref().warning("ScreenCaptureAudioSource 已在运行中");
    return;
  }
  std::optional<std::string> path = options_.find_helper();
  if (!path) throw FileNotFoundError(kNotFoundMessage);
  {
    std::lock_guard<std::mutex> lock(mu_);
    _helper_path = *path;
  }
  auto env = env_value(kEnvVar);
  std::string label = (env && !env->empty()) ? std::string("env:") + kEnvVar
                      : is_packaged()        ? std::string(kPackagedLabel)
                                             : std::string("PATH");
  logger_ref().info("[音频内录] ✅ ScreenCaptureKit 模式 (soundsiphon @ %s, 来源: %s)", *path, label);

  SpawnOptions spawn;
  spawn.argv = {*path};
  spawn.stderr_lines = log_child_line;
  std::shared_ptr<ChildProcess> proc = options_.spawn(std::move(spawn));

  auto run = std::make_shared<ReaderRun>();
  run->proc = proc;
  run->queue = _audio_queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    _proc = proc;
    run_ = run;
  }
  is_running_.store(true);
  try {
    _thread.start([run](ThreadControl& ctl) { _reader_loop(*run, ctl); });
  } catch (...) {
    stop();  // no thread: end the child rather than leave it unread
    throw;
  }
}

void ScreenCaptureAudioSource::_reader_loop(ReaderRun& run, ThreadControl& ctl) {
  auto running = [&] { return !ctl.stop_requested(); };
  try {
    logger_ref().info("ScreenCaptureAudioSource 读取线程已启动 (float32 → int16 转换)");
    while (running() && run.proc) {
      std::string block = run.proc->read_stdout(CHUNK_SIZE);
      if (block.empty()) {
        logger_ref().info("ScreenCaptureAudioSource: 子进程已退出");
        // An end of its own (a start failure, a capture error) is reported with
        // the program's status; an end asked for by stop() is reported there.
        if (running()) {
          if (auto st = run.proc->wait_for(std::chrono::seconds(1))) {
            if (running()) run.log_exit(*st, false);
          }
        }
        break;
      }
      if (block.size() < 4) continue;  // 1 to 3 stray bytes at the very end
      run.queue->put(convert_float32_block(block));
    }
    logger_ref().info("ScreenCaptureAudioSource 读取线程已结束");
  } catch (...) {
    try {
      logger_ref().error("ScreenCaptureAudioSource 读取线程出错: %s", error_text(std::current_exception()));
    } catch (...) {
    }
  }
}

void ScreenCaptureAudioSource::stop() {
  if (!is_running_.load()) return;
  is_running_.store(false);
  std::shared_ptr<ChildProcess> proc;
  std::shared_ptr<ReaderRun> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    proc = std::move(_proc);
    run = std::move(run_);
  }
  _thread.request_stop();  // an end of the program from here on is the one asked for

  if (proc) {
    // The lifeline: the program ends by itself once its standard input closes,
    // even when the termination signal does not reach it.
    proc->close_stdin();
    std::optional<ExitStatus> st;
    std::string trouble;
    try {
      proc->terminate();
      st = proc->wait_for(std::chrono::duration<double>(options_.terminate_wait_s));
      if (!st) {
        trouble = sformat("Command '['%s']' timed out after %s seconds", proc->argv().front(),
                          py_float_repr(options_.terminate_wait_s));
      } else if (run) {
        run->log_exit(*st, true);
      }
    } catch (...) {
      trouble = error_text(std::current_exception());
      st.reset();
    }
    if (!st) {
      logger_ref().warning("停止 soundsiphon 时出错: %s", trouble);
      // Never leave it behind: kill and reap, so there is no zombie and no orphan.
      ExitStatus killed = proc->kill_and_reap();
      if (run) run->log_exit(killed, true);
    }
  }

  // A reader that does not end in time keeps `run` (child and queue) until it does.
  _thread.join_for(std::chrono::duration<double>(options_.join_wait_s));
  logger_ref().info("ScreenCaptureAudioSource 已停止");
}

std::optional<std::string> ScreenCaptureAudioSource::read_chunk(bool block, std::optional<double> timeout) {
  if (timeout) return _audio_queue->get(block, std::chrono::duration<double>(*timeout));
  return _audio_queue->get(block);
}

}  // namespace sonara
