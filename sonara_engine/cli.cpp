/*
 * Turns an argument vector into one command and an exit code. run_program sets up the console and
 * a Cli, whose main parses the arguments, finishes interrupted tasks and dispatches to a handler.
 * A handler prints its result, records a failure through fail, or throws up to run_program, which
 * prints the error and returns 1. The live command shares two atomic flags with the signal
 * handlers: one says that a live block is open, the other that a stop was requested. Its signal
 * actions are installed before the engine starts and restored only after it has stopped.
 */
#include "sonara_engine/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <thread>

#include "common/errors.h"
#include "common/textform.h"
#include "sonara_engine/chime.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/osbits.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::cli {

namespace {

constexpr const char* kProgramName = "sonara";
constexpr const char* kDescription = "Sonara CLI - 基于 Voxmill 的实时转录翻译工具";
constexpr const char* kVadModelId = "silero-vad-v4";
constexpr const char* kVadDistribution = "silero-onnx";

// An option given as an empty text counts as not given here, so an empty --llm-key still lets the
// environment supply one. select_command deliberately tests plain presence instead.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Text from outside (ids, paths, names, error messages that carry them) as the
// console shows it: on its line, unable to steer the terminal, no markup.
std::string shown(std::string_view outside) { return escape_markup(shown_text(outside)); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The LLM translator's settings of the command line, for the live run's
// translator and the re-transcription alike.
template <typename Options>
void copy_llm_options(const CliArgs& args, Options& o) {
  // Works for each options type that has these five members: cmd_retranscribe passes
  // RetranscribeOptions, cmd_realtime TranslatorOptions. A setting added here has to exist under
  // the same name in both.
  o.llm_provider = args.llm_provider;
  o.llm_model = args.llm_model;
  o.llm_key = args.llm_key;
  o.llm_base = args.llm_base;
  o.openai_append = args.openai_append;
}

// The download and status commands name a model and its distribution together.
void require_distribution(const std::optional<std::string>& model_id, const CliArgs& args, const char* message) {
  // Empty texts are refused as well as absent ones. The callers dereference both optionals right
  // after this call and depend on the throw.
  if (!given(model_id) || !given(args.distribution)) throw ValueError(message);
}

// An unset variable gives nullopt, while one set to nothing gives an empty string. The value is
// copied because a later change of the environment may invalidate the pointer from getenv.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// ---- values --------------------------------------------------------------------

const Json& field(const Json& record, const char* key) {
  // The strict reader: a record that is no object and a missing key throw different error types,
  // which cmd_list_tasks uses to skip a damaged row. The result refers into `record`, so that
  // object must outlive its use.
  if (!record.is_object()) throw TypeError(std::string("记录不是映射，无法读取 ") + key);
  auto it = record.find(key);
  if (it == record.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

double number(const Json& v, const char* what) {
  if (!v.is_number()) throw TypeError(std::string(what) + " 必须是数字");
  return v.get<double>();
}

// The lenient counterpart of field: a non-object, a missing key and a null all give the fallback.
// An empty string that is present is returned as it is, so a caller that wants a placeholder for
// it must test again, as progress_line does for the file name.
std::string text_member(const Json& record, const char* key, const std::string& fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return plain_text(*it);
}

// Python's round(x, 1) as it prints.
std::string round1_text(const Json& v) {
  // An integer keeps its integer form, so 12 prints as 12 and not as 12.0.
  if (v.is_number_integer()) return plain_text(v);
  const double d = number(v, "duration");
  // Rounding goes through decimal text: 12.34 becomes "12.3", and strtod then gives the double
  // nearest to 12.3. Scaling by ten and back could round differently for values close to a tie.
  return py_float_repr(std::strtod(fixed(d, 1).c_str(), nullptr));
}

// ---- interrupts ----------------------------------------------------------------

std::atomic<bool> g_live{false};
// Set by the signal handlers and by request_interrupt, cleared only when a LiveBlock opens, and
// polled by the wait loop of cmd_realtime. It is atomic because a handler can run between any two
// instructions.
std::atomic<bool> g_interrupted{false};

void on_sigint(int) {
  if (g_live.load()) {
    g_interrupted.store(true);
    return;
  }
  // Outside a live block there is nothing to wind down, so the process ends at once with status 0.
  // _exit may be called from a signal handler; exit may not, since it runs destructors and flushes
  // buffers that the interrupted code could be using.
  _exit(0);
}

// Does nothing but store the flag: printing, locking or allocating is not allowed in a signal
// handler. The actual stopping happens in cmd_realtime once its loop sees the flag.
void on_stop_signal(int) { g_interrupted.store(true); }

}  // namespace

// ---- options -------------------------------------------------------------------

namespace {

// Long names before short ones ("--retranscribe, -r").
class LongFirstFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return CLI::Formatter::make_option_name(opt, is_positional);
    std::string out;
    // CLI11 stores names without their dashes, so they are added here. Testing `out` in both loops
    // lets an option that has only short names start without a comma.
    for (const auto& l : opt->get_lnames()) out += (out.empty() ? "--" : ", --") + l;
    for (const auto& s : opt->get_snames()) out += (out.empty() ? "-" : ", -") + s;
    return out;
  }
};

// One parser and what it parses into: options with a default are bound to
// `args` directly; flags and options without a default are read after the
// parse by `fill`, each into its own destination.
struct Bound {
  std::unique_ptr<CLI::App> app;
  // The parser keeps references to the variables it parses into. Holding them on the heap keeps
  // their addresses fixed when make_app returns the Bound by value; a plain CliArgs member could
  // move and leave the parser writing to a dead object.
  std::unique_ptr<CliArgs> args = std::make_unique<CliArgs>();
  std::list<std::string> texts;  // the values of options without a default (stable addresses)
  std::unique_ptr<int> device = std::make_unique<int>(0);
  std::vector<std::function<void(CliArgs&)>> fill;
  CLI::Option* openai_on = nullptr;
  CLI::Option* openai_off = nullptr;
  std::shared_ptr<LongFirstFormatter> formatter;
};

// Builds a complete parser on each call. CLI::App remembers what it parsed, so sharing one between
// calls would let the counts of an earlier command line show up in a later one.
Bound make_app() {
  Bound b;
  b.app = std::make_unique<CLI::App>(kDescription, kProgramName);
  CLI::App& app = *b.app;
  CliArgs& a = *b.args;
  b.formatter = std::make_shared<LongFirstFormatter>();
  b.formatter->column_width(34);
  app.formatter(b.formatter);
  // New options copy these defaults when they are added, so this has to come before the first one.
  // With TakeLast, "--cutoff 5 --cutoff 8" yields 8 instead of a parse error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("--help,-h", "显示帮助信息并退出");
  app.footer(std::string("环境变量:\n  ") + LLM_KEY_ENV + "  LLM API 密钥，未给出 --llm-key 时使用 (命令行参数会出现在进程列表中)");
  // A flag: yes when given.
  auto flag = [&](const std::string& names, bool CliArgs::*dest, const std::string& help) {
    CLI::Option* o = app.add_flag(names, help);
    // A null `dest` registers the flag without a fill step. The two openai flags use that, because
    // their result depends on their order on the line, which collect works out.
    if (dest) b.fill.push_back([o, dest](CliArgs& out) { out.*dest = o->count() > 0; });
    return o;
  };
  // A text without a default: none unless given (also when given empty).
  auto text = [&](const std::string& names, std::optional<std::string> CliArgs::*dest, const std::string& help) {
    std::string& value = b.texts.emplace_back();
    CLI::Option* o = app.add_option(names, value, help);
    // The count, not the text, decides whether the option was given, so an explicit empty value
    // reaches `out` as an empty string. `value` is captured by reference and is read only after
    // the parse has filled it; adding further texts to the list does not move it.
    b.fill.push_back([o, dest, &value](CliArgs& out) {
      if (o->count() > 0) out.*dest = value;
    });
    return o;
  };
  // Limits an option to a fixed set and shows that set as its type, such as {asr,vad}. The
  // validator's own description is blanked so that the help does not list the same values a second
  // time.
  auto choice = [](CLI::Option* o, std::vector<std::string> choices) {
    std::string shown;
    for (const auto& c : choices) shown += (shown.empty() ? "{" : ",") + c;
    CLI::Validator member = CLI::IsMember(choices);
    member.description("");
    return o->check(member)->type_name(shown + "}");
  };

  flag("--list-devices", &CliArgs::list_devices, "列出可用麦克风设备");
  flag("--list-loopback", &CliArgs::list_loopback, "列出可用 loopback 设备");
  flag("--list-tasks", &CliArgs::list_tasks, "列出保存的任务");
  text("--retranscribe,-r", &CliArgs::retranscribe, "重新转写任务")->type_name("TASK_ID");
  text("--delete,-d", &CliArgs::delete_task, "删除任务")->type_name("TASK_ID");
  flag("--force,-f", &CliArgs::force, "强制执行，不提示确认");
  flag("--refresh-model-catalog", &CliArgs::refresh_model_catalog, "刷新 app-owned model_catalog.json");
  flag("--show-model-catalog", &CliArgs::show_model_catalog, "显示 app-owned model_catalog.json 路径");
  flag("--list-models", &CliArgs::list_models, "列出可下载模型");
  text("--download-model", &CliArgs::download_model, "下载指定模型")->type_name("MODEL_ID");
  text("--model-status", &CliArgs::model_status, "查询指定模型安装状态")->type_name("MODEL_ID");
  text("--catalog-source", &CliArgs::catalog_source, "刷新 catalog 时使用的源文件");
  choice(text("--model-kind", &CliArgs::model_kind, "筛选 catalog 模型类型"), {"asr", "vad"});
  flag("--force-download", &CliArgs::force_download, "强制重新下载并覆盖安装");
  CLI::Option* device = app.add_option("--device", *b.device, "音频设备索引");
  // Index 0 is a possible device and also the initial value of the int, so only the count can tell
  // "--device 0" from no --device.
  b.fill.push_back([device, &value = *b.device](CliArgs& out) {
    if (device->count() > 0) out.device = value;
  });
  app.add_option("--cutoff", a.cutoff, "VAD 最大段落时长(秒)，达到此时长强制分割");
  app.add_option("--start-buffer", a.start_buffer, "启动缓冲时长(秒)，0 表示不缓冲");
  choice(app.add_option("--audio-source,-a", a.audio_source,
                        "音频源类型: microphone(麦克风) / loopback(BlackHole/WASAPI内录) / screencapture(macOS ScreenCaptureKit内录)"),
         {"microphone", "loopback", "screencapture"});
  choice(app.add_option("--vad-backend", a.vad_backend, "VAD 后端 (当前仅支持 silero)"), {"silero"});
  text("--model-id", &CliArgs::model_id, "逻辑模型 ID，例如 whisper-small / parakeet-tdt-0.6b-v3 / sensevoice-small");
  choice(text("--engine", &CliArgs::engine, "ASR 引擎"), {"pywhispercpp", "sherpa-onnx"});
  text("--distribution", &CliArgs::distribution, "distribution ID，例如 pywhispercpp-ggml / sherpa-onnx-sensevoice");
  text("--provider", &CliArgs::provider, "执行 provider，默认 auto；非 auto 仅作为提示性偏好");
  text("--models-root", &CliArgs::models_root, "受管模型根目录；默认使用应用自己的模型目录");
  app.add_option("--source,-s", a.source, "源语言代码");
  app.add_option("--target,-t", a.target, "目标语言代码");
  choice(app.add_option("--translator-type", a.translator_type, "翻译器类型 (默认: microsoft)"),
         {"microsoft", "google", "deepl", "llm"});
  app.add_option("--llm-provider", a.llm_provider, "LLM 供应商");
  text("--llm-key", &CliArgs::llm_key, "LLM API 密钥");
  text("--llm-base", &CliArgs::llm_base, "LLM 自定义 API 地址");
  app.add_option("--llm-model", a.llm_model, "LLM 模型名称");
  b.openai_on = flag("--openai-append", nullptr, "custom provider 时自动拼接 /chat/completions (默认)");
  b.openai_off = flag("--no-openai-append", nullptr, "custom provider 时直接使用 base_url 作为完整 URL");
  flag("--transcribe-only", &CliArgs::transcribe_only, "仅转录，不翻译");
  flag("--translate", &CliArgs::translate, "重新转写时翻译 SRT");
  flag("--keep-audio,-k", &CliArgs::keep_audio, "保存完整音频文件");
  flag("--quiet,-q", &CliArgs::quiet, "安静模式");
  flag("--verbose,-v", &CliArgs::verbose, "启用日志输出");
  choice(app.add_option("--log-level", a.log_level, "日志级别"), {"debug", "info", "warning", "error", "critical"});
  return b;
}

// Works on a copy, so the Bound stays as parsed. The parse order lists options as they appeared:
// "--openai-append --no-openai-append" ends with false, the reverse with true, and with neither
// the value already in CliArgs stays.
CliArgs collect(const Bound& b) {
  CliArgs a = *b.args;
  for (const auto& fill : b.fill) fill(a);
  // The one given last of --openai-append / --no-openai-append wins.
  for (const CLI::Option* o : b.app->parse_order()) {
    if (o == b.openai_on) a.openai_append = true;
    if (o == b.openai_off) a.openai_append = false;
  }
  return a;
}

}  // namespace

// Empty because the parser keeps no state between calls: parse and help each build their own
// Bound. The destructor and the moves are defined below this point because unique_ptr needs the
// complete type to destroy it.
struct ArgParser::Impl {};

ArgParser::ArgParser() : impl_(std::make_unique<Impl>()) {}
ArgParser::~ArgParser() = default;
ArgParser::ArgParser(ArgParser&&) noexcept = default;
ArgParser& ArgParser::operator=(ArgParser&&) noexcept = default;

ParseResult ArgParser::parse(const std::vector<std::string>& argv) const {
  Bound b = make_app();
  ParseResult result;
  try {
    // CLI11's vector overload takes its arguments from the back, so the first argument has to come
    // last.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    b.app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must stay first; otherwise asking for
    // help would be reported as a usage error with exit code 2. Neither handler sets `args`, and
    // that absence is what Cli::main tests.
    result.exit_code = 0;
    result.out = b.app->help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit_code = 2;
    // The parser's message can quote what the user typed, so it goes through shown_text before it
    // reaches the terminal. Markup is not escaped, because this text is written raw and not
    // through the console's print.
    result.err = b.formatter->make_usage(b.app.get(), kProgramName) + kProgramName +
                 ": error: " + shown_text(e.what()) + "\n";
    return result;
  }
  result.args = collect(b);
  return result;
}

std::string ArgParser::help() const { return make_app().app->help(); }

ArgParser build_parser() { return ArgParser(); }

// The order of the tests is the precedence when several commands are given: "--list-tasks --delete
// X" lists and deletes nothing. The live run is what remains when no other command was asked for.
Command select_command(const CliArgs& a) {
  if (a.list_devices) return Command::kListDevices;
  if (a.list_loopback) return Command::kListLoopback;
  if (a.list_tasks) return Command::kListTasks;
  if (a.refresh_model_catalog) return Command::kRefreshModelCatalog;
  if (a.show_model_catalog) return Command::kShowModelCatalog;
  if (a.list_models) return Command::kListModels;
  // A value option given with an empty value selects its command, which then
  // refuses the empty id: it never falls through to a live recording.
  if (a.download_model) return Command::kDownloadModel;
  if (a.model_status) return Command::kModelStatus;
  if (a.retranscribe) return Command::kRetranscribe;
  if (a.delete_task) return Command::kDeleteTask;
  return Command::kRealtime;
}

// ---- texts ---------------------------------------------------------------------

std::string _format_size(int64_t n) {
  // Units step by 1024 and the unit is chosen before rounding: 1023 gives "1023 B", 1536 gives
  // "1.5 KB", 1048576 gives "1 MB", and 1048575 still counts as KB and prints "1024.0 KB".
  constexpr double kKB = 1024.0, kMB = kKB * 1024.0, kGB = kMB * 1024.0;
  if (n < 1024) return std::to_string(n) + " B";
  const double d = static_cast<double>(n);
  if (d < kMB) return fixed(d / kKB, 1) + " KB";
  if (d < kGB) return fixed(d / kMB, 0) + " MB";
  return fixed(d / kGB, 1) + " GB";
}

std::string elapsed_prefix(double elapsed) {
  // fmod takes the sign of its first argument. Adding the modulus keeps the remainder from being
  // negative even if the clock was set back after the task started.
  auto floor_mod = [](double a, double m) {
    double r = std::fmod(a, m);
    if (r < 0) r += m;
    return r;
  };
  // For 3725 seconds this gives 1 hour, 125 / 60 = 2 minutes and 5 seconds, printed as 01:02:05.
  // Below one hour the hours are left out, so 65 seconds print as 01:05.
  const long long hours = static_cast<long long>(std::floor(elapsed / 3600.0));
  const long long minutes = static_cast<long long>(std::floor(floor_mod(elapsed, 3600.0) / 60.0));
  const long long seconds = static_cast<long long>(std::floor(floor_mod(elapsed, 60.0)));
  auto two = [](long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld", v);
    return std::string(buf);
  };
  if (hours > 0) return "(总" + two(hours) + ":" + two(minutes) + ":" + two(seconds) + ")";
  return "(总" + two(minutes) + ":" + two(seconds) + ")";
}

std::string plain_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return py_bool(v.get<bool>());
  if (v.is_null()) return "None";
  if (v.is_number_float()) return py_float_repr(v.get<double>());
  // The unsigned test must precede the integer one, because the JSON library counts unsigned
  // values as integers too. Read as int64_t, a value above the signed range would come out wrong.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // Arrays and objects become compact JSON. Invalid UTF-8 is replaced, since the default error
  // handler would throw and lose the whole line over one bad byte.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds one markup line for a status of the installer. The tags are written here as literals, and
// the model id, file name and other outside texts pass through shown first, so that brackets in
// them cannot act as tags.
std::string progress_line(const std::string& model_id, const std::string& status,
                          const voxmill::ProgressPayload& payload) {
  // A total of zero gives 0.0 instead of a division by zero. width5 then pads to the length of
  // "100.0", so 50 of 200 prints as " 25.0" and the lines stay aligned while the number grows.
  auto percent = [](double current, double total) { return fixed(total > 0 ? current / total * 100.0 : 0.0, 1); };
  auto width5 = [](std::string s) { return s.size() < 5 ? std::string(5 - s.size(), ' ') + s : s; };
  if (status == "downloading") {
    int64_t current = 0, total = 0;
    if (const auto* pair = voxmill::progress_pair(payload)) {
      current = pair->first;
      total = pair->second;
    } else {
      // Without a native pair, the payload must be a JSON array of exactly two numbers; anything
      // else throws. Fractions are cut off, because sizes are counted in whole bytes.
      const Json* values = voxmill::progress_map(payload);
      if (!values || !values->is_array() || values->size() != 2) throw ValueError("下载进度必须是 (current, total) 两个数。");
      current = static_cast<int64_t>(number((*values)[0], "current"));
      total = static_cast<int64_t>(number((*values)[1], "total"));
    }
    return "[cyan]" + shown(model_id) + "[/cyan] " +
           width5(percent(static_cast<double>(current), static_cast<double>(total))) + "% (" +
           _format_size(current) + " / " + _format_size(total) + ")";
  }
  if (status == "waiting") return "[yellow]另一个安装正在下载 " + shown(model_id) + "，等待其完成…[/yellow]";
  if (status == "downloading_detail") {
    const Json* record = voxmill::progress_map(payload);
    const Json detail = record ? *record : Json::object();
    double target = 0.0, current = 0.0;
    // The target size is optional, but once it is above zero the current size becomes required and
    // its absence throws. Without a usable target the percentage stays at 0.0 and only the file
    // name informs.
    if (detail.is_object() && detail.contains("target_size")) target = number(detail["target_size"], "target_size");
    if (target > 0) current = number(field(detail, "current_size"), "current_size");
    std::string filename = text_member(detail, "filename", "");
    if (filename.empty()) filename = "-";
    return "[blue]downloading_detail[/blue] " + width5(percent(current, target)) + "% " + shown(filename);
  }
  std::string value;
  // Any other status shows its payload as it is. A payload that is neither a pair nor a JSON value
  // leaves the text empty.
  if (const auto* pair = voxmill::progress_pair(payload)) {
    value = "(" + std::to_string(pair->first) + ", " + std::to_string(pair->second) + ")";
  } else if (const Json* record = voxmill::progress_map(payload)) {
    value = plain_text(*record);
  }
  return "[dim]" + shown(status) + "[/dim] " + shown(value);
}

std::string shell_quote(std::string_view text) {
  auto plain = [](char c) {
    // The cast matters: isalnum is undefined for a negative char, which bytes of non-ASCII text
    // can be.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // An empty text must not take this shortcut: it would vanish from the command line, whereas the
  // quoted form keeps it as an empty argument.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string device_line(const Json& device) {
  // All four fields are required, and a missing one throws. The line is assembled first and
  // escaped once as a whole, so the brackets around the index are covered too and do not read as
  // markup.
  const std::string index = plain_text(field(device, "index"));
  const std::string name = plain_text(field(device, "name"));
  const std::string channels = plain_text(field(device, "channels"));
  const std::string rate = plain_text(field(device, "rate"));
  return shown("[" + index + "] " + name + " (通道: " + channels + ", 采样率: " + rate + ")");
}

// ---- interrupts ----------------------------------------------------------------

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, system calls that support it resume after the handler returns instead of
  // failing with EINTR, so other code need not handle an interrupted call for them.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() { return g_interrupted.load(); }
// Has the same effect as a stop signal during a live run. A request made before the LiveBlock
// opens is lost, because its constructor clears the flag.
void request_interrupt() { g_interrupted.store(true); }

// Clears the flag before installing the handlers: the other way round, a signal arriving in
// between would be erased. The previous actions are kept by index for the destructor, and g_live
// is set last, once every handler is in place.
LiveBlock::LiveBlock() {
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &sa, &saved_[i]);
  g_live.store(true);
}
LiveBlock::~LiveBlock() {
  // Dropped before the old actions return. If on_sigint came back while this was still true, a
  // Ctrl+C would only set a flag that no loop reads any more.
  g_live.store(false);
  for (size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &saved_[i], nullptr);
}

// Keeps Ctrl+C from disturbing the final save. It restores whatever action was in force when it
// was built, so inside a LiveBlock it has to be destroyed first; declaring it later in the same
// scope ensures that.
SigintIgnored::SigintIgnored() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &saved_);
}
SigintIgnored::~SigintIgnored() { ::sigaction(SIGINT, &saved_, nullptr); }

