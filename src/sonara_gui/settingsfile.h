// The interface's settings file, config.toml: the whole file held in memory as
// nested tables, addressed by dotted keys, written back only when asked.
//
//   sonara::gui::TomlConfigManager store(dir);
//   store.load_config(defaults);
//   bool on = store.get("proxy.enabled", false).get<bool>();
//   store.set_item("subtitle.current", current);   // memory only
//   store.save_config();                            // atomic, mode 0600
//
// Dotted keys split at every "." into parts taken literally (no trimming, empty
// parts count), so an entry whose own name holds a dot cannot be addressed.
// Values cross as ordered JSON: tables as objects (key order kept), integers
// and floats apart; a TOML date or time comes out as its text. TOML has no
// null, so a value holding null is refused.
//
// Key order and the comments a user wrote survive a load and a save; a value
// written over an existing key keeps that key's comments and its place.
//
// Thread-safe: one lock around every operation; readers get copies, never a
// reference into the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/jsonio.h"

namespace sonara::gui {

struct TomlConfigOptions {
  // Refuse files larger than this (they are treated as unreadable).
  uint64_t max_file_bytes = 4u << 20;
  // Deepest nesting of tables and arrays accepted in a file.
  int max_nesting = 32;
  // Names the copy of an unreadable file ("config.toml.broken-<time>").
  const Clock* clock = nullptr;  // the system clock when null
  // Runs after the new content is on disk and before it replaces the file.
  std::function<void()> before_replace;
};

class TomlConfigManager {
 public:
  // Sets the path only; nothing on disk is read, created or checked.
  explicit TomlConfigManager(const std::string& config_dir, const std::string& config_name = "config.toml",
                             TomlConfigOptions options = {});
  ~TomlConfigManager();
  TomlConfigManager(const TomlConfigManager&) = delete;
  TomlConfigManager& operator=(const TomlConfigManager&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }

  // Replaces the configuration from the file, or from `default_config` (an
  // object; none or empty means an empty table) when there is no file, which is
  // then saved. A file that cannot be read or parsed is logged, moved aside as
  // "<name>.broken-<YYYYmmdd-HHMMSS>" (a warning names the copy) and a fresh file
  // with the defaults is saved, so the user's text is never overwritten. A
  // file whose bytes the newest copy aside already holds is not copied again,
  // and only the newest three copies are kept (older ones are removed). A
  // value of the file whose kind differs from its default's (`port =
  // "eighty"`, `proxy = "x"`) is kept as it is and named in one warning.
  // What is no regular file (a FIFO, a device, or a link to one) is not read:
  // its refusal is logged, the defaults are used, and it is neither moved
  // nor overwritten (saves fail while it is there).
  void load_config(const std::optional<Json>& default_config = std::nullopt);

  // Writes the whole configuration: a temporary file in the same folder,
  // mode 0600, renamed over the file. Never creates the folder. A failure is
  // logged ("保存配置文件失败: ...") and returned as false; memory keeps every
  // change and a later save tries again. A text that load_config would
  // refuse (larger than max_file_bytes, nested deeper than max_nesting, or
  // not read back at all) is not written either: the file stays as it was.
  bool save_config();

  // Why save_config would refuse the configuration as memory holds it now,
  // in one sentence for the user ("设置未保存：内容超出配置文件的读取上限（…），
  // 请缩短过长的名称或内容"), or "" when it would be written. A caller
  // checks its change with it and takes the change back when refused.
  std::string save_refusal() const;

  // The value at `key`, or nothing when a part is missing or a path runs
  // through a value that is not a table (named in a warning, once per value
  // and load).
  std::optional<Json> get_item(const std::string& key) const;
  // get_item, or `fallback` when that gives nothing (a stored false, 0, "" or
  // empty table is returned as stored).
  Json get(const std::string& key, const Json& fallback = nullptr) const;

  // Stores `value` at `key` in memory: missing tables on the way are added, a
  // value on the way that is not a table is replaced by an empty table. Before
  // a value of another kind is replaced (one on the way, or at `key` a value
  // of another kind than `value`), it is named in a warning and, once per
  // load, the file as loaded is copied to "<name>.broken-<YYYYmmdd-HHMMSS>"
  // (a copy that cannot be made stops every save, so the file is kept; the
  // copies are kept as load_config keeps them). Throws
  // ValueError when `value` holds null or an integer beyond 64-bit signed.
  void set_item(const std::string& key, const Json& value);
  // Removes the entry at `key`; false when there was none. Memory only.
  bool erase_item(const std::string& key);

  // A copy of the whole configuration.
  Json config_data() const;

 private:
  struct Impl;
  std::filesystem::path config_path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonara::gui
