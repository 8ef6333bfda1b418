/*
 * Runs a private PulseAudio server in a temporary folder, with a null sink whose monitor is the
 * default source, so a test can record what it plays without sound hardware. start() writes the
 * server's script, spawns it, points this process's PULSE_SERVER at it and polls until pactl gets
 * through. shutdown() ends players before the server and removes the folder last. PULSE_SERVER is
 * shared by the whole process, so boxes that overlap must end in reverse order of their start.
 */
#include "support/pulsebox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/speech.h"

extern char** environ;

namespace sonara::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSinkName = "sonara_test_sink";

// The environment of this process with `overrides` (NAME=value) replacing or
// adding entries and `drop` names removed.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides,
                                           const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = name_of(entry);
    bool skip = false;
    for (const auto& d : drop) skip = skip || d == name;
    // An inherited entry with an overridden name is left out, so the name appears once; with two
    // entries, a lookup would usually find the old one first.
    for (const auto& o : overrides) skip = skip || name_of(o) == name;
    if (!skip) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// The pointers lead into `items`, which must outlive the result and stay unchanged. The closing
// null is how the spawn call finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns `argv` (looked up in PATH) with stdout/stderr to `log_path`
// ("/dev/null" to discard). Returns the pid, or -1 with errno-style text in *err.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log_path,
            std::string* err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Actions run in the order they were added: stdout must be open on the log before stderr is made
  // a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(env);
  pid_t pid = -1;
  // The error number is the return value, not errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (err) *err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// A file that cannot be opened gives an empty string, which suits its use in error messages.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for `pid` up to `timeout`; true when it was reaped. *status gets its status.