// ---- the command line ----------------------------------------------------------

Cli::Cli(Console& console, CliSeams seams) : console_(console), seams_(std::move(seams)) {}

Cli::~Cli() = default;

// Built on first use and kept for the life of the Cli, so all commands work on the same engine.
// Code that must not create one, such as on_subtitle, tests engine_ directly.
SonaraEngine& Cli::engine() {
  if (!engine_) engine_ = seams_.make_engine ? seams_.make_engine() : make_default_engine();
  return *engine_;
}

std::unique_ptr<SonaraEngine> make_default_engine() {
  return std::make_unique<SonaraEngine>(std::nullopt, EngineSeams{}, EngineTuning{});
}

weightkit::ModelManagement& Cli::models() {
  return seams_.models ? *seams_.models : weightkit::default_model_management();
}

int Cli::main(const std::vector<std::string>& argv) {
  engine();
  const ParseResult parsed = build_parser().parse(argv);
  // No arguments means that the parse ended in help or in a usage error. Help goes to the console,
  // the error to descriptor 2, and no command runs.
  if (!parsed.args) {
    if (!parsed.out.empty()) console_.write_raw(parsed.out);
    if (!parsed.err.empty()) write_all(2, parsed.err);
    return parsed.exit_code;
  }
  CliArgs args = *parsed.args;
  // The key from the environment, where no other local user can read it; a
  // key given on the command line wins.
  if (!given(args.llm_key)) {
    const std::optional<std::string> key = seams_.env ? seams_.env(LLM_KEY_ENV) : env_text(LLM_KEY_ENV);
    // Stored in the same field as the option, so the commands need not know where the key came
    // from. This is why `args` is a copy of the parsed result.
    if (given(key)) args.llm_key = key;
  }
  if (seams_.setup_logging) {
    seams_.setup_logging(args.verbose, args.log_level);
  } else {
    setup_logging(args.verbose, args.log_level);
  }
  // Reset on each call, so a failure from an earlier main on the same object does not leak into
  // this exit code.
  failed_ = false;
  // Tasks of runs that were killed are finished before anything lists or reads them.
  try {
    // A failure here is only logged: it must not keep an unrelated command, such as listing
    // devices, from running.
    engine().jobbook().recover_interrupted_tasks();
  } catch (const std::exception& e) {
    get_logger().warning("恢复中断的任务失败: %s", e.what());
  }
  run_command(args);
  return failed_ ? 1 : 0;
}

