#include "sonara_engine/cli.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/errors.h"
#include "common/textform.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/osbits.h"
#include "sonara_engine/paport.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_engine/utils/weightkit_internal.h"
#include "verbalis/utils/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sonara::cli {

namespace {

constexpr const char* kProgramName = "sonara";
constexpr const char* kDescription = "Sonara CLI - 基于 Voxmill 的实时转录翻译工具";
constexpr const char* kVadModelId = "silero-vad-v4";
constexpr const char* kVadDistribution = "silero-onnx";

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---- markup --------------------------------------------------------------------

int style_code(std::string_view word) {
  static const std::pair<const char*, int> kCodes[] = {
      {"bold", 1},  {"dim", 2},    {"italic", 3},  {"underline", 4}, {"red", 31},   {"green", 32},
      {"yellow", 33}, {"blue", 34}, {"magenta", 35}, {"cyan", 36},    {"white", 37},
  };
  for (const auto& [name, code] : kCodes) {
    if (word == name) return code;
  }
  return -1;
}

// The codes of a tag's style words, or none when a word is no style.
std::optional<std::vector<int>> tag_codes(std::string_view tag) {
  std::vector<int> codes;
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t j = i;
    while (j < tag.size() && tag[j] != ' ') ++j;
    if (j > i) {
      const int c = style_code(tag.substr(i, j - i));
      if (c < 0) return std::nullopt;
      codes.push_back(c);
    }
    i = j;
  }
  if (codes.empty()) return std::nullopt;
  return codes;
}

bool closing_tag(std::string_view tag) {
  if (tag.empty() || tag[0] != '/') return false;
  return tag.size() == 1 || tag_codes(tag.substr(1)).has_value();
}

std::string sgr(const std::vector<std::vector<int>>& stack) {
  std::string out = "\x1b[0";
  for (const auto& codes : stack) {
    for (int c : codes) out += ";" + std::to_string(c);
  }
  return out + "m";
}

// ---- display width -------------------------------------------------------------

// The text's characters (UTF-8 sequences; a stray byte alone).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i + 1;
    if (static_cast<unsigned char>(text[i]) >= 0xC0) {
      while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    }
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

int width_of(std::string_view text) { return static_cast<int>(verbalis::get_text_width(text)); }

