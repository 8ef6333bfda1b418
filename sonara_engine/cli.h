// The command line `sonara`: one set of options per invocation and exactly one
// command: the live run (the default), the device listings, the saved-task
// commands, and the model catalog, status and download commands.
//
//   int main(int argc, char** argv) { return sonara::cli::run_program(argc, argv); }
//
// Everything the command line prints goes through one Console, which turns
// colour markup ("[bold red]…[/bold red]") into terminal colours (plain text
// when the output is not a terminal) and writes every print as one whole
// write, so the subtitle callback's lines and the run's own lines interleave
// only line by line. Texts that come from outside (recognised text, device
// names, task ids, error messages) are escaped with escape_markup before they
// are put into markup.
//
// Exit statuses: 0 after a command (also one that printed its own failure in
// red) and after Ctrl+C, 1 after an error that reached the program entry
// ("致命错误: " and its message, plain, on standard output), 2 for a command
// line the parser refuses.
//
// Threads: the commands run on the thread that calls Cli::main; the live run's
// subtitle callback runs on an engine thread and the download progress printer
// on the model store's download threads, both printing through the console.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/childproc.h"
#include "common/clock.h"
#include "common/jsonio.h"
#include "sonara_engine/core.h"
#include "voxmill/core/progress.h"

namespace sonara::weightkit {
class ModelManagement;
}

namespace sonara::cli {

// ---- console ------------------------------------------------------------------

// `text` with every "[" escaped, so the console shows it as it is.
std::string escape_markup(std::string_view text);

// Markup to terminal text: styles bold, dim, italic, underline, red, green,
// yellow, blue, magenta, cyan and white, combined by spaces ("[bold green]");
// "[/…]" closes the last open tag ("[/]" too); "\[" is a literal "[". A tag
// that is not made of known style words is text ("[zh]", "[OK]"). Without
// colour only the visible text remains.
std::string render_markup(std::string_view markup, bool color);

struct TableColumn {
  std::string header;
  std::string style;           // markup style words of the cells ("cyan"), "" for none
  bool right_aligned = false;
};

// Cells are plain text (no markup).
struct Table {
  std::string title;
  std::vector<TableColumn> columns;
  std::vector<std::vector<std::string>> rows;
  void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }
};

// A boxed table: the title centred above, bold headers, cells padded by their
// display width in terminal columns (East Asian wide characters take two).
// With `max_width`, the widest columns are narrowed and their cells wrapped
// until a line fits.
std::string render_table(const Table& table, bool color, std::optional<int> max_width = std::nullopt);

// The one console of the command line. Thread-safe: each call writes whole.
class Console {
 public:
  // `color` none: colour when `fd` is a terminal, NO_COLOR is unset and TERM
  // is not "dumb".
  explicit Console(int fd = 1, std::optional<bool> color = std::nullopt);

  // Prints markup followed by a line break.
  void print(std::string_view markup = "");
  void print_table(const Table& table);
  // Prints the prompt (markup, no line break) and reads one line from `in`,
  // without its line break; none at the end of the input.
  std::optional<std::string> input(std::string_view prompt, std::istream& in);
  // Bytes as they are (the terminal bell).
  void write_raw(std::string_view bytes);

  bool color() const { return color_; }
  // Terminal columns when the output is a terminal (or COLUMNS says so).
  std::optional<int> width() const;

 private:
  void write_locked(std::string_view bytes);

  int fd_;
  bool color_;
  std::mutex mu_;  // serialises writes
};

// ---- options ------------------------------------------------------------------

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
// The first selector that is set (a flag given, a text given and non-empty),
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

// While it lives, interrupts are recorded instead of ending the process.
class LiveBlock {
 public:
  LiveBlock();
  ~LiveBlock();
  LiveBlock(const LiveBlock&) = delete;
  LiveBlock& operator=(const LiveBlock&) = delete;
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

// ---- ready chime --------------------------------------------------------------

struct ChimeSeams {
  std::string platform;                          // "windows", "macos", "linux"; empty: get_platform()
  ProcessRunner* runner = nullptr;               // macOS player; none: system_process_runner()
  std::function<void()> message_beep;            // Windows; none: the system's
  std::function<void()> play_tone;               // elsewhere; none: a short tone through PortAudio
  std::function<void()> bell;                    // when no tone can be played
};

// Windows: the message beep. macOS: "afplay /System/Library/Sounds/Glass.aiff &"
// through the shell (returns at once). Elsewhere: a short generated tone on
// the default audio output, the terminal bell when that fails. Never throws.
void play_ready_sound(const ChimeSeams& seams);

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
  // The live run's wait step (0.1 s).
  std::chrono::milliseconds wait_step{100};
};

class Cli {
 public:
  explicit Cli(Console& console, CliSeams seams = {});
  ~Cli();

  // Builds the engine, parses `argv` (without the program name), sets up
  // logging and runs one command. Returns the exit status (0, or what the
  // parser decided); errors of the engine's construction and of the command
  // propagate.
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
  bool explain_missing_models(const std::string& model_id, const std::string& distribution,
                              const std::string& engine_key, const std::string& models_root);

  Console& console_;
  CliSeams seams_;
  std::unique_ptr<SonaraEngine> engine_;
};

// The engine of a program run: the engine's output root, the real seams and
// the default tuning.
std::unique_ptr<SonaraEngine> make_default_engine();

// The program entry: sets the base directory from the executable, installs
// the interrupt handler, runs Cli::main with the process's console, prints the
// fatal line for an error, and returns the exit status.
int run_program(int argc, char** argv);

}  // namespace sonara::cli