// Reports a failure without throwing: main later turns the flag into exit code 1. The caller must
// return by itself, and must pass outside text through shown beforehand, because the argument is
// printed as markup.
void Cli::fail(const std::string& markup) {
  console_.print(markup);
  failed_ = true;
}

void Cli::run_command(const CliArgs& args) {
  // There is no default label, so a compiler can warn when a new Command is added without a case
  // here.
  switch (select_command(args)) {
    case Command::kListDevices: return cmd_list_devices();
    case Command::kListLoopback: return cmd_list_loopback();
    case Command::kListTasks: return cmd_list_tasks();
    case Command::kRefreshModelCatalog: return cmd_refresh_model_catalog(args);
    case Command::kShowModelCatalog: return cmd_show_model_catalog();
    case Command::kListModels: return cmd_list_models(args);
    case Command::kDownloadModel: return cmd_download_model(args);
    case Command::kModelStatus: return cmd_model_status(args);
    case Command::kRetranscribe: return cmd_retranscribe(args);
    case Command::kDeleteTask: return cmd_delete_task(args);
    case Command::kRealtime: return cmd_realtime(args);
  }
}

void Cli::cmd_list_devices() {
  const std::vector<AudioDeviceInfo> devices = engine().get_devices();
  console_.print("[bold]可用麦克风设备:[/bold]");
  for (const auto& d : devices) console_.print(device_line(d));
}

