/*
 * Works on a group of records kept as one object in the settings, fetching it anew for each
 * operation so that no copy here can go stale. put and erase change memory, and save writes the
 * file. put_checked stores a record, asks the settings whether the file could take the result, and
 * undoes the change if not.
 */
#include "sonara_gui/core/recordtable.h"

#include "common/errors.h"
#include "sonara_gui/settingsfile.h"

namespace sonara::gui {

bool record_name_taken(const Json& table, const std::string& name, const std::string& exclude_id) {
  for (const auto& [id, record] : table.items()) {
    if (!record.is_object()) continue;
    auto n = record.find("name");
    if (n == record.end() || !n->is_string() || n->get<std::string>() != name) continue;
    // The search goes on after the excluded record, since another one may share its name.
    if (!exclude_id.empty() && exclude_id == id) continue;
    return true;
  }
  return false;
}

SettingsRecordTable::SettingsRecordTable(TomlConfigManager& settings, std::string key)
    : settings_(settings), key_(std::move(key)) {}

Json SettingsRecordTable::read() const {
  Json table = settings_.get(key_, Json::object());
  return table.is_object() ? table : Json::object();
}

bool SettingsRecordTable::name_taken(const std::string& name, const std::string& exclude_id) const {
  return record_name_taken(read(), name, exclude_id);
}

std::string SettingsRecordTable::key_of(const std::string& id) const { return key_ + "." + id; }

void SettingsRecordTable::put(const std::string& id, const Json& record) { settings_.set_item(key_of(id), record); }

bool SettingsRecordTable::erase(const std::string& id) {
  Json table = read();
  if (!table.contains(id)) return false;
  table.erase(id);
  settings_.set_item(key_, table);
  return true;
}

bool SettingsRecordTable::save() { return settings_.save_config(); }

std::optional<Json> SettingsRecordTable::entry(const std::string& id) const {
  const Json table = read();
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return *it;
}

void SettingsRecordTable::put_checked(const std::string& id, const Json& record) {
  // Taken before put, which overwrites the old record; none means that undoing is an erase.
  const std::optional<Json> before = entry(id);
  put(id, record);
  const std::string refusal = settings_.save_refusal();
  if (refusal.empty()) return;
  if (before) {
    put(id, *before);
  } else {
    erase(id);
  }
  throw ValueError(refusal);
}

}  // namespace sonara::gui