// Cell text on one line: line breaks and tabs become spaces.
std::string flat(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

// Cuts `text` into lines of at most `width` columns, at spaces where possible.
std::vector<std::string> wrap(const std::string& text, int width) {
  std::vector<std::string> lines;
  if (width <= 0 || width_of(text) <= width) return {text};
  std::string line;
  int line_w = 0;
  size_t last_space = std::string::npos;  // byte offset in `line` after a space
  for (std::string_view ch : characters(text)) {
    const int w = width_of(ch);
    if (line_w + w > width && !line.empty()) {
      if (ch != " " && last_space != std::string::npos && last_space < line.size()) {
        std::string rest = line.substr(last_space);
        line.erase(last_space);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        line = rest;
        line_w = width_of(line);
      } else {
        lines.push_back(line);
        line.clear();
        line_w = 0;
      }
      last_space = std::string::npos;
      if (ch == " ") continue;
    }
    line += ch;
    line_w += w;
    if (ch == " ") last_space = line.size();
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

std::string pad(const std::string& text, int width, bool right) {
  const int fill = std::max(0, width - width_of(text));
  return right ? std::string(fill, ' ') + text : text + std::string(fill, ' ');
}

std::string styled(const std::string& plain_text_value, const std::string& style, bool color) {
  if (!color || style.empty()) return plain_text_value;
  return render_markup("[" + style + "]" + escape_markup(plain_text_value) + "[/]", true);
}

// ---- values --------------------------------------------------------------------

const Json& field(const Json& record, const char* key) {
  if (!record.is_object()) throw TypeError(std::string("记录不是映射，无法读取 ") + key);
  auto it = record.find(key);
  if (it == record.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

double number(const Json& v, const char* what) {
  if (!v.is_number()) throw TypeError(std::string(what) + " 必须是数字");
  return v.get<double>();
}

std::string text_member(const Json& record, const char* key, const std::string& fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return plain_text(*it);
}

// Python's round(x, 1) as it prints.
std::string round1_text(const Json& v) {
  if (v.is_number_integer()) return plain_text(v);
  const double d = number(v, "duration");
  return py_float_repr(std::strtod(fixed(d, 1).c_str(), nullptr));
}

// ---- interrupts ----------------------------------------------------------------

std::atomic<bool> g_live{false};
std::atomic<bool> g_interrupted{false};

void on_sigint(int) {
  if (g_live.load()) {
    g_interrupted.store(true);
    return;
  }
  _exit(0);
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A short rising two-note chime, faded in and out, as float samples.
std::vector<float> chime_samples(double rate) {
  std::vector<float> out;
  const double note_s = 0.09;
  const double freqs[] = {880.0, 1318.5};
  for (double f : freqs) {
    const int n = static_cast<int>(rate * note_s);
    const int fade = static_cast<int>(rate * 0.01);
    for (int i = 0; i < n; ++i) {
      double gain = 0.25;
      if (i < fade) gain *= static_cast<double>(i) / fade;
      if (n - i < fade) gain *= static_cast<double>(n - i) / fade;
      out.push_back(static_cast<float>(gain * std::sin(2.0 * M_PI * f * i / rate)));
    }
  }
  return out;
}

void play_tone_through_portaudio() {
  auto pa = real_paport()->open();
  try {
    pa->play_output(chime_samples(48000.0), 48000.0);
  } catch (...) {
    pa->terminate();
    throw;
  }
  pa->terminate();
}

void system_message_beep() {
#ifdef _WIN32
  MessageBeep(MB_OK);
#else
  throw MissingFacilityError("MessageBeep 仅在 Windows 上可用");
#endif
}

}  // namespace

// ---- console -------------------------------------------------------------------

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::string render_markup(std::string_view markup, bool color) {
  std::string out;
  std::vector<std::vector<int>> stack;
  size_t i = 0;
  while (i < markup.size()) {
    const char c = markup[i];
    if (c == '\\' && i + 1 < markup.size() && markup[i + 1] == '[') {
      out += '[';
      i += 2;
      continue;
    }
    if (c == '[') {
      const size_t end = markup.find(']', i + 1);
      if (end != std::string_view::npos) {
        const std::string_view tag = markup.substr(i + 1, end - i - 1);
        if (closing_tag(tag)) {
          if (!stack.empty()) stack.pop_back();
          if (color) out += sgr(stack);
          i = end + 1;
          continue;
        }
        if (auto codes = tag_codes(tag)) {
          stack.push_back(*codes);
          if (color) out += sgr(stack);
          i = end + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  if (color && !stack.empty()) out += "\x1b[0m";
  return out;
}

std::string render_table(const Table& table, bool color, std::optional<int> max_width) {
  const size_t ncol = table.columns.size();
  if (ncol == 0) return "";
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : table.rows) {
    std::vector<std::string> cells(ncol);
    for (size_t c = 0; c < ncol && c < row.size(); ++c) cells[c] = flat(row[c]);
    rows.push_back(std::move(cells));
  }
  std::vector<int> widths(ncol), floor_w(ncol);
  for (size_t c = 0; c < ncol; ++c) {
    widths[c] = width_of(table.columns[c].header);
    floor_w[c] = std::max(4, std::min(widths[c], 12));
    for (const auto& r : rows) widths[c] = std::max(widths[c], width_of(r[c]));
  }
  // Each column costs its width plus "│ " and " "; the line one more "│".
  auto line_width = [&] {
    int w = 1;
    for (int x : widths) w += x + 3;
    return w;
  };
  if (max_width) {
    while (line_width() > *max_width) {
      size_t widest = 0;
      for (size_t c = 1; c < ncol; ++c) {
        if (widths[c] - floor_w[c] > widths[widest] - floor_w[widest]) widest = c;
      }
      if (widths[widest] <= floor_w[widest]) break;
      --widths[widest];
    }
  }

  auto border = [&](const char* left, const char* mid, const char* right, const char* fill) {
    std::string s = left;
    for (size_t c = 0; c < ncol; ++c) {
      for (int k = 0; k < widths[c] + 2; ++k) s += fill;
      s += c + 1 < ncol ? mid : right;
    }
    return s + "\n";
  };
  auto body_line = [&](const std::vector<std::string>& cells, bool header, const char* sep) {
    std::vector<std::vector<std::string>> wrapped(ncol);
    size_t height = 1;
    for (size_t c = 0; c < ncol; ++c) {
      wrapped[c] = wrap(cells[c], widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::string s;
    for (size_t line = 0; line < height; ++line) {
      s += sep;
      for (size_t c = 0; c < ncol; ++c) {
        const std::string piece = line < wrapped[c].size() ? wrapped[c][line] : "";
        const std::string padded = pad(piece, widths[c], table.columns[c].right_aligned);
        s += " " + styled(padded, header ? "bold" : table.columns[c].style, color) + " " + sep;
      }
      s += "\n";
    }
    return s;
  };

  std::string out;
  const int total = line_width();
  if (!table.title.empty()) {
    const int tw = width_of(table.title);
    const int left = std::max(0, (total - tw) / 2);
    out += std::string(left, ' ') + styled(table.title, "italic", color) + "\n";
  }
  std::vector<std::string> headers;
  for (const auto& col : table.columns) headers.push_back(col.header);
  out += border("┏", "┳", "┓", "━");
  out += body_line(headers, true, "┃");
  out += border("┡", "╇", "┩", "━");
  for (const auto& r : rows) out += body_line(r, false, "│");
  out += border("└", "┴", "┘", "─");
  out.pop_back();  // the print adds the last line break
  return out;
}

Console::Console(int fd, std::optional<bool> color) : fd_(fd) {
  if (color) {
    color_ = *color;
  } else {
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    color_ = ::isatty(fd) == 1 && !(no_color && *no_color) && !(term && std::string_view(term) == "dumb");
  }
}

void Console::write_locked(std::string_view bytes) { write_fd(fd_, bytes); }

void Console::print(std::string_view markup) {
  std::string line = render_markup(markup, color_);
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  write_locked(line);
}

void Console::print_table(const Table& table) {
  std::string text = render_table(table, color_, width());
  text += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  write_locked(text);
}

std::optional<std::string> Console::input(std::string_view prompt, std::istream& in) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_locked(render_markup(prompt, color_));
  }
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Console::write_raw(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  write_locked(bytes);
}

std::optional<int> Console::width() const {
  struct winsize ws {};
  if (::isatty(fd_) == 1 && ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    const int n = std::atoi(cols);
    if (n > 0) return n;
  }
  return std::nullopt;
}

// ---- options -------------------------------------------------------------------

namespace {

// Long names before short ones ("--retranscribe, -r").
class LongFirstFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return CLI::Formatter::make_option_name(opt, is_positional);
    std::string out;
    for (const auto& l : opt->get_lnames()) out += (out.empty() ? "--" : ", --") + l;
    for (const auto& s : opt->get_snames()) out += (out.empty() ? "-" : ", -") + s;
    return out;
  }
};

struct Raw {
  std::string retranscribe, delete_task, download_model, model_status, catalog_source, model_kind;
  int device = 0;
  double cutoff = 10.0, start_buffer = 0.0;
  std::string audio_source = "microphone", vad_backend = "silero";
  std::string model_id, engine, distribution, provider, models_root;
  std::string source = "zh", target = "en", translator_type = "microsoft", llm_provider = "openai";
  std::string llm_key, llm_base, llm_model = "gpt-4o-mini";
  std::string log_level = "info";
};

struct Bound {
  std::unique_ptr<CLI::App> app;
  std::unique_ptr<Raw> raw;
  std::vector<std::pair<std::string, CLI::Option*>> opts;  // by destination
  CLI::Option* openai_on = nullptr;
  CLI::Option* openai_off = nullptr;
  std::shared_ptr<LongFirstFormatter> formatter;

  CLI::Option* at(const std::string& dest) const {
    for (const auto& [d, o] : opts) {
      if (d == dest) return o;
    }
    return nullptr;
  }
};

Bound make_app() {
  Bound b;
  b.raw = std::make_unique<Raw>();
  b.app = std::make_unique<CLI::App>(kDescription, kProgramName);
  CLI::App& app = *b.app;
  Raw& r = *b.raw;
  b.formatter = std::make_shared<LongFirstFormatter>();
  b.formatter->column_width(34);
  app.formatter(b.formatter);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("--help,-h", "显示帮助信息并退出");
  auto flag = [&](const std::string& dest, const std::string& names, const std::string& help) {
    b.opts.emplace_back(dest, app.add_flag(names, help));
  };
  auto text = [&](const std::string& dest, const std::string& names, std::string& var, const std::string& help) {
    CLI::Option* o = app.add_option(names, var, help);
    b.opts.emplace_back(dest, o);
    return o;
  };
  auto choice = [&](const std::string& dest, const std::string& names, std::string& var,
                    std::vector<std::string> choices, const std::string& help) {
    std::string shown;
    for (const auto& c : choices) shown += (shown.empty() ? "{" : ",") + c;
    CLI::Validator member = CLI::IsMember(choices);
    member.description("");
    return text(dest, names, var, help)->check(member)->type_name(shown + "}");
  };

  flag("list_devices", "--list-devices", "列出可用麦克风设备");
  flag("list_loopback", "--list-loopback", "列出可用 loopback 设备");
  flag("list_tasks", "--list-tasks", "列出保存的任务");
  text("retranscribe", "--retranscribe,-r", r.retranscribe, "重新转写任务")->type_name("TASK_ID");
  text("delete", "--delete,-d", r.delete_task, "删除任务")->type_name("TASK_ID");
  flag("force", "--force,-f", "强制执行，不提示确认");
  flag("refresh_model_catalog", "--refresh-model-catalog", "刷新 app-owned model_catalog.json");
  flag("show_model_catalog", "--show-model-catalog", "显示 app-owned model_catalog.json 路径");
  flag("list_models", "--list-models", "列出可下载模型");
  text("download_model", "--download-model", r.download_model, "下载指定模型")->type_name("MODEL_ID");
  text("model_status", "--model-status", r.model_status, "查询指定模型安装状态")->type_name("MODEL_ID");
  text("catalog_source", "--catalog-source", r.catalog_source, "刷新 catalog 时使用的源文件");
  choice("model_kind", "--model-kind", r.model_kind, {"asr", "vad"}, "筛选 catalog 模型类型");
  flag("force_download", "--force-download", "强制重新下载并覆盖安装");
  b.opts.emplace_back("device", app.add_option("--device", r.device, "音频设备索引"));
  b.opts.emplace_back("cutoff", app.add_option("--cutoff", r.cutoff, "VAD 最大段落时长(秒)，达到此时长强制分割")
                                    );
  b.opts.emplace_back("start_buffer", app.add_option("--start-buffer", r.start_buffer, "启动缓冲时长(秒)，0 表示不缓冲")
                                          );
  choice("audio_source", "--audio-source,-a", r.audio_source, {"microphone", "loopback", "screencapture"},
         "音频源类型: microphone(麦克风) / loopback(BlackHole/WASAPI内录) / screencapture(macOS ScreenCaptureKit内录)");
  choice("vad_backend", "--vad-backend", r.vad_backend, {"silero"}, "VAD 后端 (当前仅支持 silero)");
  text("model_id", "--model-id", r.model_id, "逻辑模型 ID，例如 whisper-small / parakeet-tdt-0.6b-v3 / sensevoice-small");
  choice("engine", "--engine", r.engine, {"pywhispercpp", "sherpa-onnx"}, "ASR 引擎");
  text("distribution", "--distribution", r.distribution, "distribution ID，例如 pywhispercpp-ggml / sherpa-onnx-sensevoice");
  text("provider", "--provider", r.provider, "执行 provider，默认 auto；非 auto 仅作为提示性偏好");
  text("models_root", "--models-root", r.models_root, "受管模型根目录；默认使用应用自己的模型目录");
  text("source", "--source,-s", r.source, "源语言代码");
  text("target", "--target,-t", r.target, "目标语言代码");
  choice("translator_type", "--translator-type", r.translator_type, {"microsoft", "google", "deepl", "llm"},
         "翻译器类型 (默认: microsoft)");
  text("llm_provider", "--llm-provider", r.llm_provider, "LLM 供应商");
  text("llm_key", "--llm-key", r.llm_key, "LLM API 密钥");
  text("llm_base", "--llm-base", r.llm_base, "LLM 自定义 API 地址");
  text("llm_model", "--llm-model", r.llm_model, "LLM 模型名称");
  flag("openai_append", "--openai-append", "custom provider 时自动拼接 /chat/completions (默认)");
  flag("no_openai_append", "--no-openai-append", "custom provider 时直接使用 base_url 作为完整 URL");
  b.openai_on = b.at("openai_append");
  b.openai_off = b.at("no_openai_append");
  flag("transcribe_only", "--transcribe-only", "仅转录，不翻译");
  flag("translate", "--translate", "重新转写时翻译 SRT");
  flag("keep_audio", "--keep-audio,-k", "保存完整音频文件");
  flag("quiet", "--quiet,-q", "安静模式");
  flag("verbose", "--verbose,-v", "启用日志输出");
  choice("log_level", "--log-level", r.log_level, {"debug", "info", "warning", "error", "critical"}, "日志级别");
  return b;
}

CliArgs collect(const Bound& b) {
  const Raw& r = *b.raw;
  auto on = [&](const char* dest) { return b.at(dest)->count() > 0; };
  auto opt = [&](const char* dest, const std::string& v) -> std::optional<std::string> {
    if (!on(dest)) return std::nullopt;
    return v;
  };
  CliArgs a;
  a.list_devices = on("list_devices");
  a.list_loopback = on("list_loopback");
  a.list_tasks = on("list_tasks");
  a.retranscribe = opt("retranscribe", r.retranscribe);
  a.delete_task = opt("delete", r.delete_task);
  a.force = on("force");
  a.refresh_model_catalog = on("refresh_model_catalog");
  a.show_model_catalog = on("show_model_catalog");
  a.list_models = on("list_models");
  a.download_model = opt("download_model", r.download_model);
  a.model_status = opt("model_status", r.model_status);
  a.catalog_source = opt("catalog_source", r.catalog_source);
  a.model_kind = opt("model_kind", r.model_kind);
  a.force_download = on("force_download");
  if (on("device")) a.device = r.device;
  a.cutoff = r.cutoff;
  a.start_buffer = r.start_buffer;
  a.audio_source = r.audio_source;
  a.vad_backend = r.vad_backend;
  a.model_id = opt("model_id", r.model_id);
  a.engine = opt("engine", r.engine);
  a.distribution = opt("distribution", r.distribution);
  a.provider = opt("provider", r.provider);
  a.models_root = opt("models_root", r.models_root);
  a.source = r.source;
  a.target = r.target;
  a.translator_type = r.translator_type;
  a.llm_provider = r.llm_provider;
  a.llm_key = opt("llm_key", r.llm_key);
  a.llm_base = opt("llm_base", r.llm_base);
  a.llm_model = r.llm_model;
  // The one given last of --openai-append / --no-openai-append wins.
  for (const CLI::Option* o : b.app->parse_order()) {
    if (o == b.openai_on) a.openai_append = true;
    if (o == b.openai_off) a.openai_append = false;
  }
  a.transcribe_only = on("transcribe_only");
  a.translate = on("translate");
  a.keep_audio = on("keep_audio");
  a.quiet = on("quiet");
  a.verbose = on("verbose");
  a.log_level = r.log_level;
  return a;
}

}  // namespace

struct ArgParser::Impl {};

ArgParser::ArgParser() : impl_(std::make_unique<Impl>()) {}
ArgParser::~ArgParser() = default;
ArgParser::ArgParser(ArgParser&&) noexcept = default;
ArgParser& ArgParser::operator=(ArgParser&&) noexcept = default;

ParseResult ArgParser::parse(const std::vector<std::string>& argv) const {
  Bound b = make_app();
  ParseResult result;
  try {
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    b.app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.exit_code = 0;
    result.out = b.app->help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit_code = 2;
    result.err = b.formatter->make_usage(b.app.get(), kProgramName) + kProgramName +
                 ": error: " + e.what() + "\n";
    return result;
  }
  result.args = collect(b);
  return result;
}

std::string ArgParser::help() const { return make_app().app->help(); }

ArgParser build_parser() { return ArgParser(); }

Command select_command(const CliArgs& a) {
  if (a.list_devices) return Command::kListDevices;
  if (a.list_loopback) return Command::kListLoopback;
  if (a.list_tasks) return Command::kListTasks;
  if (a.refresh_model_catalog) return Command::kRefreshModelCatalog;
  if (a.show_model_catalog) return Command::kShowModelCatalog;
  if (a.list_models) return Command::kListModels;
  if (given(a.download_model)) return Command::kDownloadModel;
  if (given(a.model_status)) return Command::kModelStatus;
  if (given(a.retranscribe)) return Command::kRetranscribe;
  if (given(a.delete_task)) return Command::kDeleteTask;
  return Command::kRealtime;
}

// ---- texts ---------------------------------------------------------------------

std::string _format_size(int64_t n) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024.0, kGB = kMB * 1024.0;
  if (n < 1024) return std::to_string(n) + " B";
  const double d = static_cast<double>(n);
  if (d < kMB) return fixed(d / kKB, 1) + " KB";
  if (d < kGB) return fixed(d / kMB, 0) + " MB";
  return fixed(d / kGB, 1) + " GB";
}

std::string elapsed_prefix(double elapsed) {
  auto floor_mod = [](double a, double m) {
    double r = std::fmod(a, m);
    if (r < 0) r += m;
    return r;
  };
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
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string progress_line(const std::string& model_id, const std::string& status,
                          const voxmill::ProgressPayload& payload) {
  auto percent = [](double current, double total) { return fixed(total > 0 ? current / total * 100.0 : 0.0, 1); };
  auto width5 = [](std::string s) { return s.size() < 5 ? std::string(5 - s.size(), ' ') + s : s; };
  if (status == "downloading") {
    int64_t current = 0, total = 0;
    if (const auto* pair = voxmill::progress_pair(payload)) {
      current = pair->first;
      total = pair->second;
    } else {
      const Json* values = voxmill::progress_map(payload);
      if (!values || !values->is_array() || values->size() != 2) throw ValueError("下载进度必须是 (current, total) 两个数。");
      current = static_cast<int64_t>(number((*values)[0], "current"));
      total = static_cast<int64_t>(number((*values)[1], "total"));
    }
    return "[cyan]" + escape_markup(model_id) + "[/cyan] " +
           width5(percent(static_cast<double>(current), static_cast<double>(total))) + "% (" +
           _format_size(current) + " / " + _format_size(total) + ")";
  }
  if (status == "downloading_detail") {
    const Json* record = voxmill::progress_map(payload);
    const Json detail = record ? *record : Json::object();
    double target = 0.0, current = 0.0;
    if (detail.is_object() && detail.contains("target_size")) target = number(detail["target_size"], "target_size");
    if (target > 0) current = number(field(detail, "current_size"), "current_size");
    std::string filename = text_member(detail, "filename", "");
    if (filename.empty()) filename = "-";
    return "[blue]downloading_detail[/blue] " + width5(percent(current, target)) + "% " + escape_markup(filename);
  }
  std::string shown;
  if (const auto* pair = voxmill::progress_pair(payload)) {
    shown = "(" + std::to_string(pair->first) + ", " + std::to_string(pair->second) + ")";
  } else if (const Json* record = voxmill::progress_map(payload)) {
    shown = plain_text(*record);
  }
  return "[dim]" + escape_markup(status) + "[/dim] " + escape_markup(shown);
}

std::string device_line(const Json& device) {
  const std::string index = plain_text(field(device, "index"));
  const std::string name = plain_text(field(device, "name"));
  const std::string channels = plain_text(field(device, "channels"));
  const std::string rate = plain_text(field(device, "rate"));
  return escape_markup("[" + index + "] " + name + " (通道: " + channels + ", 采样率: " + rate + ")");
}

// ---- interrupts ----------------------------------------------------------------

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() { return g_interrupted.load(); }
void request_interrupt() { g_interrupted.store(true); }

LiveBlock::LiveBlock() {
  g_interrupted.store(false);
  g_live.store(true);
}
LiveBlock::~LiveBlock() { g_live.store(false); }

SigintIgnored::SigintIgnored() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &saved_);
}
SigintIgnored::~SigintIgnored() { ::sigaction(SIGINT, &saved_, nullptr); }

// ---- ready chime ---------------------------------------------------------------

void play_ready_sound(const ChimeSeams& seams) {
  try {
    const std::string platform = seams.platform.empty() ? get_platform() : seams.platform;
    if (platform == "windows") {
      if (seams.message_beep) {
        seams.message_beep();
      } else {
        system_message_beep();
      }
      return;
    }
    if (platform == "macos") {
      ProcessRunner& runner = seams.runner ? *seams.runner : system_process_runner();
      RunOptions o;
      o.timeout_s = 5.0;
      runner.run({"/bin/sh", "-c", "afplay /System/Library/Sounds/Glass.aiff &"}, o);
      return;
    }
    try {
      if (seams.play_tone) {
        seams.play_tone();
      } else {
        play_tone_through_portaudio();
      }
    } catch (...) {
      // No audio output here: the terminal's bell instead.
      if (seams.bell) {
        seams.bell();
      } else {
        write_fd(1, "\a");
      }
    }
  } catch (...) {
  }
}

// ---- the command line ----------------------------------------------------------

Cli::Cli(Console& console, CliSeams seams) : console_(console), seams_(std::move(seams)) {}

Cli::~Cli() = default;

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
  if (!parsed.args) {
    if (!parsed.out.empty()) console_.write_raw(parsed.out);
    if (!parsed.err.empty()) write_fd(2, parsed.err);
    return parsed.exit_code;
  }
  const CliArgs& args = *parsed.args;
  if (seams_.setup_logging) {
    seams_.setup_logging(args.verbose, args.log_level);
  } else {
    setup_logging(args.verbose, args.log_level);
  }
  run_command(args);
  return 0;
}

void Cli::run_command(const CliArgs& args) {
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
    Json config = t.is_object() && t.contains("config") ? t["config"] : Json::object();
    const Json upgraded = models().upgrade_legacy_task_config(config);
    std::string created = plain_text(field(t, "created_at"));
    const auto chars = characters(created);
    if (chars.size() > 19) {
      std::string cut;
      for (size_t i = 0; i < 19; ++i) cut += chars[i];
      created = cut;
    }
    table.add_row({plain_text(field(t, "task_id")), created, text_member(upgraded, "model_id", ""),
                   text_member(upgraded, "engine", ""), text_member(upgraded, "audio_source", "microphone"),
                   fixed(number(field(t, "duration"), "duration"), 1), plain_text(field(t, "result_count")),
                   plain_text(field(t, "status"))});
  }
  console_.print_table(table);
}

void Cli::cmd_refresh_model_catalog(const CliArgs& args) {
  const std::string path = models().refresh_model_catalog(args.catalog_source);
  console_.print("[green]模型目录已刷新: " + escape_markup(path) + "[/green]");
}

void Cli::cmd_show_model_catalog() {
  console_.print("[bold]model_catalog.json:[/bold] " + escape_markup(models().get_model_catalog_path()));
  console_.print("[bold]model_state.json:[/bold] " + escape_markup(models().get_model_state_path()));
}

void Cli::cmd_list_models(const CliArgs& args) {
  Table table;
  table.title = "可下载模型";
  table.columns = {{"model_id", "cyan"}, {"distribution", "cyan"}, {"family", "yellow"}, {"engine", "magenta"},
                   {"kind", "blue"},     {"大小", "green"},         {"状态", "yellow"},   {"说明", ""}};
  const std::vector<Json> rows = models().list_downloadable_models(args.model_kind, args.models_root);
  for (const auto& row : rows) {
    const Json size = row.is_object() && row.contains("artifact_size") ? row["artifact_size"] : Json();
    int64_t bytes = 0;
    if (!is_empty(size)) {
      if (!size.is_number()) throw TypeError("size_bytes 必须是整数");
      bytes = size.is_number_float() ? static_cast<int64_t>(std::trunc(size.get<double>())) : size.get<int64_t>();
    }
    auto cell = [&](const char* key) {
      const Json& v = field(row, key);
      return v.is_null() ? std::string() : plain_text(v);
    };
    table.add_row({cell("model_id"), cell("distribution"), cell("family"), cell("engine"), cell("kind"),
                   _format_size(bytes), cell("status"), cell("description")});
  }
  const std::string root = given(args.models_root) ? *args.models_root : models().get_model_dir();
  console_.print("[bold]models_root:[/bold] " + escape_markup(root));
  console_.print("[bold]model_catalog:[/bold] " + escape_markup(models().get_model_catalog_path()));
  console_.print("[bold]model_state:[/bold] " + escape_markup(models().get_model_state_path()));
  console_.print_table(table);
}

void Cli::cmd_download_model(const CliArgs& args) {
  if (!given(args.download_model) || !given(args.distribution)) {
    throw ValueError("下载模型时必须同时提供 --download-model 与 --distribution。");
  }
  const std::string model_id = *args.download_model;
  console_.print("[bold]下载模型:[/bold] " + escape_markup(model_id + " / " + *args.distribution));
  const std::string root = given(args.models_root) ? *args.models_root : models().get_model_dir();
  console_.print(escape_markup("模型根目录: " + root));
  weightkit::InstallOptions o;
  o.distribution = args.distribution;
  o.engine = args.engine;
  o.provider = args.provider;
  o.models_root = args.models_root;
  o.force = args.force_download;
  o.progress_callback = [this, model_id](const std::string& status, const voxmill::ProgressPayload& payload) {
    console_.print(progress_line(model_id, status, payload));
  };
  const std::string entry = models().download_model(model_id, o);
  console_.print("[green]下载完成，入口路径: " + escape_markup(entry) + "[/green]");
}

void Cli::cmd_model_status(const CliArgs& args) {
  if (!given(args.model_status) || !given(args.distribution)) {
    throw ValueError("查询状态时必须同时提供 --model-status 与 --distribution。");
  }
  const Json status = models().get_model_install_status(
      *args.model_status, weightkit::ModelQuery{args.distribution, args.engine, args.provider, args.models_root},
      /*verify_paths=*/true);
  for (const auto& [key, value] : status.items()) console_.print(escape_markup(key + ": " + plain_text(value)));
}

void Cli::cmd_retranscribe(const CliArgs& args) {
  const std::string task_id = args.retranscribe.value_or("");
  console_.print("[bold]重新转写任务: " + escape_markup(task_id) + "[/bold]");
  RetranscribeOptions o;
  o.translate = args.translate;
  o.translator_type = args.translator_type;
  o.target_lang = args.target;
  o.llm_provider = args.llm_provider;
  o.llm_model = args.llm_model;
  o.llm_key = args.llm_key;
  o.llm_base = args.llm_base;
  o.openai_append = args.openai_append;
  if (given(args.model_id)) o.model_id = args.model_id;
  if (given(args.distribution)) o.distribution = args.distribution;
  if (given(args.engine)) o.engine = args.engine;
  if (given(args.provider)) o.provider = args.provider;
  if (given(args.models_root)) o.models_root = args.models_root;
  try {
    // An id that is not a task id never reaches a path.
    if (!is_task_id(task_id)) throw FileNotFoundError("任务不存在: " + task_id);
    const RetranscribeResult r = engine().retranscribe(task_id, o);
    console_.print("\n[bold green]转写完成![/bold green]");
    console_.print(escape_markup("模型: " + r.model_id + " + " + r.engine));
    console_.print(escape_markup("Provider: " + r.provider.value_or("auto")));
    console_.print(escape_markup("模型根目录: " + r.models_root));
    console_.print(escape_markup("时长: " + fixed(r.duration, 2) + "秒"));
    console_.print(escape_markup("耗时: " + fixed(r.elapsed_time, 2) + "秒"));
    console_.print(escape_markup("字幕文件: " + r.srt_path.value_or("N/A")));
    if (given(r.translated_srt_path)) console_.print(escape_markup("翻译字幕: " + *r.translated_srt_path));
    console_.print("\n[bold]完整文本:[/bold]");
    console_.print(escape_markup(r.full_text));
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kFileNotFound) {
      console_.print("[red]错误: " + escape_markup(e.what()) + "[/red]");
    } else {
      console_.print("[red]转写失败: " + escape_markup(e.what()) + "[/red]");
    }
  } catch (const std::exception& e) {
    console_.print("[red]转写失败: " + escape_markup(e.what()) + "[/red]");
  }
}

void Cli::cmd_delete_task(const CliArgs& args) {
  const std::string task_id = args.delete_task.value_or("");
  const std::string missing = "[red]任务不存在: " + escape_markup(task_id) + "[/red]";
  // Only a task id names a task directory: ".", "..", paths and other texts never reach the disk.
  if (!is_task_id(task_id)) {
    console_.print(missing);
    return;
  }
  try {
    engine().jobbook().load_task(task_id);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kFileNotFound) throw;
    console_.print(missing);
    return;
  }
  if (!args.force) {
    std::istream& in = seams_.input ? *seams_.input : std::cin;
    const std::optional<std::string> answer =
        console_.input("[yellow]确认删除任务 " + escape_markup(task_id) + "? (y/N): [/yellow]", in);
    if (!answer) throw RuntimeError("等待确认时输入已结束");
    std::string lower = *answer;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "y") {
      console_.print("已取消");
      return;
    }
  }
  try {
    engine().jobbook().delete_task(task_id);
    console_.print("[green]已删除任务: " + escape_markup(task_id) + "[/green]");
  } catch (const std::exception& e) {
    console_.print("[red]删除失败: " + escape_markup(e.what()) + "[/red]");
  }
}