void Cli::cmd_list_loopback() {
  // Support is checked before the engine is asked for devices, so an unsupported platform gets the
  // list of requirements and a supported one without devices a different message. Neither counts
  // as a failure.
  const bool supported = seams_.loopback_supported ? seams_.loopback_supported() : is_loopback_supported();
  if (!supported) {
    console_.print("[yellow]当前平台不支持或缺少依赖[/yellow]");
    const std::string req = seams_.loopback_requirements ? seams_.loopback_requirements() : get_loopback_requirements();
    console_.print("[dim]" + escape_markup(req) + "[/dim]");
    return;
  }
  const std::vector<AudioDeviceInfo> devices = engine().list_loopback_devices();
  if (devices.empty()) {
    console_.print("[yellow]未找到可用的 loopback 设备[/yellow]");
    return;
  }
  console_.print("[bold]可用的系统内录设备:[/bold]");
  for (const auto& d : devices) console_.print(device_line(d));
}

void Cli::cmd_list_tasks() {
  const std::vector<TaskSummary> tasks = engine().list_tasks();
  if (tasks.empty()) {
    console_.print("[yellow]没有保存的任务[/yellow]");
    return;
  }
  Table table;
  table.title = "保存的任务";
  table.columns = {{"任务ID", "cyan"},     {"创建时间", "green"}, {"模型", "yellow"},  {"引擎", "yellow"},
                   {"音源", "yellow"},     {"时长(秒)", "", true}, {"结果数", "", true}, {"状态", "magenta"}};
  for (const auto& t : tasks) {
    // One task whose record has a wrong kind of value (a hand-edited or
    // damaged session.json) is left out with a warning; the others are listed.
    // A task whose model the catalog no longer holds is listed with the model
    // it was made with.
    try {
      Json config = t.is_object() && t.contains("config") ? t["config"] : Json::object();
      const Json upgraded = models().task_config_for_display(config);
      // Nineteen characters cover an ISO timestamp down to the seconds; a fraction or a time zone
      // after them is dropped.
      const std::string created = first_characters(plain_text(field(t, "created_at")), 19);
      // Every cell is computed before add_row is entered, so an exception in any of them leaves no
      // half-filled row in the table.
      table.add_row({plain_text(field(t, "task_id")), created, text_member(upgraded, "model_id", ""),
                     text_member(upgraded, "engine", ""), text_member(upgraded, "audio_source", "microphone"),
                     fixed(number(field(t, "duration"), "duration"), 1), plain_text(field(t, "result_count")),
                     plain_text(field(t, "status"))});
    } catch (const Error& e) {
      // Only errors about the record's content are absorbed; all other kinds end the command. The
      // warnings appear above the table, which is printed after the loop.
      if (e.kind() != ErrorKind::kType && e.kind() != ErrorKind::kValue && e.kind() != ErrorKind::kKey) throw;
      const std::string name = t.is_object() && t.contains("task_id") ? plain_text(t["task_id"]) : "?";
      logger().info("任务列表跳过任务 %s: %s", name, e.what());
      console_.print("[yellow]" + shown("跳过无法读取的任务 " + name + ": " + e.what()) + "[/yellow]");
    }
  }
  console_.print_table(table);
}

