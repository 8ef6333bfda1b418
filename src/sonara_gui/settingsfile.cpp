#include "sonara_gui/settingsfile.h"

#include <toml.hpp>
#include <tsl/ordered_map.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/fileread.h"
#include "common/textform.h"
#include "sonara_gui/settingsfile_internal.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {

namespace fs = std::filesystem;

namespace {

using TValue = toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector>;
using TTable = TValue::table_type;
using TArray = TValue::array_type;

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---- TOML <-> JSON ---------------------------------------------------------

template <typename T>
std::string stream_text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Json to_json(const TValue& v) {
  switch (v.type()) {
    case toml::value_t::table: {
      Json out = Json::object();
      for (const auto& [k, child] : v.as_table()) out[k] = to_json(child);
      return out;
    }
    case toml::value_t::array: {
      Json out = Json::array();
      for (const auto& child : v.as_array()) out.push_back(to_json(child));
      return out;
    }
    case toml::value_t::string: return Json(v.as_string().str);
    case toml::value_t::integer: return Json(static_cast<int64_t>(v.as_integer()));
    case toml::value_t::floating: return Json(static_cast<double>(v.as_floating()));
    case toml::value_t::boolean: return Json(v.as_boolean());
    case toml::value_t::offset_datetime: return Json(stream_text(v.as_offset_datetime()));
    case toml::value_t::local_datetime: return Json(stream_text(v.as_local_datetime()));
    case toml::value_t::local_date: return Json(stream_text(v.as_local_date()));
    case toml::value_t::local_time: return Json(stream_text(v.as_local_time()));
    case toml::value_t::empty: break;
  }
  return Json();
}

TValue from_json(const Json& j, const std::string& key) {
  switch (j.type()) {
    case Json::value_t::object: {
      TValue out = TValue(TTable{});
      for (const auto& [k, child] : j.items()) out.as_table()[k] = from_json(child, key);
      return out;
    }
    case Json::value_t::array: {
      TValue out = TValue(TArray{});
      for (const auto& child : j) out.as_array().push_back(from_json(child, key));
      return out;
    }
    case Json::value_t::string: return TValue(j.get<std::string>());
    case Json::value_t::boolean: return TValue(j.get<bool>());
    case Json::value_t::number_integer: return TValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ValueError("配置值超出整数范围: " + key);
      }
      return TValue(static_cast<int64_t>(u));
    }
    case Json::value_t::number_float: return TValue(j.get<double>());
    default: break;
  }
  throw ValueError("配置值不能为空 (null): " + key);
}

// The new value keeps the comments of the value it replaces, entry by entry
// where both are tables.
void carry_comments(const TValue& old_value, TValue& new_value) {
  if (new_value.comments().empty()) new_value.comments() = old_value.comments();
  if (!old_value.is_table() || !new_value.is_table()) return;
  const auto& old_table = old_value.as_table();
  for (auto it = new_value.as_table().begin(); it != new_value.as_table().end(); ++it) {
    auto found = old_table.find(it->first);
    if (found != old_table.end()) carry_comments(found->second, it.value());
  }
}

// ---- writer -----------------------------------------------------------------

bool is_bare_key(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A basic string; invalid UTF-8 handed in by a caller is replaced, so the file
// always reads back.
std::string quote(const std::string& raw) {
  const std::string s = sanitize_utf8(raw);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string format_key(const std::string& k) { return is_bare_key(k) ? k : quote(k); }

std::string format_path(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ".";
    out += format_key(path[i]);
  }
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return py_float_repr(d);
}

std::string inline_value(const TValue& v) {
  switch (v.type()) {
    case toml::value_t::table: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, child] : v.as_table()) {
        out += first ? " " : ", ";
        first = false;
        out += format_key(k) + " = " + inline_value(child);
      }
      out += first ? "}" : " }";
      return out;
    }
    case toml::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& child : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += inline_value(child);
      }
      return out + "]";
    }
    case toml::value_t::string: return quote(v.as_string().str);
    case toml::value_t::integer: return std::to_string(v.as_integer());
    case toml::value_t::floating: return format_float(v.as_floating());
    case toml::value_t::boolean: return v.as_boolean() ? "true" : "false";
    case toml::value_t::offset_datetime: return stream_text(v.as_offset_datetime());
    case toml::value_t::local_datetime: return stream_text(v.as_local_datetime());
    case toml::value_t::local_date: return stream_text(v.as_local_date());
    case toml::value_t::local_time: return stream_text(v.as_local_time());
    case toml::value_t::empty: break;
  }
  return "\"\"";
}

