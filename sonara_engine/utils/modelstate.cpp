/*
 * Keeps the JSON record of which models are installed, downloading or failed, for one models root
 * at a time, as a cached document backed by a file in the user data directory. Reads and updates
 * both begin with a load: it returns the cache when the root matches, and otherwise reads the
 * file, repairs each entry and writes the document back if a repair was needed. An update then
 * changes the entry in the cache and saves the whole document, all under one recursive mutex. The
 * location functions supply the paths, and the free helpers build default records, sort error
 * messages into codes and read loosely typed JSON values.
 */
#include "sonara_engine/utils/modelstate.h"

#include "sonara_engine/utils/modelstate_internal.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/errors.h"
#include "common/fileread.h"
#include "common/hostpaths.h"
#include "common/textform.h"
#include "common/userdirs.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

namespace {

// A plain byte search, so the Chinese needles work on UTF-8 text as they are; case is the caller's
// concern.
bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

// Creates `dir` with its parents; an existing directory is fine, anything else
// in the way is a file-system error.
void ensure_directory_impl(const fs::path& dir) {
  std::error_code ec;
  // The status follows symbolic links, so a link to a directory is accepted as one.
  auto st = fs::status(dir, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) throw FileSystemError("路径已存在但不是目录: " + dir.string());
    return;
  }
  fs::create_directories(dir, ec);
  // A path the system refuses to look at (a name too long) is refused here in
  // the same words, never by the library's own text.
  std::error_code again;
  // An error is forgiven if the directory is there after all, as when another process made it in
  // the meantime.
  if (ec && !fs::is_directory(dir, again)) {
    throw FileSystemError("无法创建目录: " + dir.string() + " (" + file_failure_cause(ec) + ")");
  }
}

// Absolute with symbolic links resolved, no trailing separator.
// A file name beside the state file that does not exist yet, for keeping an
// unreadable state file.
fs::path aside_path(const fs::path& state_path, const std::string& stamp) {
  std::string compact;
  // The first 19 characters hold date and time down to the second; YYYY-MM-DDTHH:MM:SS becomes
  // YYYYMMDDTHHMMSS. Colons must go because Windows does not allow them in file names.
  for (char c : stamp.substr(0, 19)) {
    if (c != '-' && c != ':') compact += c;
  }
  fs::path base = state_path;
  base += ".broken-" + compact;
  fs::path candidate = base;
  std::error_code ec;
  // Taken names get -1, then -2 and so on, so a second broken file within the same second does not
  // replace the first.
  for (int i = 1; fs::exists(candidate, ec); ++i) {
    candidate = base;
    candidate += "-" + std::to_string(i);
  }
  return candidate;
}

}  // namespace

std::string _expand_user(const std::string& path) { return expand_user(path); }
fs::path _absolute_resolved(const fs::path& path) { return absolute_user_path(path.string()); }
void _ensure_directory(const fs::path& dir) { ensure_directory_impl(dir); }

fs::path _move_aside(const fs::path& path, const std::string& now) {
  // Only a file is kept aside: a FIFO or a device in its place (or a link to
  // one) stays where it is.
  if (is_non_regular_file(path)) {
    throw FileSystemError("无法移走无法读取的文件: " + path.string() + " (不是普通文件)");
  }
  const fs::path aside = aside_path(path, now);
  std::error_code ec;
  // The new name lies in the same directory, so this is a rename within one file system and no
  // data is copied.
  fs::rename(path, aside, ec);
  if (ec) throw FileSystemError("无法移走无法读取的文件: " + path.string() + " (" + ec.message() + ")");
  return aside;
}

// ---- locations ---------------------------------------------------------

std::string _normalize_provider_preference(const std::optional<std::string>& provider) {
  // Absent and blank both mean "auto", and " CUDA " becomes "cuda". The word is not checked
  // against a list of known providers, so an unknown one passes through.
  if (!provider) return "auto";
  std::string p = ascii_lower(ascii_trim(*provider));
  return p.empty() ? "auto" : p;
}

ModelLocations::ModelLocations(std::optional<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}

// A directory given at construction wins over the per-user default. Nothing is created here; the
// callers that need the directory make it.
fs::path ModelLocations::user_data_base() const {
  return _absolute_resolved(data_dir_ ? *data_dir_ : fs::path(_user_data_base()));
}