void Cli::cmd_refresh_model_catalog(const CliArgs& args) {
  const std::string path = models().refresh_model_catalog(args.catalog_source);
  console_.print("[green]模型目录已刷新: " + shown(path) + "[/green]");
}

void Cli::cmd_show_model_catalog() {
  console_.print("[bold]model_catalog.json:[/bold] " + shown(models().get_model_catalog_path()));
  console_.print("[bold]model_state.json:[/bold] " + shown(models().get_model_state_path()));
}

void Cli::cmd_list_models(const CliArgs& args) {
  Table table;
  table.title = "可下载模型";
  table.columns = {{"model_id", "cyan"}, {"distribution", "cyan"}, {"family", "yellow"}, {"engine", "magenta"},
                   {"kind", "blue"},     {"大小", "green"},         {"状态", "yellow"},   {"说明", ""}};
  const std::vector<Json> rows = models().list_downloadable_models(args.model_kind, args.models_root);
  for (const auto& row : rows) {
    // A missing size is treated like an empty one and prints as "0 B". A fractional size is
    // truncated, so 1536.9 counts as 1536 bytes, and a value that is no number ends the whole
    // listing.
    const Json size = row.is_object() && row.contains("artifact_size") ? row["artifact_size"] : Json();
    int64_t bytes = 0;
    if (!is_empty(size)) {
      if (!size.is_number()) throw TypeError("size_bytes 必须是整数");
      bytes = size.is_number_float() ? static_cast<int64_t>(std::trunc(size.get<double>())) : size.get<int64_t>();
    }
    auto cell = [&](const char* key) {
      // The key must exist, but a null value gives a blank cell where plain_text alone would print
      // "None".
      const Json& v = field(row, key);
      return v.is_null() ? std::string() : plain_text(v);
    };
    table.add_row({cell("model_id"), cell("distribution"), cell("family"), cell("engine"), cell("kind"),
                   _format_size(bytes), cell("status"), cell("description")});
  }
  // A listing makes no folder: the default root is named, not created.
  const std::string root = given(args.models_root) ? *args.models_root
                                                   : models().context().locations.models_root_path(std::nullopt).string();
  console_.print("[bold]models_root:[/bold] " + shown(root));
  console_.print("[bold]model_catalog:[/bold] " + shown(models().get_model_catalog_path()));
  console_.print("[bold]model_state:[/bold] " + shown(models().get_model_state_path()));
  console_.print_table(table);
}

