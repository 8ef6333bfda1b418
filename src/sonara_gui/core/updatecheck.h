// The update check without Qt: comparing versions, fetching the update
// manifest, the ignore list update_config.json and what a finished check
// leads to. UpdateManager (patchwatch.h) is the thin Qt layer over it.
//
//   ManifestFetcher fetcher(http, options, [] { return get_proxy_url(); });
//   Json manifest = fetcher.fetch_manifest();          // throws UpdateCheckError
//   CheckOutcome what = decide_check_result(result, context);
//
// The manifest is one JSON object keyed by release channel; each entry holds
// "version", "url" and an optional "description".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/httpclient.h"
#include "common/jsonio.h"

namespace sonara::gui {

// -1 when `current_version` is older than `target_version`, 0 when they are the
// same version, 1 when it is newer. Versions are dotted decimal numbers: an
// empty text counts as "0", empty parts are dropped, each part may carry white
// space around it, one sign and leading zeros; shorter lists are padded with 0.
// Throws ValueError when a part is not such a number ("1.2.0-beta", "v1").
int compare_versions(const std::string& current_version, const std::string& target_version);

// The text of a manifest or ignore-list value: "" for a missing value, null,
// false, 0, "", [] and {}; a string as it is; anything else as its JSON text.
std::string manifest_value_text(const Json& value);

// A failed check; what() is the message the user sees.
class UpdateCheckError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The manifest from a reply body: UTF-8 (else "更新清单不是有效的 UTF-8 文本"),
// no byte-order mark, a JSON object within the limits (else "更新清单格式无效").
// Throws UpdateCheckError.
Json parse_manifest_body(const std::string& body, int64_t max_bytes);

struct UpdateCheckOptions {
  std::string manifest_url;     // http or https
  std::string current_version;  // sent as "sonara-gui/<version>"
  int64_t connect_timeout_ms = 10000;
  int64_t stall_timeout_ms = 10000;     // a wait for data that long ends the check
  int64_t total_timeout_ms = 120000;    // the whole exchange, a last resort
  int64_t max_body_bytes = 1 << 20;     // real manifests weigh a few hundred bytes
  std::optional<std::string> ca_file;   // trusted certificates; the system's when unset
};

class ManifestFetcher {
 public:
  // `proxy_url` gives the configured proxy, or nothing for the environment's.
  ManifestFetcher(HttpClient& http, UpdateCheckOptions options,
                  std::function<std::optional<std::string>()> proxy_url);

  // The manifest object, members in document order. Throws UpdateCheckError:
  // "网络请求失败: <reason>" when the request could not be completed or the
  // reply's status is outside 200..299; "更新清单格式无效" for a body that is not
  // a JSON object (a byte-order mark included); the failure's own text for a
  // time-out or a break after the request went out, a body that is not UTF-8
  // or larger than the cap, and a failure of `proxy_url`. The reason is one
  // sentence a user can act on (the proxy, the network, a time-out; see
  // http_failure_text); the HTTP client's own text stays in the error's cause,
  // for the log. `cancelled`, when given, is polled during the transfer and
  // ends it.
  Json fetch_manifest(const std::function<bool()>& cancelled = nullptr) const;

 private:
  HttpClient& http_;
  UpdateCheckOptions options_;
  std::function<std::optional<std::string>()> proxy_url_;
};

// The ignore list: one ignored version per release channel, in
// update_config.json under "ignored_versions"; other members are kept.
// Thread-safe: one re-entrant lock around each read and each write.
class IgnoreList {
 public:
  explicit IgnoreList(std::filesystem::path path);

  // The document: {"ignored_versions": {}} when the file is missing, cannot be
  // read or parsed (logged: "加载更新配置失败，将使用默认配置: <error>") or is not
  // an object; a broken "ignored_versions" becomes {}.
  Json load() const;
  // Writes the document (indent 2, non-ASCII as is, no final line feed) through
  // a temporary file, creating the folder. Throws FileSystemError.
  void save(const Json& document) const;

  // Whether `version` is exactly the version ignored on `channel`.
  bool is_ignored(const std::string& channel, const std::string& version) const;
  // Records `version` as the one ignored on `channel`.
  void ignore(const std::string& channel, const std::string& version) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::recursive_mutex mu_;  // guards the file
};

// What a finished check leads to, in the order the manager acts on it.
struct CheckOutcome {
  enum class Report { kNone, kFailed, kNoUpdate, kUpdate };
  bool info_changed = false;   // `info` replaces the stored record (stateChanged)
  Json info;                   // the new UpdateInfo, or {} to clear it
  Report report = Report::kNone;
  std::string message;         // for kFailed: the text shown (untranslated source text when `translate`)
  bool translate = false;      // message is a source text to translate in "UpdateManager"
};

struct CheckContext {
  std::string channel;          // the running build's release channel
  std::string channel_text;     // its display text
  std::string current_version;
  std::string action_text;      // the button label for the channel
  std::function<bool(const std::string& version)> is_ignored;
};

// The rules for one finished check (success or not). A version that cannot be
// compared ends an interactive check with the failure message
// "无法比较版本号: <version>" so the user always gets an answer.
CheckOutcome decide_check_result(bool success, bool silent, const std::string& error_message,
                                 const Json& manifest, const CheckContext& context);

// "前往商店" on the Windows store channel, "前往下载" on every other.
const char* action_source_text(const std::string& channel);

// Whether an update link may be handed to the system: http and https only.
bool is_openable_update_url(const std::string& url);

}  // namespace sonara::gui
