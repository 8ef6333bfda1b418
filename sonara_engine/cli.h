// The command line `sonara`: one set of options per invocation and exactly one
// command: the live run (the default), the device listings, the saved-task
// commands, and the model catalog, status and download commands.
//
//   int main(int argc, char** argv) { return sonara::cli::run_program(argc, argv); }
//
// Everything the command line prints goes through one Console (console.h),
// so the subtitle callback's lines and the run's own lines interleave only
// line by line; the live run's ready chime is chime.h's.
//
// Exit statuses: 0 after a command that did what it was asked, after a
// declined deletion and after Ctrl+C; 1 after a command that printed its own
// failure in red (a task that does not exist, a failed re-transcription or
// deletion, a live run that could not start or ended by itself, an LLM
// translator without a key) and after an error that reached the program entry
// ("致命错误: " and its message, plain, on standard output); 2 for a command
// line the parser refuses.
//
// Threads: the commands run on the thread that calls Cli::main; the live run's
// subtitle callback runs on an engine thread and the download progress printer
// on the model store's download threads, both printing through the console.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/jsonio.h"
#include "sonara_engine/console.h"
#include "sonara_engine/core.h"
#include "voxmill/core/progress.h"

namespace sonara::weightkit {
class ModelManagement;
}

namespace sonara::cli {

// ---- options ------------------------------------------------------------------

// The LLM API key when --llm-key is not given: an option's value is visible
// to every local user in the process list, the environment is not. The key
// is never printed.
inline constexpr const char* LLM_KEY_ENV = "SONARA_LLM_KEY";

// The parsed options; absent texts are none.
struct CliArgs {
  bool list_devices = false;
  bool list_loopback = false;
  bool list_tasks = false;
  std::optional<std::string> retranscribe;
  std::optional<std::string> delete_task;  // --delete
  bool force = false;
  bool refresh_model_catalog = false;
  bool show_model_catalog = false;
  bool list_models = false;
  std::optional<std::string> download_model;
  std::optional<std::string> model_status;
  std::optional<std::string> catalog_source;
  std::optional<std::string> model_kind;
  bool force_download = false;
  std::optional<int> device;
  double cutoff = 10.0;        // seconds
  double start_buffer = 0.0;   // seconds
  std::string audio_source = "microphone";
  std::string vad_backend = "silero";
  std::optional<std::string> model_id;
  std::optional<std::string> engine;
  std::optional<std::string> distribution;
  std::optional<std::string> provider;
  std::optional<std::string> models_root;
  std::string source = "zh";
  std::string target = "en";
  std::string translator_type = "microsoft";
  std::string llm_provider = "openai";
  std::optional<std::string> llm_key;
  std::optional<std::string> llm_base;
  std::string llm_model = "gpt-4o-mini";
  bool openai_append = true;
  bool transcribe_only = false;
  bool translate = false;
  bool keep_audio = false;
  bool quiet = false;
  bool verbose = false;
  std::string log_level = "info";
};

// What parsing gave: the options, or the end of the run the parser decided
// (help: status 0 and the help text for standard output; a malformed command
// line: status 2 and the usage line and error for standard error).
struct ParseResult {
  std::optional<CliArgs> args;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The parser with the description and the 39 options; reusable.
class ArgParser {
 public:
  ArgParser();
  ~ArgParser();
  ArgParser(ArgParser&&) noexcept;
  ArgParser& operator=(ArgParser&&) noexcept;
  // `argv` without the program name.
  ParseResult parse(const std::vector<std::string>& argv) const;
  std::string help() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

ArgParser build_parser();

// The command a parsed option set runs.
enum class Command {
  kListDevices,
  kListLoopback,
  kListTasks,
  kRefreshModelCatalog,
  kShowModelCatalog,
  kListModels,
  kDownloadModel,
  kModelStatus,
  kRetranscribe,
  kDeleteTask,
  kRealtime,
};
// The first selector that is set (a flag given, a text given, even empty),
// in the fixed order above; the live run when none is.
Command select_command(const CliArgs& args);

// ---- texts --------------------------------------------------------------------

// Byte counts as "512 B", "1.5 KB", "2 MB", "1.0 GB".
std::string _format_size(int64_t size_bytes);
// The elapsed-time prefix of a subtitle line: "(总MM:SS)" or "(总HH:MM:SS)".
std::string elapsed_prefix(double elapsed_seconds);
// A value as plain text: strings as they are, True/False, None, numbers as
// Python shows them, lists and records as one line of JSON.
std::string plain_text(const Json& value);
// One console line (markup) of the download progress printer.
std::string progress_line(const std::string& model_id, const std::string& status,
                          const voxmill::ProgressPayload& payload);
// `text` as one word for a POSIX shell: as it is when it holds only
// characters no shell reads specially, else in single quotes.
std::string shell_quote(std::string_view text);
// "[3] USB Microphone (通道: 1, 采样率: 44100.0)" (markup-escaped); KeyError
// when a field is missing.
std::string device_line(const Json& device);

// ---- interrupts ---------------------------------------------------------------

// Ctrl+C of the process. The program entry installs the handler: outside a
// live block an interrupt ends the process at once with status 0 (nothing
// further is printed); inside one it is only recorded.
void install_interrupt_handler();
bool interrupt_requested();
// Records an interrupt as Ctrl+C does inside a live block.
void request_interrupt();

// While it lives, interrupts are recorded instead of ending the process, and
// so are the other requests to end it that a live run honours the same way:
// SIGTERM (`timeout`, a service manager), SIGHUP (a closed terminal) and
// SIGPIPE (the reader of the output went away; the write then fails quietly).
// A signal that arrives again, also while the run is being finished, changes
// nothing. The dispositions these signals had are restored afterwards.
class LiveBlock {
 public:
  static constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGHUP, SIGPIPE};