void Cli::cmd_download_model(const CliArgs& args) {
  require_distribution(args.download_model, args, "下载模型时必须同时提供 --download-model 与 --distribution。");
  const std::string model_id = *args.download_model;
  console_.print("[bold]下载模型:[/bold] " + shown(model_id + " / " + *args.distribution));
  const std::string root = given(args.models_root) ? *args.models_root : models().get_model_dir();
  console_.print(shown("模型根目录: " + root));
  weightkit::InstallOptions o;
  o.distribution = args.distribution;
  o.engine = args.engine;
  o.provider = args.provider;
  o.models_root = args.models_root;
  o.force = args.force_download;
  // The id is captured by copy, so the callback does not depend on this function's locals; it does
  // need this Cli to stay alive. An exception from progress_line passes into the download that
  // called it.
  o.progress_callback = [this, model_id](const std::string& status, const voxmill::ProgressPayload& payload) {
    console_.print(progress_line(model_id, status, payload));
  };
  const std::string entry = models().download_model(model_id, o);
  console_.print("[green]下载完成，入口路径: " + shown(entry) + "[/green]");
}

void Cli::cmd_model_status(const CliArgs& args) {
  require_distribution(args.model_status, args, "查询状态时必须同时提供 --model-status 与 --distribution。");
  const Json status = models().get_model_install_status(
      *args.model_status, weightkit::ModelQuery{args.distribution, args.engine, args.provider, args.models_root},
      /*verify_paths=*/true);
  // Prints every entry without knowing the keys, so new status fields appear by themselves. Nested
  // values come out as JSON and null as "None".
  for (const auto& [key, value] : status.items()) console_.print(shown(key + ": " + plain_text(value)));
}

void Cli::cmd_retranscribe(const CliArgs& args) {
  const std::string task_id = args.retranscribe.value_or("");
  console_.print("[bold]重新转写任务: " + shown(task_id) + "[/bold]");
  RetranscribeOptions o;
  o.translate = args.translate;
  o.translator_type = args.translator_type;
  o.target_lang = args.target;
  copy_llm_options(args, o);
  // Only non-empty values are copied, so an option given as an empty text leaves the default in
  // RetranscribeOptions untouched.
  if (given(args.model_id)) o.model_id = args.model_id;
  if (given(args.distribution)) o.distribution = args.distribution;
  if (given(args.engine)) o.engine = args.engine;
  if (given(args.provider)) o.provider = args.provider;
  if (given(args.models_root)) o.models_root = args.models_root;
  // The name check throws inside the try on purpose: a malformed id then gives the same "not
  // found" message and exit code as a task that does not exist.
  try {
    // A text that is no plain task name never reaches a path.
    if (!is_task_name(task_id)) throw FileNotFoundError("任务不存在: " + task_id);
    const RetranscribeResult r = engine().retranscribe(task_id, o);
    console_.print("\n[bold green]转写完成![/bold green]");
    console_.print(shown("模型: " + r.model_id + " + " + r.engine));
    console_.print(shown("Provider: " + r.provider.value_or("auto")));
    console_.print(shown("模型根目录: " + r.models_root));
    console_.print(shown("时长: " + fixed(r.duration, 2) + "秒"));
    console_.print(shown("耗时: " + fixed(r.elapsed_time, 2) + "秒"));
    console_.print(shown("字幕文件: " + r.srt_path.value_or("N/A")));
    if (given(r.translated_srt_path)) console_.print(shown("翻译字幕: " + *r.translated_srt_path));
    console_.print("\n[bold]完整文本:[/bold]");
    console_.print(escape_markup(r.full_text));
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kFileNotFound) {
      fail("[red]错误: " + shown(e.what()) + "[/red]");
    } else {
      fail("[red]转写失败: " + shown(e.what()) + "[/red]");
    }
  } catch (const std::exception& e) {
    fail("[red]转写失败: " + shown(e.what()) + "[/red]");
  }
}