bool is_array_of_tables(const TValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const auto& e : v.as_array()) {
    if (!e.is_table()) return false;
  }
  return true;
}

void write_comments(std::string& out, const TValue& v) {
  for (const auto& c : v.comments()) out += "#" + c + "\n";
}

// Plain entries first (TOML puts everything after a header into that table),
// then sub-tables and arrays of tables in their order, each under its header.
void write_table(std::string& out, const TValue& table, std::vector<std::string>& path) {
  for (const auto& [k, v] : table.as_table()) {
    if (v.is_table() || is_array_of_tables(v)) continue;
    write_comments(out, v);
    out += format_key(k) + " = " + inline_value(v) + "\n";
  }
  for (const auto& [k, v] : table.as_table()) {
    if (v.is_table()) {
      path.push_back(k);
      bool has_plain = false;
      for (const auto& [ck, cv] : v.as_table()) {
        if (!cv.is_table() && !is_array_of_tables(cv)) has_plain = true;
      }
      if (has_plain || v.as_table().empty() || !v.comments().empty()) {
        if (!out.empty()) out += "\n";
        write_comments(out, v);
        out += "[" + format_path(path) + "]\n";
      }
      write_table(out, v, path);
      path.pop_back();
    } else if (is_array_of_tables(v)) {
      path.push_back(k);
      bool first = true;
      for (const auto& element : v.as_array()) {
        if (!out.empty()) out += "\n";
        if (first) write_comments(out, v);
        first = false;
        write_comments(out, element);
        out += "[[" + format_path(path) + "]]\n";
        write_table(out, element, path);
      }
      path.pop_back();
    }
  }
}

// ---- reader limits -----------------------------------------------------------

// The deepest nesting below `v` (a scalar is 0), counted no further than `limit`.
int nesting_of(const TValue& v, int limit) {
  if (limit < 0) return 0;
  int deepest = 0;
  if (v.is_table()) {
    for (const auto& [k, child] : v.as_table()) deepest = std::max(deepest, 1 + nesting_of(child, limit - 1));
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) deepest = std::max(deepest, 1 + nesting_of(child, limit - 1));
  }
  return deepest;
}

std::string local_stamp(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// How many copies of an unreadable file are kept aside: the newest ones.
constexpr size_t kKeptBrokenCopies = 3;

// The copies of `path` kept aside ("<name>.broken-<YYYYmmdd-HHMMSS>" and its
// "-<n>" variants for one second), oldest first. Other files are not ours.
std::vector<fs::path> broken_copies_of(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".broken-";
  auto all_digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  struct Copy {
    std::string stamp;
    unsigned long n;
    fs::path path;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.size() < 15 || !all_digits(rest.substr(0, 8)) || rest[8] != '-' || !all_digits(rest.substr(9, 6))) continue;
    const std::string_view more = rest.substr(15);
    unsigned long n = 1;  // the first copy of its second has no number
    if (!more.empty()) {
      if (more[0] != '-' || !all_digits(more.substr(1)) || more.size() > 6) continue;
      n = std::stoul(std::string(more.substr(1)));
    }
    copies.push_back({std::string(rest.substr(0, 15)), n, it->path()});
  }
  std::sort(copies.begin(), copies.end(),
            [](const Copy& a, const Copy& b) { return std::tie(a.stamp, a.n) < std::tie(b.stamp, b.n); });
  std::vector<fs::path> out;
  for (auto& c : copies) out.push_back(std::move(c.path));
  return out;
}