// Creates the directory as a side effect, so code that only reads should use `models_root_path`
// instead.
std::string ModelLocations::model_dir() const {
  fs::path dir = user_data_base() / "model";
  _ensure_directory(dir);
  return dir.string();
}

std::string ModelLocations::catalog_path() const {
  fs::path base = user_data_base();
  _ensure_directory(base);
  return (base / CATALOG_FILENAME).string();
}

// Makes the parent directory but not the file, so the first write succeeds and a reader must still
// expect no file.
std::string ModelLocations::state_path() const {
  fs::path base = user_data_base();
  _ensure_directory(base);
  return (base / STATE_FILENAME).string();
}

// The root comes back absolute and existing. That matters for the state document, which is matched
// to its root by comparing the path text.
fs::path ModelLocations::normalize_models_root(const std::optional<std::string>& models_root) const {
  if (!models_root) return fs::path(model_dir());
  fs::path root = _absolute_resolved(_expand_user(*models_root));
  _ensure_directory(root);
  return root;
}

// The argument wins, then the environment variable if allowed, then the default directory. A
// variable that is set but empty counts as unset, and its value is expanded and created like an
// argument.
fs::path ModelLocations::resolve_models_root(const std::optional<std::string>& models_root,
                                             bool allow_env_override) const {
  if (models_root) return normalize_models_root(models_root);
  if (allow_env_override) {
    const char* env = std::getenv(MODELS_ROOT_ENV);
    if (env && *env) return normalize_models_root(std::string(env));
  }
  return fs::path(model_dir());
}

// Names the root without making it, so a query leaves the disk untouched.
fs::path ModelLocations::models_root_path(const std::optional<std::string>& models_root) const {
  if (!models_root) return user_data_base() / "model";
  return _absolute_resolved(_expand_user(*models_root));
}

// ---- small pieces --------------------------------------------------------

std::string _state_key(const std::string& /*models_root*/, const std::string& model_id,
                       const std::string& distribution) {
  // The root is not part of the key because a document covers a single root. An example is
  // whisper-small/pywhispercpp-ggml; loading splits a key at its first slash.
  return model_id + "/" + distribution;
}

Json _default_download_info(const std::string& now, int64_t target_size) {
  Json d = Json::object();
  d["phase"] = "idle";
  d["current_size"] = 0;
  d["target_size"] = target_size;
  d["filename"] = nullptr;
  d["updated_at"] = now;
  return d;
}

// Holds the complete set of members an entry has. Loading starts from this record too, so a member
// missing from a stored entry gets its default here.
Json _default_state_entry(const std::string& now, const std::string& model_id, const std::string& distribution,
                          int64_t target_size) {
  Json e = Json::object();
  e["model_id"] = model_id;
  e["distribution_id"] = distribution;
  e["installed"] = false;
  e["status"] = "not_installed";
  e["install_dir"] = nullptr;
  e["entry_path"] = nullptr;
  e["installed_at"] = nullptr;
  e["verified_at"] = nullptr;
  e["download"] = _default_download_info(now, target_size);
  e["last_error"] = nullptr;
  return e;
}

// Starts with no entries; loading uses it when the file is missing, unreadable or recorded for
// another root.
Json _default_model_state(const std::string& now, const std::string& models_root) {
  Json s = Json::object();
  s["schema_version"] = 1;
  s["updated_at"] = now;
  s["models_root"] = models_root;
  s["entries"] = Json::object();
  return s;
}

// The first match wins, so the order matters: "SHA256 mismatch after timeout" is checksum_failed,
// not network_error. Chinese phrases are sought in the message itself and English ones in its
// lower-cased form. Changing the wording of an error raised elsewhere can therefore change its
// code.
std::string _classify_model_error(const std::string& message) {
  const std::string lower = ascii_lower(message);
  if (contains_any(message, {"未安装 modelscope", "未安装 voxmill"}) || contains_any(lower, {"importerror"})) {
    return "dependency_missing";
  }
  if (contains_any(message, {"校验"}) || contains_any(lower, {"sha256", "checksum"})) return "checksum_failed";
  if (contains_any(message, {"不可下载", "尚未提供自动下载"}) || contains_any(lower, {"not downloadable"})) {
    return "not_downloadable";
  }
  if (contains_any(message, {"连接", "下载失败"}) || contains_any(lower, {"network", "timeout", "connection"})) {
    return "network_error";
  }
  return "install_failed";
}

