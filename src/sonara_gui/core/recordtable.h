// A table of stored records in the settings, id -> record, under one dotted
// key: the task templates ("task.template") and the custom LLM translators
// ("translate.template").
//
//   SettingsRecordTable table(settings, "task.template");
//   table.put(id, record);                       // memory only
//   if (!table.save()) ...                       // the settings file
//
// Holds no data: every call reads the settings afresh, so any number of tables
// over the same key see the same records. Not thread-safe beyond what the
// settings store gives.
#pragma once

#include <optional>
#include <string>

#include "common/jsonio.h"

namespace sonara::gui {

class TomlConfigManager;

// Whether a stored record of `table` (id -> record, as templates, custom
// translators and subtitle themes are kept) other than `exclude_id` has the
// display name `name`. Entries that are not records, or whose name is not
// text, never match.
bool record_name_taken(const Json& table, const std::string& name, const std::string& exclude_id);

class SettingsRecordTable {
 public:
  SettingsRecordTable(TomlConfigManager& settings, std::string key);

  // The table, in stored order; an empty one when the value is missing or is
  // not a table.
  Json read() const;
  // The array of entry(id, record) for every entry that is a record (a
  // table), in stored order.
  template <typename F>
  Json map_records(F&& entry) const {
    Json out = Json::array();
    const Json table = read();
    for (const auto& [id, record] : table.items()) {
      if (record.is_object()) out.push_back(entry(id, record));
    }
    return out;
  }
  // Whether a record other than `exclude_id` has the display name `name`.
  bool name_taken(const std::string& name, const std::string& exclude_id = "") const;
  // The dotted settings key of the record `id`.
  std::string key_of(const std::string& id) const;
  // Stores `record` under `id`, replacing what was there (memory only).
  void put(const std::string& id, const Json& record);
  // Removes the entry `id`, record or not (memory only); false when the table
  // has no such entry.
  bool erase(const std::string& id);
  // Writes the settings file; false when the file did not take the change
  // (the settings store has logged why; memory keeps the change).
  bool save();
  // The entry `id` as stored, or none.
  std::optional<Json> entry(const std::string& id) const;
  // put(), unless the settings file's reader would refuse the settings with
  // the change (a record too large for the file): then memory keeps the
  // entry as it was and ValueError says why in one sentence for the user.
  void put_checked(const std::string& id, const Json& record);

  TomlConfigManager& settings() const { return settings_; }

 private:
  TomlConfigManager& settings_;
  std::string key_;
};

}  // namespace sonara::gui