// Whether two files hold the same bytes (false when either cannot be read).
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  try {
    return read_text_file(a, size) == read_text_file(b, size);
  } catch (const std::exception&) {
    return false;
  }
}

// What a user reads for a value's kind.
const char* kind_name(const TValue& v) {
  switch (v.type()) {
    case toml::value_t::table: return "表";
    case toml::value_t::array: return "数组";
    case toml::value_t::string: return "文本";
    case toml::value_t::integer: return "整数";
    case toml::value_t::floating: return "小数";
    case toml::value_t::boolean: return "布尔值";
    case toml::value_t::empty: break;
    default: return "日期时间";
  }
  return "空值";
}

// Whether a value of the file may stand where `expected` is: the same kind,
// or an integer where a float is.
bool fits(const TValue& found, const TValue& expected) {
  if (found.type() == expected.type()) return true;
  return found.is_integer() && expected.is_floating();
}

std::string join_key(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

}  // namespace

// ---- the lexical pre-check ---------------------------------------------------

void check_toml_nesting(std::string_view text, int max_nesting) {
  enum class Frame { kArray, kInline };
  std::vector<Frame> stack;
  bool key_context = true;  // reading a key (line start, header, after "{" or "," in an inline table)
  bool in_header = false;
  int key_parts = 1;
  const size_t n = text.size();
  auto too_deep = [&] { throw ValueError("配置文件嵌套过深 (上限 " + std::to_string(max_nesting) + " 层)"); };
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool basic = c == '"';
      const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      i += triple ? 3 : 1;
      for (; i < n; ++i) {
        if (basic && text[i] == '\\') {
          ++i;
          continue;
        }
        if (text[i] == c && (!triple || (i + 2 < n && text[i + 1] == c && text[i + 2] == c))) {
          if (triple) i += 2;
          break;
        }
        if (!triple && text[i] == '\n') break;
      }
      continue;
    }
    if (key_context) {
      if (c == '.') {
        if (++key_parts > max_nesting) too_deep();
      } else if (c == '=') {
        key_context = false;
      } else if (c == '[' && stack.empty() && !in_header) {
        in_header = true;
      } else if (c == ']' && in_header) {
        in_header = false;
        key_context = false;
      } else if (c == '}' && !stack.empty() && stack.back() == Frame::kInline) {
        stack.pop_back();
        key_context = false;
      } else if (c == '\n' && stack.empty()) {
        key_parts = 1;
        in_header = false;
      }
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        stack.push_back(c == '[' ? Frame::kArray : Frame::kInline);
        if (static_cast<int>(stack.size()) > max_nesting) too_deep();
        if (c == '{') {
          key_context = true;
          key_parts = 1;
        }
        break;
      case ']':
        if (!stack.empty() && stack.back() == Frame::kArray) stack.pop_back();
        break;
      case '}':
        if (!stack.empty() && stack.back() == Frame::kInline) stack.pop_back();
        break;
      case ',':
        if (!stack.empty() && stack.back() == Frame::kInline) {
          key_context = true;
          key_parts = 1;
        }
        break;
      case '\n':
        if (stack.empty()) {
          key_context = true;
          key_parts = 1;
        }
        break;
      default: break;
    }
  }
}

namespace {

TValue parse_document(const std::string& text, const std::string& name, int max_nesting) {
  if (!is_valid_utf8(text)) throw ValueError("配置文件不是有效的 UTF-8 文本");
  check_toml_nesting(text, max_nesting);
  std::istringstream in(text);
  TValue doc = toml::parse<toml::preserve_comments, tsl::ordered_map, std::vector>(in, name);
  if (nesting_of(doc, max_nesting + 1) > max_nesting) {
    throw ValueError("配置文件嵌套过深 (上限 " + std::to_string(max_nesting) + " 层)");
  }
  return doc;
}

std::string render_document(const TValue& doc) {
  std::string text;
  std::vector<std::string> path;
  write_table(text, doc, path);
  return text;
}

}  // namespace