bool Cli::explain_missing_models(const std::string& model_id, const std::string& distribution,
                                 const std::string& engine_key, const std::string& models_root) {
  auto& mm = models();
  // Installed means recorded in the state file, or held by the model store
  // (a copy put there by hand or by the legacy-layout migration): what the
  // engine would load without downloading anything.
  auto installed = [&](const std::string& id, const weightkit::ModelQuery& q) {
    if (mm.is_model_downloaded(id, q)) return true;
    try {
      mm.context().library.require_runtime_api().get_installed_model(id, q);
      return true;
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::kFileNotFound || e.kind() == ErrorKind::kValue || e.kind() == ErrorKind::kKey) {
        return false;
      }
      throw;
    }
  };
  const bool asr_ok = installed(model_id, weightkit::ModelQuery{distribution, engine_key, std::nullopt, models_root});
  const bool vad_ok =
      installed(kVadModelId, weightkit::ModelQuery{std::string(kVadDistribution), std::nullopt, std::nullopt, models_root});
  if (asr_ok && vad_ok) return false;
  const std::string root_arg = " --models-root " + models_root;
  if (!asr_ok) {
    console_.print("[bold red]" + escape_markup("未安装语音识别模型: " + model_id + " / " + distribution) + "[/bold red]");
    console_.print(escape_markup("  下载安装: sonara --download-model " + model_id + " --distribution " + distribution +
                                 root_arg));
    if (model_id == "whisper-small" && distribution == "pywhispercpp-ggml") {
      console_.print(escape_markup("  已有模型文件: 把 ggml-small.bin 放到 " + models_root +
                                   "/ 下，下次启动时自动迁移到受管目录"));
    }
  }
  if (!vad_ok) {
    console_.print("[bold red]" + escape_markup(std::string("未安装语音活动检测模型: ") + kVadModelId + " / " +
                                                kVadDistribution) +
                   "[/bold red]");
    console_.print(escape_markup(std::string("  下载安装: sonara --download-model ") + kVadModelId +
                                 " --distribution " + kVadDistribution + root_arg));
    console_.print(escape_markup("  已有模型文件: 把 silero_vad.onnx 放到 " + models_root +
                                 "/vad/silero_vad_v4.onnx，下次启动时自动迁移到受管目录"));
  }
  return true;
}

