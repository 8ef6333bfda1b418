/*
 * Turns task templates into records of one settings table and back, and runs the reads and writes
 * behind slots that QML can call. A save goes from saveTemplate to save_template, which settles
 * the id, refuses a taken name or a cutoff out of range, puts the record in memory and then writes
 * the file. Reads go the other way: the table is fetched afresh and its records become entries
 * with the id in front. Memory changes before the file does, so listeners are told to reload even
 * when the file write fails.
 */
#include "sonara_gui/core/presetshelf.h"

#include "common/errors.h"

#include "sonara_gui/settings.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/qtjson.h"

namespace sonara::gui {

namespace {

const char* const kTable = "task.template";

// The id is set before the fields because the entry keeps key order. The records that to_json
// builds have no "id" field of their own, so the table key stays in place.
Json entry_of(const std::string& id, const Json& record) {
  Json entry = {{"id", id}};
  for (const auto& [k, v] : record.items()) entry[k] = v;
  return entry;
}

}  // namespace

// No id is written here: it is the record's key in the table, and entry_of adds it back when the
// record is read.
Json TaskTemplate::to_json() const {
  return Json{{"name", name},
              {"audio_source", audio_source},
              {"device_index", device_index},
              {"model_id", model_id},
              {"distribution", distribution},
              {"engine", engine},
              {"enable_translation", enable_translation},
              {"translator_type", translator_type},
              {"source_lang", source_lang},
              {"target_lang", target_lang},
              {"cutoff", cutoff},
              {"keep_audio", keep_audio}};
}

TemplateManager::TemplateManager(QObject* parent) : TemplateManager(cfg(), parent) {}

// The table keeps a reference to `settings`, which therefore has to outlive this manager.
TemplateManager::TemplateManager(TomlConfigManager& settings, QObject* parent)
    : QObject(parent), table_(settings, kTable) {}

Json TemplateManager::_get_templates_dict() const { return table_.read(); }

Json TemplateManager::template_list() const {
  return table_.map_records(entry_of);
}

// A missing or empty entry gives {} without a log line; an entry of the wrong type gives {} too,
// but is logged. The table is held in a local because `it` points into it.
Json TemplateManager::template_entry(const std::string& template_id) const {
  const Json table = _get_templates_dict();
  auto it = table.find(template_id);
  if (it == table.end() || is_empty(*it)) return Json::object();
  if (!it->is_object()) {
    logger().error("模板格式无效: %s", template_id);
    return Json::object();
  }
  return entry_of(template_id, *it);
}

bool TemplateManager::is_name_exists(const std::string& name, const std::string& exclude_id) const {
  return table_.name_taken(name, exclude_id);
}

// The change is already in memory when this runs, so a failed write still emits
// templateListChanged: the list on screen has to match memory, not the file. After a successful
// write the caller emits it.
bool TemplateManager::save_settings_file() {
  if (table_.save()) return true;
  Q_EMIT templateListChanged();
  Q_EMIT saveFailed(QStringLiteral("保存配置文件失败"));
  return false;
}

// An empty template_id asks for a new template with a generated id; any other id has its record
// replaced whole, or added if the table lacks it. The checks all come before put_checked, so a
// refused template leaves memory untouched.
bool TemplateManager::save_template(const std::string& template_id, const TaskTemplate& fields) {
  const bool is_new = template_id.empty();
  const std::string id = is_new ? generate_id(fields.name) : template_id;
  // The id is one part of a dotted settings key.
  if (id.find('.') != std::string::npos) {
    logger().warning("模板 id 无效: %s", id);
    return false;
  }
  // A template that already has an id is left out of the comparison, so saving it again under its
  // own name is no clash.
  if (is_name_exists(fields.name, is_new ? "" : id)) {
    logger().warning("模板名称已存在: %s", fields.name);
    return false;
  }
  // A task refuses what the engine cannot cut by; say so now, not at the start.
  if (fields.cutoff < TEMPLATE_MIN_CUTOFF || fields.cutoff > TEMPLATE_MAX_CUTOFF) {
    // Both limits are allowed: with 1 and 60, a cutoff of 60 passes and 61 throws.
    throw ValueError("最长语音段应在 " + std::to_string(TEMPLATE_MIN_CUTOFF) + " 到 " +
                     std::to_string(TEMPLATE_MAX_CUTOFF) + " 秒之间: " + std::to_string(fields.cutoff));
  }
  // A template too large for the settings file is refused; memory keeps what was saved.
  table_.put_checked(id, fields.to_json());
  // Unlike a throw from put_checked, which restores the old entry first, a false here leaves the
  // new record in memory.
  if (!save_settings_file()) return false;
  logger().info("模板已保存: %s (%s)", fields.name, id);
  Q_EMIT templateListChanged();
  return true;
}

QVariantList TemplateManager::getTemplateList() {
  return guard_slot("读取模板列表", QVariantList(), [&] { return to_qvariant(template_list()).toList(); });
}

QVariant TemplateManager::getTemplate(const QString& template_id) {
  return guard_slot("读取模板", QVariant(QVariantMap()),
                    [&] { return to_qvariant(template_entry(template_id.toStdString())); });
}

bool TemplateManager::isNameExists(const QString& name, const QString& exclude_id) {
  return guard_slot("检查模板名称", false,
                    [&] { return is_name_exists(name.toStdString(), exclude_id.toStdString()); });
}

bool TemplateManager::checkNameExists(const QString& name, const QString& exclude_id) {
  return isNameExists(name, exclude_id);
}

QString TemplateManager::generateTemplateId(const QString& name) {
  return QString::fromStdString(generate_id(name.toStdString()));
}

bool TemplateManager::saveTemplate(const QString& template_id, const QString& name, const QString& audio_source,
                                   int device_index, const QString& model_id, const QString& distribution,
                                   const QString& engine, bool enable_translation, const QString& translator_type,
                                   const QString& source_lang, const QString& target_lang, int cutoff,
                                   bool keep_audio) {
  // The values are matched to the fields by position, so this list has to follow the declaration
  // order of TaskTemplate; swapping two strings would still compile.
  TaskTemplate t{name.toStdString(),        audio_source.toStdString(), device_index,
                 model_id.toStdString(),    distribution.toStdString(), engine.toStdString(),
                 enable_translation,        translator_type.toStdString(), source_lang.toStdString(),
                 target_lang.toStdString(), cutoff,                     keep_audio};
  return guard_save("保存模板", [&]() -> bool {
    return save_template(template_id.toStdString(), t);
  }, [this](const QString& message) { Q_EMIT saveFailed(message); });
}

bool TemplateManager::deleteTemplate(const QString& template_id) {
  return guard_save("删除模板", [&]() -> bool {
    const std::string id = template_id.toStdString();
    // An unknown id ends here, with nothing written and no signal sent.
    if (!table_.erase(id)) {
      logger().warning("模板不存在: %s", id);
      return false;
    }
    if (!save_settings_file()) return false;
    logger().info("模板已删除: %s", id);
    Q_EMIT templateListChanged();
    return true;
  }, [this](const QString& message) { Q_EMIT saveFailed(message); });
}

QVariant TemplateManager::getDefaultConfig() { return to_qvariant(TaskTemplate{}.to_json()); }

}  // namespace sonara::gui