std::string settings_text_refusal(const std::string& text, uint64_t max_file_bytes, int max_nesting) {
  if (text.size() > max_file_bytes) {
    return "内容超出配置文件的读取上限（" + std::to_string(text.size()) + " 字节，上限 " +
           std::to_string(max_file_bytes) + " 字节），请缩短过长的名称或内容";
  }
  try {
    const TValue doc = parse_document(text, "config.toml", max_nesting);
    if (!doc.is_table()) return "写出的配置文件无法读回（顶层不是表）";
  } catch (const ValueError& e) {
    return "写出的配置文件无法读回（" + std::string(e.what()) + "）";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return "写出的配置文件无法读回（" + shown_text(utf8_head(what.substr(0, what.find('\n')), 200)) + "）";
  }
  return "";
}

Json parse_settings_text(const std::string& text, int max_nesting) {
  return to_json(parse_document(text, "config.toml", max_nesting));
}

std::string render_settings_text(const Json& config) {
  if (!config.is_object()) throw TypeError("配置必须是表");
  return render_document(from_json(config, "<config>"));
}

// ---- the store ---------------------------------------------------------------

struct TomlConfigManager::Impl {
  TomlConfigOptions options;
  mutable std::mutex mu;
  TValue data = TValue(TTable{});  // guarded by mu
  // An unreadable file that could not be moved aside: saves would destroy it.
  bool protect_file = false;  // guarded by mu
  // Keys already warned about as holding a value of the wrong kind since the
  // last load (each value is named once); guarded by mu.
  std::set<std::string> warned;
  // A copy of the file as loaded is kept (once per load) before a value of the
  // wrong kind in it is replaced; guarded by mu.
  bool copy_kept = false;

  void warn_kind(const std::string& key, const TValue& found, const char* expected) {
    if (!warned.insert(key).second) return;
    logger().warning("配置项 %s 的类型不正确 (应为%s, 实为%s), 已忽略该值", key, expected, kind_name(found));
  }

  // Walks the defaults: every value of the file whose kind differs from its
  // default's is named once.
  void check_kinds(const TValue& found, const TValue& expected, const std::string& prefix) {
    if (!found.is_table() || !expected.is_table()) return;
    for (const auto& [k, want] : expected.as_table()) {
      auto it = found.as_table().find(k);
      if (it == found.as_table().end()) continue;
      const std::string key = join_key(prefix, k);
      if (!fits(it->second, want)) {
        warn_kind(key, it->second, kind_name(want));
      } else if (want.is_table()) {
        check_kinds(it->second, want, key);
      }
    }
  }

  fs::path broken_name(const fs::path& path) {
    const Clock& clock = options.clock ? *options.clock : system_clock();
    const std::string base = path.string() + ".broken-" + local_stamp(clock.now());
    fs::path target = base;
    std::error_code ec;
    for (int i = 2; fs::exists(target, ec) && i < 100; ++i) target = base + "-" + std::to_string(i);
    return target;
  }

  // The newest copy aside when it already holds exactly the file's bytes: a
  // file that stays the same from start to start is kept once, not once per
  // start.
  std::optional<fs::path> same_copy(const fs::path& path) {
    const std::vector<fs::path> copies = broken_copies_of(path);
    if (!copies.empty() && same_bytes(path, copies.back())) return copies.back();
    return std::nullopt;
  }

  // Only the newest copies aside are kept; older ones go.
  void prune_copies(const fs::path& path) {
    std::vector<fs::path> copies = broken_copies_of(path);
    for (size_t i = 0; i + kKeptBrokenCopies < copies.size(); ++i) {
      std::error_code ec;
      fs::remove(copies[i], ec);
      if (ec) logger().warning("无法删除旧的配置文件副本 %s: %s", copies[i].string(), ec.message());
    }
  }