void Cli::cmd_realtime(const CliArgs& args) {
  auto& mm = models();
  const weightkit::ResolvedModel def = mm.get_default_model();
  // A model named without an engine takes that model's own default engine:
  // the default model's engine key fits only the default model.
  const std::string model_id = given(args.model_id) ? *args.model_id : def.model_id;
  std::optional<std::string> engine_key;
  if (given(args.engine)) {
    engine_key = args.engine;
  } else if (!given(args.model_id) || *args.model_id == def.model_id) {
    engine_key = def.engine;
  }
  const weightkit::ResolvedModel r =
      mm.resolve_asr_model({model_id, args.distribution, engine_key, args.provider, args.models_root});

  if (explain_missing_models(r.model_id, r.distribution, r.engine, r.models_root)) {
    throw FileNotFoundError("模型未安装: " + r.model_id + " / " + r.distribution + " (模型根目录: " + r.models_root + ")");
  }

  engine().set_callback([this](const SubtitleResult& result) { on_subtitle(result); });
  if (args.transcribe_only) {
    console_.print("[yellow]翻译已禁用 (--transcribe-only)[/yellow]");
  } else if (args.translator_type == "llm") {
    if (!given(args.llm_key)) {
      console_.print("[red]错误: LLM翻译器需要 --llm-key 参数[/red]");
      return;
    }
    TranslatorOptions t;
    t.translator_type = "llm";
    t.source_lang = args.source;
    t.target_lang = args.target;
    t.llm_provider = args.llm_provider;
    t.llm_model = args.llm_model;
    t.llm_key = args.llm_key;
    t.llm_base = args.llm_base;
    t.openai_append = args.openai_append;
    engine().set_translator(t);
  } else {
    TranslatorOptions t;
    t.translator_type = args.translator_type;
    t.source_lang = args.source;
    t.target_lang = args.target;
    engine().set_translator(t);
  }

  console_.print("[bold]启动 Sonara...[/bold]");
  console_.print(escape_markup("模型: " + r.model_id + " / " + r.distribution + " + " + r.engine +
                               ", provider: " + r.provider + ", 音源: " + args.audio_source +
                               ", VAD: " + args.vad_backend));
  console_.print(escape_markup("模型根目录: " + r.models_root));
  console_.print(escape_markup("源语言: " + args.source + ", 目标语言: " + args.target +
                               ", cutoff: " + py_float_repr(args.cutoff) +
                               "s, 启动缓冲: " + py_float_repr(args.start_buffer) + "s"));
  if (args.keep_audio) console_.print("[bold cyan]任务保存已启用[/bold cyan]");

  {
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
        std::this_thread::sleep_for(seams_.wait_step);
        // A task the engine ended itself (its audio source failed) is not
        // left waiting for a Ctrl+C that would change nothing.
        if (!interrupt_requested() && !engine().is_running()) throw RuntimeError("实时任务已意外结束（音频源已停止）");
      }
      auto session = engine().current_session();
      if (session) {
        console_.print("\n[bold yellow]" + escape_markup("正在停止... (任务ID: " + session->task_id + ")") +
                       "[/bold yellow]");
      } else {
        console_.print("\n[bold yellow]正在停止...[/bold yellow]");
      }
    } catch (const std::exception& e) {
      console_.print("[bold red]错误: " + escape_markup(e.what()) + "[/bold red]");
    }

    SigintIgnored ignored;
    const std::optional<Json> record = engine().stop();
    if (record && !is_empty(*record)) {
      const std::string task_id = plain_text(field(*record, "task_id"));
      const std::string duration = round1_text(field(*record, "duration"));
      const std::string count = plain_text(field(*record, "result_count"));
      console_.print("\n[bold green]" + escape_markup("任务已保存: " + task_id) + "[/bold green]");
      console_.print(escape_markup("时长: " + duration + "秒, 结果数: " + count));
    }
  }
}

void Cli::on_subtitle(const SubtitleResult& result) {
  std::string prefix;
  const std::optional<double> start = engine_ ? engine_->task_start_time() : std::nullopt;
  if (start && *start != 0.0) {
    const Clock& clock = seams_.clock ? *seams_.clock : system_clock();
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    prefix = "[dim]" + escape_markup(elapsed_prefix(now - *start)) + "[/dim] ";
  }
  console_.print(prefix + "[bold green]" + escape_markup("[" + result.source + "]") + "[/bold green] " +
                 escape_markup(result.text));
  if (!result.translated.empty()) {
    console_.print(prefix + "[bold blue]" + escape_markup("[" + result.target + "]") + "[/bold blue] " +
                   escape_markup(result.translated));
  }
}

int run_program(int argc, char** argv) {
  set_basedir_from_executable();
  install_interrupt_handler();
  Console console(STDOUT_FILENO);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    Cli cli(console);
    return cli.main(args);
  } catch (...) {
    write_fd(STDOUT_FILENO, "致命错误: " + error_text(std::current_exception()) + "\n");
    return 1;
  }
}

}  // namespace sonara::cli