Json _build_error_info(const std::string& now, const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  // The detail falls back to the message when absent or empty, so records built here have text in
  // both.
  e["detail"] = (detail && !detail->empty()) ? *detail : message;
  e["at"] = now;
  return e;
}

// The fallback stands in for a missing member or a value that is not an object. A member that is
// present but null is returned as null. The result is a copy, so changing it does not reach `obj`.
Json _member_or(const Json& obj, const char* key, Json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

bool _equals_text(const Json& value, const std::string& text) {
  // The type is tested first because taking a string reference from another kind of value would
  // throw.
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Unlike `_text_form`, this does not convert: a number gives no value instead of its digits.
std::optional<std::string> _opt_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Null becomes the word "None", not an empty string, so callers for whom null means absent must
// test for that first.
std::string _text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return py_bool(value.get<bool>());
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_float:
      return py_float_repr(value.get<double>());
    default:
      // Compact form, so a list prints as [1,2]. Invalid UTF-8 is replaced, because the default
      // handler would throw while a message is being built.
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// An empty value reads as 0. Whatever cannot be read leaves the switch by `break` and meets the
// one ValueError at the end.
int64_t _read_int(const Json& value) {
  if (is_empty(value)) return 0;
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Larger unsigned values have no int64 counterpart and would turn negative in the cast.
      if (u > static_cast<uint64_t>(INT64_MAX)) break;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // The limit lies just below 2^63, about 9.223e18, so the cast stays in range; casting a NaN,
      // an infinity or a larger number would be undefined. The fraction is dropped towards zero:
      // -3.7 gives -3.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) break;
      return static_cast<int64_t>(std::trunc(d));
    }
    case Json::value_t::string: {
      std::string t = ascii_trim(value.get<std::string>());
      const char* b = t.data();
      const char* e = t.data() + t.size();
      // `from_chars` does not accept a leading plus, so it is skipped: "+42" reads as 42.
      if (b != e && *b == '+') ++b;
      if (b == e || (*b == '-' && b + 1 == e)) break;
      int64_t out = 0;
      auto [ptr, ec] = std::from_chars(b, e, out);
      // The whole text must be used up, so "12 MB" is refused, and a number too large for int64
      // comes back as an error code.
      if (ec == std::errc() && ptr == e) return out;
      break;
    }
    default:
      break;
  }
  throw ValueError("无法读取为整数: " + _text_form(value));
}