  LiveBlock();
  ~LiveBlock();
  LiveBlock(const LiveBlock&) = delete;
  LiveBlock& operator=(const LiveBlock&) = delete;

 private:
  std::array<struct ::sigaction, kStopSignals.size()> saved_{};
};

// While it lives, SIGINT is ignored by the whole process; the disposition it
// had is restored afterwards.
class SigintIgnored {
 public:
  SigintIgnored();
  ~SigintIgnored();
  SigintIgnored(const SigintIgnored&) = delete;
  SigintIgnored& operator=(const SigintIgnored&) = delete;

 private:
  struct ::sigaction saved_ {};
};

// ---- the command line ---------------------------------------------------------

struct CliSeams {
  // The engine; none: SonaraEngine() (the engine's output root).
  std::function<std::unique_ptr<SonaraEngine>()> make_engine;
  // Model management; none: the program's (weightkit::default_model_management()).
  weightkit::ModelManagement* models = nullptr;
  std::function<bool()> loopback_supported;          // none: is_loopback_supported()
  std::function<std::string()> loopback_requirements;  // none: get_loopback_requirements()
  std::function<void()> ready_sound;                 // none: play_ready_sound({})
  std::istream* input = nullptr;                     // the delete prompt's answers; none: std::cin
  const Clock* clock = nullptr;                      // subtitle times; none: system_clock()
  // Logging set-up; none: setup_logging of the engine.
  std::function<void(bool verbose, const std::optional<std::string>& level)> setup_logging;
  // The environment's value of a variable, none when unset; none: the process's.
  std::function<std::optional<std::string>(const char* name)> env;
  // The live run's wait step (0.1 s).
  std::chrono::milliseconds wait_step{100};
};

class Cli {
 public:
  explicit Cli(Console& console, CliSeams seams = {});
  ~Cli();

  // Builds the engine, parses `argv` (without the program name), sets up
  // logging and runs one command. Returns the exit status (0, 1 when the
  // command reported its own failure, or what the parser decided); errors of
  // the engine's construction and of the command propagate.
  int main(const std::vector<std::string>& argv);

  // The engine slot; the engine is built on first use (main builds it first).
  SonaraEngine& engine();

  void cmd_list_devices();
  void cmd_list_loopback();
  void cmd_list_tasks();
  void cmd_refresh_model_catalog(const CliArgs& args);
  void cmd_show_model_catalog();
  void cmd_list_models(const CliArgs& args);
  void cmd_download_model(const CliArgs& args);
  void cmd_model_status(const CliArgs& args);
  void cmd_retranscribe(const CliArgs& args);
  void cmd_delete_task(const CliArgs& args);
  void cmd_realtime(const CliArgs& args);
  // The subtitle callback of the live run (engine thread).
  void on_subtitle(const SubtitleResult& result);

 private:
  weightkit::ModelManagement& models();
  void run_command(const CliArgs& args);
  // Prints a command's own failure (markup); the run then ends with status 1.
  void fail(const std::string& markup);
  // Prints what is missing of the speech and voice-activity models and how to
  // install it; returns "model / distribution" of each missing one.
  std::vector<std::string> explain_missing_models(const std::string& model_id, const std::string& distribution,
                                                  const std::string& engine_key, const std::string& models_root);

  Console& console_;
  CliSeams seams_;
  std::unique_ptr<SonaraEngine> engine_;
  bool failed_ = false;
};

// The engine of a program run: the engine's output root, the real seams and
// the default tuning.
std::unique_ptr<SonaraEngine> make_default_engine();

// The program entry: sets the base directory from the executable, installs
// the interrupt handler, runs Cli::main with the process's console, prints the
// fatal line for an error, and returns the exit status.
int run_program(int argc, char** argv);

}  // namespace sonara::cli