void Cli::cmd_delete_task(const CliArgs& args) {
  const std::string task_id = args.delete_task.value_or("");
  const std::string missing = "[red]任务不存在: " + shown(task_id) + "[/red]";
  // Only a plain name names a task directory: ".", "..", paths and control characters never reach the disk.
  if (!is_task_name(task_id)) {
    fail(missing);
    return;
  }
  try {
    // Called only to learn whether the task exists, so the user is not asked to confirm a deletion
    // that cannot happen. Errors other than "not found" are passed on.
    engine().jobbook().load_task(task_id);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kFileNotFound) throw;
    fail(missing);
    return;
  }
  if (!args.force) {
    std::istream& in = seams_.input ? *seams_.input : std::cin;
    const std::optional<std::string> answer =
        console_.input("[yellow]确认删除任务 " + shown(task_id) + "? (y/N): [/yellow]", in);
    // End of input is not an answer, so it becomes an error and exit code 1. An empty line is an
    // answer and cancels below with exit code 0.
    if (!answer) throw RuntimeError("等待确认时输入已结束");
    std::string lower = *answer;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only "y" or "Y" confirms; "yes" cancels as well.
    if (lower != "y") {
      console_.print("已取消");
      return;
    }
  }
  try {
    engine().jobbook().delete_task(task_id);
    console_.print("[green]已删除任务: " + shown(task_id) + "[/green]");
  } catch (const std::exception& e) {
    fail("[red]删除失败: " + shown(e.what()) + "[/red]");
  }
}

// Prints installation advice for each model the live run lacks and returns their names; an empty
// result means that it can start. It installs nothing and does not throw for a missing model:
// cmd_realtime decides that.
std::vector<std::string> Cli::explain_missing_models(const std::string& model_id, const std::string& distribution,
                                                    const std::string& engine_key, const std::string& models_root) {
  auto& mm = models();
  // Installed means recorded in the state file, or held by the model store
  // (a copy put there by hand or by the legacy-layout migration): what the
  // engine would load without downloading anything.
  auto installed = [&](const std::string& id, const weightkit::ModelQuery& q) {
    if (mm.is_model_downloaded(id, q)) return true;
    try {
      // The result is discarded, since returning without an exception is the answer. Three error
      // kinds mean "not held"; others pass through, so that a broken store is not mistaken for a
      // missing model.
      mm.context().library.require_runtime_api().get_installed_model(id, q);
      return true;
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::kFileNotFound || e.kind() == ErrorKind::kValue || e.kind() == ErrorKind::kKey) {
        return false;
      }
      throw;
    }
  };
  struct Needed {
    const char* what;
    std::string model_id, distribution;
    std::optional<std::string> engine;
    std::string legacy_hint;  // where an existing file is taken over from; "" for none
  };
  std::vector<Needed> needed;
  // The speech model is looked up with its engine, the voice activity model with none. The hint
  // about an existing file is given for just one speech model and distribution; for others it
  // stays empty and is not printed.
  needed.push_back({"未安装语音识别模型: ", model_id, distribution, engine_key,
                    model_id == "whisper-small" && distribution == "pywhispercpp-ggml"
                        ? "  已有模型文件: 把 ggml-small.bin 放到 " + models_root + "/ 下，下次启动时自动迁移到受管目录"
                        : std::string()});
  needed.push_back({"未安装语音活动检测模型: ", kVadModelId, kVadDistribution, std::nullopt,
                    "  已有模型文件: 把 silero_vad.onnx 放到 " + models_root +
                        "/vad/silero_vad_v4.onnx，下次启动时自动迁移到受管目录"});
  std::vector<std::string> missing;
  for (const Needed& n : needed) {
    if (installed(n.model_id, weightkit::ModelQuery{n.distribution, n.engine, std::nullopt, models_root})) continue;
    missing.push_back(n.model_id + " / " + n.distribution);
    console_.print("[bold red]" + shown(n.what + missing.back()) + "[/bold red]");
    // Each argument quoted for the shell, so the line can be pasted as it is.
    console_.print(shown("  下载安装: sonara --download-model " + shell_quote(n.model_id) + " --distribution " +
                                 shell_quote(n.distribution) + " --models-root " + shell_quote(models_root)));
    if (!n.legacy_hint.empty()) console_.print(shown(n.legacy_hint));
  }
  return missing;
}