// Builds a fresh entry and copies the known members over it, so unknown members are dropped and
// missing ones filled in. The flag reports repairs that should be saved; filling in a default
// alone does not set it. `raw_entry` must be an object, which the loader checks beforehand.
std::pair<Json, bool> _normalize_state_entry(
    const Clock& clock, const std::string& key, const Json& raw_entry, const std::string& now,
    const std::function<bool(const std::string& model_id, const std::string& distribution)>& under_way) {
  // `now` stamps what the load itself fills in; fresh records and new error
  // records carry the current time.
  auto current = [&clock] { return utc_iso(clock.now()); };
  bool changed = false;
  std::string key_model = key;
  std::string key_dist;
  // The ids from the key are only a fallback for missing members below. A key without a slash is
  // taken as a model id with an empty distribution.
  if (auto slash = key.find('/'); slash != std::string::npos) {
    key_model = key.substr(0, slash);
    key_dist = key.substr(slash + 1);
  }
  auto get = [&](const char* name) -> Json {
    auto it = raw_entry.find(name);
    return it == raw_entry.end() ? Json() : *it;
  };

  // Kept apart from the type test so that a missing download record just gets the default, while
  // one of the wrong type also counts as a repair.
  const bool has_download = raw_entry.contains("download");
  const Json raw_download = has_download ? raw_entry.at("download") : Json::object();
  int64_t target_size = 0;
  if (raw_download.is_object()) {
    try {
      // Read ahead of the rest because the default entry needs it. An unreadable size such as
      // "abc" becomes 0 and is saved that way.
      target_size = raw_download.contains("target_size") ? _read_int(raw_download.at("target_size")) : 0;
    } catch (const ValueError&) {
      target_size = 0;
      changed = true;
    }
  }

  Json entry = _default_state_entry(current(), key_model, key_dist, target_size);
  if (Json v = get("model_id"); !is_empty(v)) entry["model_id"] = v;
  if (Json v = get("distribution_id"); !is_empty(v)) entry["distribution_id"] = v;
  entry["installed"] = !is_empty(get("installed"));
  Json status = get("status");
  // Turned into text whatever its type, which the string read in the interruption check further
  // down depends on.
  entry["status"] = is_empty(status) ? std::string("not_installed") : _text_form(status);
  // Copied as they are, with null for a missing one, so readers must still check that the value is
  // text.
  for (const char* name : {"install_dir", "entry_path", "installed_at", "verified_at"}) entry[name] = get(name);

  if (raw_download.is_object()) {
    Json& d = entry["download"];
    auto dget = [&](const char* name) -> Json {
      auto it = raw_download.find(name);
      return it == raw_download.end() ? Json() : *it;
    };
    Json phase = dget("phase");
    d["phase"] = is_empty(phase) ? std::string("idle") : _text_form(phase);
    // A current size that cannot be read is repaired like the target size, so
    // one bad number never blocks every later load.
    try {
      d["current_size"] = _read_int(dget("current_size"));
    } catch (const ValueError&) {
      d["current_size"] = 0;
      changed = true;
    }
    d["target_size"] = target_size;
    d["filename"] = dget("filename");
    Json updated = dget("updated_at");
    d["updated_at"] = is_empty(updated) ? now : _text_form(updated);
  } else if (has_download) {
    changed = true;
  }

  Json raw_error = get("last_error");
  // Three shapes are accepted: null means no error, an object has its gaps filled, and anything
  // else, such as a bare text, becomes the message of an install_failed record.
  if (raw_error.is_null()) {
    entry["last_error"] = nullptr;
  } else if (raw_error.is_object()) {
    auto eget = [&](const char* name) -> Json {
      auto it = raw_error.find(name);
      return it == raw_error.end() ? Json() : *it;
    };
    Json err = Json::object();
    Json code = eget("code");
    Json message = eget("message");
    Json at = eget("at");
    err["code"] = is_empty(code) ? std::string("install_failed") : _text_form(code);
    err["message"] = is_empty(message) ? std::string("模型处理失败。") : _text_form(message);
    err["detail"] = eget("detail");
    err["at"] = is_empty(at) ? now : _text_form(at);
    entry["last_error"] = err;
  } else {
    entry["last_error"] = _build_error_info(current(), "install_failed", _text_form(raw_error));
    changed = true;
  }

  // A download found under way was interrupted, unless its install still
  // holds it (another process downloading it now).
  const std::string st = entry["status"].get<std::string>();
  // With no `under_way` function given, a pending status counts as interrupted. An entry stored as
  // "downloading" then becomes "error" with phase "interrupted", and its sizes are kept. The check
  // runs when the file is read, not when the cache answers.
  if ((st == "queued" || st == "resolving" || st == "downloading") &&
      !(under_way && under_way(_text_form(entry["model_id"]), _text_form(entry["distribution_id"])))) {
    entry["status"] = "error";
    entry["download"]["phase"] = "interrupted";
    entry["download"]["updated_at"] = now;
    entry["last_error"] = _build_error_info(current(), "interrupted", "上次模型准备在完成前被中断。", "interrupted");
    changed = true;
  }
  return {entry, changed};
}

// ---- the state document ----------------------------------------------------

ModelStateFile::ModelStateFile(const Clock& clock, const ModelLocations& locations, InstallUnderWay install_under_way)
    : clock_(clock), locations_(locations), install_under_way_(std::move(install_under_way)) {}

std::string ModelStateFile::now_iso() const { return utc_iso(clock_.now()); }