bool wait_for(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as gone; *status is then
    // not written.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_and_reap(pid_t pid, std::chrono::milliseconds grace) {
  // To kill(), 0 means our whole process group and -1 every process we may signal, so a pid that
  // was never set or is already cleared must stop here.
  if (pid <= 0) return;
  int status = 0;
  ::kill(pid, SIGTERM);
  if (!wait_for(pid, grace, &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

bool audio_skip_requested() {
  const char* skip = std::getenv(SKIP_AUDIO_TESTS_VARIABLE);
  // A variable that is set but empty does not ask for a skip.
  return skip && *skip;
}

std::unique_ptr<PulseBox> PulseBox::start(std::string* why_not) {
  std::string scratch;
  std::string& why = why_not ? *why_not : scratch;
  std::unique_ptr<PulseBox> box(new PulseBox());

  // Unix socket paths are limited to ~107 bytes: keep the folder short.
  fs::path base = fs::temp_directory_path();
  // The folder and socket names add 27 characters ("/sonara-pulse-XXXXXX/native"), so a base of 60
  // gives 87, well under the limit.
  if (base.string().size() > 60) base = "/tmp";
  std::string templ = (base / "sonara-pulse-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
  if (!::mkdtemp(templ.data())) {
    why = "cannot make a temp folder under " + base.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // Recorded at once, so that the destructor removes the folder on the failure returns below.
  box->dir_ = templ;
  fs::path dir = box->dir_;
  std::error_code ec;
  for (const char* sub : {"runtime", "home", "state"}) {
    fs::create_directories(dir / sub, ec);
    ::chmod((dir / sub).c_str(), 0700);
  }
  box->socket_path_ = (dir / "native").string();

  std::ofstream script(dir / "server.pa");
  // Between .fail and .nofail a command that fails ends the server, so a missing sink shows up as
  // an early exit in the loop below. The last module may fail without that effect.
  script << ".fail\n"
         << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << box->socket_path_ << "\n"
         << "load-module module-null-sink sink_name=" << kSinkName
         << " rate=48000 channels=2 sink_properties=device.description=Sonara_test_sink\n"
         << "set-default-sink " << kSinkName << "\n"
         << "set-default-source " << kSinkName << ".monitor\n"
         << ".nofail\n"
         << "load-module module-always-sink\n";
  // Closing flushes the text, so a write error shows in the stream's state only after it.
  script.close();
  if (!script) {
    why = "cannot write the server script in " + box->dir_;
    return nullptr;
  }

  // As root the server insists on its own runtime folder; give it fresh ones
  // so it never meets another server's socket, cookie or state.
  auto env = child_environment(
      {"PULSE_RUNTIME_PATH=" + (dir / "runtime").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
       "HOME=" + (dir / "home").string(), "PULSE_STATE_PATH=" + (dir / "state").string(),
       "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string()},
      {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"});
  std::string log_path = (dir / "server.log").string();
  // Not daemonizing keeps the server our direct child, whose pid can be waited for and signalled.
  // The idle time of -1 keeps it running while no client is connected, and -n leaves out the
  // default script, so server.pa alone sets it up.
  box->server_pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                            "--use-pid-file=no", "--system=no", "--realtime=no", "--high-priority=no",
                            "--log-target=stderr", "-F", (dir / "server.pa").string()},
                           env, log_path, &why);
  if (box->server_pid_ < 0) return nullptr;

  // Saved before the overwrite below. The flag keeps a variable that was unset apart from one that
  // was empty.
  if (const char* old = std::getenv("PULSE_SERVER")) {
    box->had_pulse_server_ = true;
    box->saved_pulse_server_ = old;
  }
  ::setenv("PULSE_SERVER", box->server().c_str(), 1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    int status = 0;
    if (::waitpid(box->server_pid_, &status, WNOHANG) == box->server_pid_) {
      // This waitpid has reaped the server, so its pid may be reused; clearing it keeps shutdown()
      // from signalling a stranger.
      box->server_pid_ = -1;
      why = "pulseaudio exited early: " + read_text(log_path);
      return nullptr;  // the destructor restores PULSE_SERVER and removes the folder
    }
    // The socket file can exist before the server answers, so a pactl call that does not throw is
    // what counts as ready.
    if (fs::exists(box->socket_path_, ec)) {
      try {
        box->pactl("info");
        return box;
      } catch (const std::exception&) {
        // not answering yet
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "pulseaudio did not answer within 15 s: " + read_text(log_path);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseBox::~PulseBox() { shutdown(); }

void PulseBox::shutdown() {
  // Players are clients of the server, so they go first, each with half a second to end before
  // SIGKILL.
  for (pid_t p : players_) kill_and_reap(p, std::chrono::milliseconds(500));
  players_.clear();
  kill_and_reap(server_pid_, std::chrono::seconds(5));
  server_pid_ = -1;
  if (had_pulse_server_) {
    ::setenv("PULSE_SERVER", saved_pulse_server_.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form does not throw on a file it cannot remove, which matters because the
    // destructor runs this.
    fs::remove_all(dir_, ec);
  }
}

std::string PulseBox::server() const { return "unix:" + socket_path_; }
std::string PulseBox::sink_name() const { return kSinkName; }
std::string PulseBox::monitor_name() const { return std::string(kSinkName) + ".monitor"; }

std::string PulseBox::pactl(const std::string& args) const {
  // `args` goes in unquoted so that it can hold several words; the caller quotes what needs it.
  return run_command("pactl --server=" + shell_quote(server()) + " " + args);
}

void PulseBox::play_file(const std::string& wav_path) {
  run_command("paplay --server=" + shell_quote(server()) + " --device=" + shell_quote(sink_name()) + " " +
              shell_quote(wav_path));
}

void PulseBox::play_file_async(const std::string& wav_path) {
  std::string err;
  // The arguments go to paplay as they are, with no shell between, so they are not quoted as in
  // play_file(). Output is discarded: a failure shows only in the exit status that wait_playback()
  // reads.
  pid_t pid = spawn({"paplay", "--server=" + server(), "--device=" + sink_name(), wav_path},
                    child_environment({}, {}), "/dev/null", &err);
  if (pid < 0) throw std::runtime_error(err);
  players_.push_back(pid);
}

void PulseBox::wait_playback() {
  std::vector<pid_t> players;
  // Emptying players_ first means that shutdown() never signals pids reaped here, even when this
  // throws.
  players.swap(players_);
  std::string failed;
  for (pid_t p : players) {
    int status = 0;
    if (::waitpid(p, &status, 0) == p && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      // Noted rather than thrown, so the remaining players are still waited for; the last failure
      // is the one reported. The number is the raw wait status: exit code 1 reads as 256.
      failed = "paplay failed with status " + std::to_string(status);
    }
  }
  if (!failed.empty()) throw std::runtime_error(failed);
}

}  // namespace sonara::testing