  // Before a value of the wrong kind is replaced in memory (and so, at the next
  // save, in the file), the file as the user left it is copied aside. A copy
  // that cannot be made protects the file from saves.
  void keep_copy(const fs::path& path) {
    if (copy_kept) return;
    copy_kept = true;
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    if (const auto kept = same_copy(path)) {
      logger().warning("配置文件中有类型不正确的值将被替换, 原文件已另存为: %s", kept->string());
      return;
    }
    const fs::path target = broken_name(path);
    fs::copy_file(path, target, fs::copy_options::none, ec);
    if (ec) {
      protect_file = true;
      logger().error("无法另存类型不正确的配置文件 %s: %s", path.string(), ec.message());
      return;
    }
    logger().warning("配置文件中有类型不正确的值将被替换, 原文件已另存为: %s", target.string());
    prune_copies(path);
  }

  bool save_locked(const fs::path& path) {
    if (protect_file) {
      logger().error("保存配置文件失败: %s", "无法读取的配置文件未能另存, 为保护其内容不予覆盖: " + path.string());
      return false;
    }
    try {
      const std::string text = render_document(data);
      // What this store's own reader would refuse at the next start is never
      // written: the file keeps what it held.
      if (std::string why = settings_text_refusal(text, options.max_file_bytes, options.max_nesting); !why.empty()) {
        logger().error("保存配置文件失败: %s", "设置未保存：" + why + ": " + path.string());
        return false;
      }
      AtomicWriteOptions write;
      write.mode = 0600;  // the file may hold access keys
      write.before_rename = options.before_replace;
      write_text_atomic(path, text, write);
      return true;
    } catch (const std::exception& e) {
      logger().error("保存配置文件失败: %s", std::string(e.what()));
      return false;
    }
  }

  // Moves an unreadable file aside so the defaults can be saved without losing it.
  // What is no regular file (a FIFO, a device, or a link to one) is neither
  // moved nor copied: it stays, and saves leave it alone.
  void move_aside(const fs::path& path) {
    if (is_non_regular_file(path)) {
      protect_file = true;
      return;
    }
    if (const auto kept = same_copy(path)) {
      // Its bytes are already kept: the save may replace it.
      logger().warning("无法读取的配置文件已另存为: %s", kept->string());
      return;
    }
    const fs::path target = broken_name(path);
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
      protect_file = true;
      logger().error("无法另存无法读取的配置文件 %s: %s", path.string(), ec.message());
      return;
    }
    logger().warning("无法读取的配置文件已另存为: %s", target.string());
    prune_copies(path);
  }
};

TomlConfigManager::TomlConfigManager(const std::string& config_dir, const std::string& config_name,
                                     TomlConfigOptions options)
    : config_path_(fs::path(config_dir) / config_name), impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

TomlConfigManager::~TomlConfigManager() = default;

void TomlConfigManager::load_config(const std::optional<Json>& default_config) {
  TValue defaults = TValue(TTable{});
  if (default_config && !default_config->is_null()) {
    if (!default_config->is_object()) throw TypeError("默认配置必须是表");
    defaults = from_json(*default_config, "<default>");
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->protect_file = false;
  impl_->warned.clear();
  impl_->copy_kept = false;
  if (!fs::exists(config_path_)) {  // an error of the test itself reaches the caller
    impl_->data = std::move(defaults);
    impl_->save_locked(config_path_);
    return;
  }
  try {
    std::string text;
    try {
      text = read_text_file(config_path_, impl_->options.max_file_bytes);
    } catch (const FileTooLongError& e) {
      throw ValueError("配置文件过大: " + std::to_string(e.size()) + " 字节 (上限 " +
                       std::to_string(impl_->options.max_file_bytes) + ")");
    }
    TValue doc = parse_document(text, config_path_.filename().string(), impl_->options.max_nesting);
    if (!doc.is_table()) throw ValueError("配置文件的顶层不是表");
    impl_->check_kinds(doc, defaults, "");
    impl_->data = std::move(doc);
    return;
  } catch (const std::exception& e) {
    logger().warning("配置文件加载失败: %s, 将使用默认配置", std::string(e.what()));
  }
  impl_->data = std::move(defaults);
  impl_->move_aside(config_path_);
  if (!impl_->protect_file) impl_->save_locked(config_path_);
}

bool TomlConfigManager::save_config() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->save_locked(config_path_);
}

