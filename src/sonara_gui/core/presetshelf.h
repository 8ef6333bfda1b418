// Task templates as QML sees them ("TemplateManager"): named presets of what a
// task runs with, stored in the settings under task.template.<id> and saved to
// the settings file at every change.
//
//   TemplateManager templates(settings);
//   templates.saveTemplate("", "会议", "loopback", -1, "whisper-small", ...);
//   QVariant t = templates.getTemplate(id);   // {"id": ..., twelve fields}
//
// Holds no data: every call reads the settings afresh, so any number of
// instances see the same templates. Slots run on the thread that calls them
// (the GUI thread; re-transcription reads with getTemplate on its worker); the
// settings store locks.
//
// A save the settings file did not take returns false and emits saveFailed;
// a template the file's reader would refuse (too large for the file) is not
// stored at all: the templates in memory stay as they were, and saveFailed
// says why.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <string>

#include "common/jsonio.h"
#include "sonara_gui/constants.h"
#include "sonara_gui/core/recordtable.h"

namespace sonara::gui {

class TomlConfigManager;

// One task template, the twelve fields in their stored order.
struct TaskTemplate {
  std::string name;
  std::string audio_source = DEFAULT_AUDIO_SOURCE;  // "microphone", "loopback" or "screencapture"
  int64_t device_index = -1;
  std::string model_id;
  std::string distribution;
  std::string engine;
  bool enable_translation = true;
  std::string translator_type = "microsoft";
  std::string source_lang = "en";
  std::string target_lang = "zh";
  int64_t cutoff = 5;  // longest speech segment, seconds
  bool keep_audio = true;

  Json to_json() const;
};

// The longest speech segment a template may ask for, in seconds.
inline constexpr int64_t TEMPLATE_MIN_CUTOFF = 1;
inline constexpr int64_t TEMPLATE_MAX_CUTOFF = 60;

class TemplateManager : public QObject {
  Q_OBJECT

 public:
  // Over cfg().
  explicit TemplateManager(QObject* parent = nullptr);
  explicit TemplateManager(TomlConfigManager& settings, QObject* parent = nullptr);

  // The records behind the slots, key order kept: `id` first, then the fields.
  Json template_list() const;
  Json template_entry(const std::string& template_id) const;
  bool is_name_exists(const std::string& name, const std::string& exclude_id = "") const;
  // Stores the template; false when the name is taken or the id unusable.
  // Throws ValueError (the message to show) for a cutoff outside
  // TEMPLATE_MIN_CUTOFF..TEMPLATE_MAX_CUTOFF, and what the settings store
  // throws.
  bool save_template(const std::string& template_id, const TaskTemplate& fields);

 public Q_SLOTS:
  QVariantList getTemplateList();
  QVariant getTemplate(const QString& template_id);
  bool isNameExists(const QString& name, const QString& exclude_id = QString());
  bool checkNameExists(const QString& name, const QString& exclude_id);
  QString generateTemplateId(const QString& name);
  bool saveTemplate(const QString& template_id, const QString& name, const QString& audio_source, int device_index,
                    const QString& model_id, const QString& distribution, const QString& engine,
                    bool enable_translation, const QString& translator_type, const QString& source_lang,
                    const QString& target_lang, int cutoff, bool keep_audio = true);
  bool deleteTemplate(const QString& template_id);
  QVariant getDefaultConfig();

 Q_SIGNALS:
  void templateListChanged();
  void saveFailed(const QString& message);

 private:
  Json _get_templates_dict() const;
  bool save_settings_file();

  SettingsRecordTable table_;
};

}  // namespace sonara::gui