void Cli::cmd_realtime(const CliArgs& args) {
  auto& mm = models();
  const weightkit::ResolvedModel def = mm.get_default_model();
  // Without --engine the default model's engine, for a named model too; but a
  // model (or a distribution asked for) that this engine cannot run takes the
  // engine of its own distribution instead of failing: the help's own
  // examples (parakeet, sensevoice) have none for the default engine.
  const std::string model_id = given(args.model_id) ? *args.model_id : def.model_id;
  weightkit::AsrChoice choice{model_id, args.distribution,
                              given(args.engine) ? args.engine : std::optional<std::string>(def.engine),
                              args.provider, args.models_root};
  weightkit::ResolvedModel r;
  try {
    r = mm.resolve_asr_model(choice);
  } catch (const Error& e) {
    // An engine the user named is never exchanged, so its error stands. Otherwise a value error
    // leads to a second attempt with no engine set; if that fails too, its exception leaves the
    // command.
    if (given(args.engine) || e.kind() != ErrorKind::kValue) throw;
    choice.engine = std::nullopt;
    r = mm.resolve_asr_model(choice);
  }

  const bool llm = !args.transcribe_only && args.translator_type == "llm";
  // main has already filled in a key from the environment, so this fires only when neither source
  // has one. With --transcribe-only no translator is set and no key is needed.
  if (llm && !given(args.llm_key)) {
    fail("[red]错误: LLM翻译器需要 --llm-key 参数[/red]");
    return;
  }

  const std::vector<std::string> missing = explain_missing_models(r.model_id, r.distribution, r.engine, r.models_root);
  // Stops before the signals are redirected and before the engine is started. All missing models
  // are collected into one error, so the user can install them in one go.
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    throw FileNotFoundError("模型未安装: " + names + " (模型根目录: " + r.models_root + ")");
  }

  // Registered before start, so that no early result is missed. The lambda holds `this`, which
  // means the Cli must outlive the delivery of results.
  engine().set_callback([this](const SubtitleResult& result) { on_subtitle(result); });
  if (args.transcribe_only) {
    console_.print("[yellow]翻译已禁用 (--transcribe-only)[/yellow]");
  } else {
    TranslatorOptions t;
    t.translator_type = args.translator_type;
    t.source_lang = args.source;
    t.target_lang = args.target;
    if (llm) copy_llm_options(args, t);
    engine().set_translator(t);
  }

  console_.print("[bold]启动 Sonara...[/bold]");
  console_.print(shown("模型: " + r.model_id + " / " + r.distribution + " + " + r.engine +
                               ", provider: " + r.provider + ", 音源: " + args.audio_source +
                               ", VAD: " + args.vad_backend));
  console_.print(shown("模型根目录: " + r.models_root));
  console_.print(shown("源语言: " + args.source + ", 目标语言: " + args.target +
                               ", cutoff: " + py_float_repr(args.cutoff) +
                               "s, 启动缓冲: " + py_float_repr(args.start_buffer) + "s"));
  if (args.keep_audio) console_.print("[bold cyan]任务保存已启用[/bold cyan]");

  {
    // Covers the start, the wait and the stop: a stop signal at any of these points sets the flag
    // instead of ending the process with the recording unfinished.
    LiveBlock live;
    try {
      StartOptions s;
      s.device_index = args.device;
      s.model_id = r.model_id;
      s.distribution = r.distribution;
      s.engine = r.engine;
      s.provider = r.provider;
      s.models_root = r.models_root;
      s.source_lang = args.source;
      s.target_lang = args.target;
      s.vad_max_duration = args.cutoff;
      s.start_buffer = args.start_buffer;
      s.keep_audio = args.keep_audio;
      s.audio_source = args.audio_source;
      s.vad_backend = args.vad_backend;
      engine().start(s);
      // A stop may have been requested while the engine was starting. Then no ready message
      // appears, the loop below does not run, and control goes straight on to stopping.
      if (!interrupt_requested()) {
        if (!args.quiet) {
          if (seams_.ready_sound) {
            seams_.ready_sound();
          } else {
            ChimeSeams chime;
            chime.bell = [this] { console_.write_raw("\a"); };
            play_ready_sound(chime);
          }
          console_.print("[bold green]\\[OK] 已就绪[/bold green]");
        }
        console_.print("[dim]按 Ctrl+C 停止...[/dim]");
      }
      while (!interrupt_requested()) {
        // The flag is polled, so a stop request is noticed after at most about one wait step. It
        // is tested again after the sleep so that a requested stop is not reported as an
        // unexpected end.
        std::this_thread::sleep_for(seams_.wait_step);
        // A task the engine ended itself (its audio source failed) is not
        // left waiting for a Ctrl+C that would change nothing.
        if (!interrupt_requested() && !engine().is_running()) throw RuntimeError("实时任务已意外结束（音频源已停止）");
      }
      auto session = engine().current_session();
      if (session) {
        console_.print("\n[bold yellow]" + shown("正在停止... (任务ID: " + session->task_id + ")") +
                       "[/bold yellow]");
      } else {
        console_.print("\n[bold yellow]正在停止...[/bold yellow]");
      }
    } catch (const std::exception& e) {
      // Does not leave the function: control goes on to engine().stop(), so what was recorded is
      // still finished after an error, and main returns 1 afterwards.
      fail("[bold red]错误: " + shown(e.what()) + "[/bold red]");
    }

    SigintIgnored ignored;
    // The session says what its finish put on disk; the record is the task's.
    const std::shared_ptr<TaskSession> session = engine().current_session();
    const std::optional<Json> record = engine().stop();
    // Without a session or a save report, the record from stop alone decides and the task is
    // announced as saved. Only an explicit report can turn this to false.
    bool written = true;
    std::optional<std::string> notice;
    if (session) {
      if (const std::optional<FinalSave> saved = session->final_save()) {
        written = saved->written;
        notice = final_save_notice(session->task_id, *saved);
      }
    }
    if (record && !is_empty(*record)) {
      const std::string task_id = plain_text(field(*record, "task_id"));
      const std::string duration = round1_text(field(*record, "duration"));
      const std::string count = plain_text(field(*record, "result_count"));
      if (!written) {
        console_.print("\n[bold red]" + shown(notice.value_or("")) + "[/bold red]");
      } else {
        console_.print("\n[bold green]" + shown("任务已保存: " + task_id) + "[/bold green]");
        console_.print(shown("时长: " + duration + "秒, 结果数: " + count));
        // A notice can accompany a successful save too; it is then added in yellow below the
        // summary instead of replacing it.
        if (notice) console_.print("[yellow]" + shown(*notice) + "[/yellow]");
      }
    }
  }
}

void Cli::on_subtitle(const SubtitleResult& result) {
  std::string prefix;
  // Reads engine_ directly, so that printing a subtitle can never build an engine. No start time,
  // or one of 0.0, means there is nothing to count from, and the prefix stays empty.
  const std::optional<double> start = engine_ ? engine_->task_start_time() : std::nullopt;
  if (start && *start != 0.0) {
    const Clock& clock = seams_.clock ? *seams_.clock : system_clock();
    // Seconds since the clock's epoch; the start time has to use the same base for the difference
    // to be meaningful. The prefix is computed once, so a text and its translation carry the same
    // elapsed time.
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    prefix = "[dim]" + escape_markup(elapsed_prefix(now - *start)) + "[/dim] ";
  }
  console_.print(prefix + "[bold green]" + shown("[" + result.source + "]") + "[/bold green] " +
                 escape_markup(result.text));
  if (!result.translated.empty()) {
    console_.print(prefix + "[bold blue]" + shown("[" + result.target + "]") + "[/bold blue] " +
                   escape_markup(result.translated));
  }
}

int run_program(int argc, char** argv) {
  set_basedir_from_executable();
  // Installed before the Cli exists, so Ctrl+C already ends the process quietly while the engine
  // is being built.
  install_interrupt_handler();
  Console console(STDOUT_FILENO);
  std::vector<std::string> args;
  // Starts at 1 because the parser expects arguments only, without the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    Cli cli(console);
    return cli.main(args);
  } catch (...) {
    // Catches whatever a command or the construction of the Cli throws. The text is written
    // directly and not through the console, so markup needs no escaping, but control characters
    // still pass through shown_text.
    write_all(STDOUT_FILENO, "致命错误: " + shown_text(error_text(std::current_exception())) + "\n");
    return 1;
  }
}

}  // namespace sonara::cli
