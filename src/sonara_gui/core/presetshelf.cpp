#include "sonara_gui/core/presetshelf.h"

#include "sonara_gui/settings.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/qtjson.h"

namespace sonara::gui {

namespace {

const char* const kTable = "task.template";

Json entry_of(const std::string& id, const Json& record) {
  Json entry = {{"id", id}};
  for (const auto& [k, v] : record.items()) entry[k] = v;
  return entry;
}

}  // namespace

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

TemplateManager::TemplateManager(TomlConfigManager& settings, QObject* parent) : QObject(parent), settings_(settings) {}

Json TemplateManager::_get_templates_dict() const {
  Json table = settings_.get(kTable, Json::object());
  return table.is_object() ? table : Json::object();
}

Json TemplateManager::template_list() const {
  Json out = Json::array();
  const Json table = _get_templates_dict();
  for (const auto& [id, record] : table.items()) {
    if (record.is_object()) out.push_back(entry_of(id, record));
  }
  return out;
}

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
  return record_name_taken(_get_templates_dict(), name, exclude_id);
}

bool TemplateManager::save_settings_file() {
  if (settings_.save_config()) return true;
  Q_EMIT templateListChanged();
  Q_EMIT saveFailed(QStringLiteral("保存配置文件失败"));
  return false;
}

bool TemplateManager::save_template(const std::string& template_id, const TaskTemplate& fields) {
  const bool is_new = template_id.empty();
  const std::string id = is_new ? generate_id(fields.name) : template_id;
  // The id is one part of a dotted settings key.
  if (id.find('.') != std::string::npos) {
    logger().warning("模板 id 无效: %s", id);
    return false;
  }
  if (is_name_exists(fields.name, is_new ? "" : id)) {
    logger().warning("模板名称已存在: %s", fields.name);
    return false;
  }
  settings_.set_item(std::string(kTable) + "." + id, fields.to_json());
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
  TaskTemplate t{name.toStdString(),        audio_source.toStdString(), device_index,
                 model_id.toStdString(),    distribution.toStdString(), engine.toStdString(),
                 enable_translation,        translator_type.toStdString(), source_lang.toStdString(),
                 target_lang.toStdString(), cutoff,                     keep_audio};
  try {
    return save_template(template_id.toStdString(), t);
  } catch (const std::exception& e) {
    logger().error("保存模板失败: %s", e.what());
    Q_EMIT saveFailed(QString::fromUtf8(e.what()));
    return false;
  }
}

bool TemplateManager::deleteTemplate(const QString& template_id) {
  try {
    const std::string id = template_id.toStdString();
    Json table = _get_templates_dict();
    if (!table.contains(id)) {
      logger().warning("模板不存在: %s", id);
      return false;
    }
    table.erase(id);
    settings_.set_item(kTable, table);
    if (!save_settings_file()) return false;
    logger().info("模板已删除: %s", id);
    Q_EMIT templateListChanged();
    return true;
  } catch (const std::exception& e) {
    logger().error("删除模板失败: %s", e.what());
    Q_EMIT saveFailed(QString::fromUtf8(e.what()));
    return false;
  }
}

QVariant TemplateManager::getDefaultConfig() { return to_qvariant(TaskTemplate{}.to_json()); }

}  // namespace sonara::gui