std::string TomlConfigManager::save_refusal() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const std::string why =
      settings_text_refusal(render_document(impl_->data), impl_->options.max_file_bytes, impl_->options.max_nesting);
  return why.empty() ? why : "设置未保存：" + why;
}

std::optional<Json> TomlConfigManager::get_item(const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const TValue* cur = &impl_->data;
  std::string walked;
  for (const auto& part : split_key(key)) {
    if (!cur->is_table()) {
      impl_->warn_kind(walked, *cur, "表");  // a table was expected on the way
      return std::nullopt;
    }
    walked = join_key(walked, part);
    const auto& table = cur->as_table();
    auto it = table.find(part);
    if (it == table.end()) return std::nullopt;
    cur = &it->second;
  }
  return to_json(*cur);
}

Json TomlConfigManager::get(const std::string& key, const Json& fallback) const {
  std::optional<Json> v = get_item(key);
  return v ? std::move(*v) : fallback;
}

void TomlConfigManager::set_item(const std::string& key, const Json& value) {
  TValue converted = from_json(value, key);  // before the lock: a refused value changes nothing
  const std::vector<std::string> parts = split_key(key);
  // What the reader would refuse must not get into the file.
  const int depth = static_cast<int>(parts.size()) + nesting_of(converted, impl_->options.max_nesting + 1);
  if (depth > impl_->options.max_nesting) {
    throw ValueError("配置项嵌套过深 (上限 " + std::to_string(impl_->options.max_nesting) + " 层): " + key);
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  TValue* cur = &impl_->data;
  std::string walked;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto& table = cur->as_table();
    walked = join_key(walked, parts[i]);
    auto it = table.find(parts[i]);
    if (it == table.end()) {
      it = table.insert({parts[i], TValue(TTable{})}).first;
    } else if (!it->second.is_table()) {
      impl_->warn_kind(walked, it->second, "表");
      impl_->keep_copy(config_path_);
      std::vector<std::string> comments(it->second.comments().begin(), it->second.comments().end());
      it.value() = TValue(TTable{});
      it.value().comments().assign(comments.begin(), comments.end());
    }
    cur = &it.value();
  }
  auto& table = cur->as_table();
  auto it = table.find(parts.back());
  if (it == table.end()) {
    table.insert({parts.back(), std::move(converted)});
  } else {
    // A value of another kind is what the file held by mistake (`port =
    // "eighty"`): the user's file is kept before it is replaced.
    if (!fits(it->second, converted) && !fits(converted, it->second)) {
      impl_->warn_kind(key, it->second, kind_name(converted));
      impl_->keep_copy(config_path_);
    }
    carry_comments(it->second, converted);
    it.value() = std::move(converted);
  }
}

bool TomlConfigManager::erase_item(const std::string& key) {
  const std::vector<std::string> parts = split_key(key);
  std::lock_guard<std::mutex> lock(impl_->mu);
  TValue* cur = &impl_->data;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!cur->is_table()) return false;
    auto& table = cur->as_table();
    auto it = table.find(parts[i]);
    if (it == table.end()) return false;
    cur = &it.value();
  }
  if (!cur->is_table()) return false;
  return cur->as_table().erase(parts.back()) > 0;
}

Json TomlConfigManager::config_data() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return to_json(impl_->data);
}

}  // namespace sonara::gui