// Returns a reference into the cache, valid only until a load for another root replaces the
// document, so it must be used while the lock is held. The mutex is recursive because the entry
// functions hold it when they call this.
Json& ModelStateFile::load(const std::string& models_root) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The cache serves one root; switching between two roots reads the file again each time.
  if (cache_ && cache_->is_object()) {
    auto it = cache_->find("models_root");
    if (it != cache_->end() && it->is_string() && it->get<std::string>() == models_root) return *cache_;
  }
  const fs::path path = locations_.state_path();
  Json raw = Json::object();
  std::error_code ec;
  // With no file, `raw` stays an empty object, which has no root and so leads to a fresh document
  // below.
  if (fs::exists(path, ec)) {
    try {
      raw = read_json_file(path);
    } catch (const Error& e) {
      // Keep the unreadable file for the user and start afresh; installations
      // are verified again from disk, so only progress records are lost.
      const std::exception_ptr unreadable = std::current_exception();
      fs::path aside;
      // The reading error was captured before this block because, inside the inner handler, the
      // current exception would be the one from the move.
      try {
        aside = _move_aside(path, now_iso());
      } catch (const FileSystemError&) {
        std::rethrow_exception(unreadable);  // nothing moved: the reading error stands
      }
      logger().warning("模型状态文件无法读取，已移至 %s 并重新开始记录: %s", aside.string(), e.what());
      raw = Json::object();
    }
  }
  bool changed = false;
  Json state;
  auto raw_root = raw.is_object() ? raw.find("models_root") : raw.end();
  // The tests run in this order so that the iterator is used only when it points at a member. A
  // file recorded for another root is not merged: a new document takes its place and is written
  // over it.
  if (!raw.is_object() || raw_root == raw.end() || !raw_root->is_string() ||
      raw_root->get<std::string>() != models_root) {
    state = _default_model_state(now_iso(), models_root);
    changed = true;
  } else {
    // One time stamp is shared by the whole load, so the gaps it fills in several entries carry
    // the same time.
    const std::string now = now_iso();
    state = Json::object();
    state["schema_version"] = 1;
    Json updated = raw.contains("updated_at") ? raw.at("updated_at") : Json();
    state["updated_at"] = is_empty(updated) ? now : _text_form(updated);
    state["models_root"] = models_root;
    state["entries"] = Json::object();
    Json raw_entries = raw.contains("entries") ? raw.at("entries") : Json::object();
    if (!raw_entries.is_object()) {
      raw_entries = Json::object();
      changed = true;
    }
    for (auto it = raw_entries.begin(); it != raw_entries.end(); ++it) {
      // An entry that is not an object cannot be repaired; it is dropped, and the flag makes sure
      // the file loses it too.
      if (!it->is_object()) {
        changed = true;
        continue;
      }
      auto [entry, entry_changed] = _normalize_state_entry(
          clock_, it.key(), *it, now, [&](const std::string& model_id, const std::string& distribution) {
            return install_under_way_ && install_under_way_(models_root, model_id, distribution);
          });
      state["entries"][it.key()] = std::move(entry);
      changed = changed || entry_changed;
    }
  }
  // Cached before saving, so if the write throws, the next call for this root still finds the
  // repaired document in memory.
  cache_ = std::move(state);
  // A file that needed no repair is not rewritten, so merely reading the state does not change its
  // time stamp.
  if (changed) persist(*cache_);
  return *cache_;
}

// Expects the caller to hold the lock. The stamp goes into the document passed in, which is the
// cached one, so memory and file agree.
void ModelStateFile::persist(Json& state) {
  state["updated_at"] = now_iso();
  write_json_atomic(locations_.state_path(), state, {}, "\n");
}

// Returns a copy. A model without an entry gets a default record that is not stored, so asking
// about models does not make the file grow.
Json ModelStateFile::get_entry(const std::string& models_root, const std::string& model_id,
                               const std::string& distribution, int64_t target_size) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Json& state = load(models_root);
  const std::string key = _state_key(models_root, model_id, distribution);
  auto& entries = state["entries"];
  auto it = entries.find(key);
  if (it != entries.end()) return *it;
  return _default_state_entry(now_iso(), model_id, distribution, target_size);
}

// The target size is used only when the entry is created here; for an existing one it has no
// effect.
Json ModelStateFile::update_entry(const std::string& models_root, const std::string& model_id,
                                  const std::string& distribution, const std::function<void(Json&)>& updater,
                                  int64_t target_size) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Json& state = load(models_root);
  const std::string key = _state_key(models_root, model_id, distribution);
  auto& entries = state["entries"];
  if (!entries.contains(key)) entries[key] = _default_state_entry(now_iso(), model_id, distribution, target_size);
  Json& entry = entries[key];
  // The updater works on the live cache entry under the lock. It must not load another root, which
  // would replace the document this reference points into. If it throws, nothing is written, but
  // the changes it has made stay in the cache.
  updater(entry);
  persist(state);
  // Hands out a copy taken after saving, so the caller can keep it once the lock is released.
  return state["entries"][key];
}

}  // namespace sonara::weightkit
