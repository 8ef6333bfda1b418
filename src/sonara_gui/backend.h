// Backend: the interface's side of live tasks, offered to QML under the
// context property "Backend". It drives one SonaraEngine per live task on its
// own worker thread, lists the audio devices, owns the floating subtitle
// window and reports task events to the task list.
//
//   auto* backend = new Backend();                  // GUI thread; opens nothing
//   backend->setParentWindow(window);
//   backend->setThemeManager(themes);
//   QObject::connect(backend, &Backend::taskSaved, tasks, &TaskListManager::onTaskSaved);
//   backend->startTask({{"template_id", id}});      // returns at once; state "starting"
//   ...
//   backend->stopTask();                            // state "stopping", then "idle"
//
// States: "idle" -> "starting" (the model loads, the capture opens) ->
// "running" -> "stopping" -> "idle". A start that fails goes back to "idle"
// and its message reaches the user (errorOccurred and the notices); a new
// start clears it. The engine's recognition backlog warning (a log record)
// reaches the live view as lastWarning while the task runs; failed
// translations are counted in translationIssue until the next start. A stop
// asked for while starting is carried out as soon as the start returns.
//
// Missing models: a start whose speech model is installed but whose
// voice-activity model is not downloads the latter first, saying so with its
// progress (preparation). A start that fails for want of a model says which,
// by its catalog name, in one sentence (lastError; the engine's own text goes
// to the log), names it in missingModel and sets lastErrorNeedsModel, so the
// live view offers the way to the models view.
//
// Task events, each with the task's record (the fields of its session.json,
// as a map): taskSessionCreated once a live task runs, taskSaved once it has
// been finished and saved, then taskFinished.
//
// Threads: the object lives on the GUI thread and every signal is emitted
// there. The engine's start and stop and the device listings run on the one
// worker thread the backend owns; subtitles come from the engine's callback
// thread and reach the GUI thread queued. getMicrophones and
// getLoopbackDevices may be called from any thread: from the GUI thread they
// return the cached list at once (and, while there is none, ask the worker for
// it: devicesChanged follows); from another thread they wait for the worker's
// listing when nothing is cached yet.
//
// The subtitle window is created when the first task starts and shown at each
// start (showSubtitleWindow and hideSubtitleWindow serve the view); it takes the theme
// manager's current theme, follows currentThemeChanged, and what it reports
// (position, display mode, frame, font size, width) is stored through the
// theme manager.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/jsonio.h"

namespace sonara {
class LogHandler;
class OwnedThread;
class SonaraEngine;
}
namespace sonara::weightkit {
class ModelManagement;
}

namespace sonara::gui {

class SubtitleOverlay;
class SubtitleThemeManager;

// Outside things the backend reaches; an empty member takes the real one.
struct BackendSeams {
  // A new engine (one per live task, one for the device lists); the real one
  // keeps its tasks under get_runtime_output_dir(). Called on the worker.
  std::function<std::unique_ptr<SonaraEngine>()> make_engine;
  // A stored task template by id ({} when there is none): TemplateManager's.
  std::function<Json(const std::string& template_id)> template_entry;
  // The stored options of a translator type (keys included):
  // get_translator_kwargs.
  std::function<Json(const std::string& translator_type)> translator_kwargs;
  // The proxy URL for translation: get_proxy_url.
  std::function<std::optional<std::string>()> proxy_url;
  // The models root used when a start gives none (none: the engine's default).
  std::optional<std::string> models_root;
  // Where a start looks whether the voice-activity model is installed and
  // downloads it when not (none: default_model_management()); must outlive
  // the backend.
  weightkit::ModelManagement* models = nullptr;
  // How often the worker looks whether a running task ended by itself.
  std::chrono::milliseconds watch_interval{500};
  // The destructor waits this long for the worker (a stop waits for the
  // recogniser's last results).
  std::chrono::duration<double> join_bound{15.0};
  // Creates the subtitle window; false: never (tests of the task flow alone).
  bool subtitle_window = true;
};

class Backend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(bool running READ isRunning NOTIFY stateChanged)
  Q_PROPERTY(QString currentTaskId READ currentTaskId NOTIFY stateChanged)
  // The running task's latest subtitle; "" from the next start on.
  Q_PROPERTY(QString latestText READ latestText NOTIFY latestSubtitleChanged)
  Q_PROPERTY(QString latestTranslation READ latestTranslation NOTIFY latestSubtitleChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  // The last failed start came from a model that is not installed: the live
  // view offers the way to the models view.
  Q_PROPERTY(bool lastErrorNeedsModel READ lastErrorNeedsModel NOTIFY lastErrorChanged)
  // A warning about the running task the user should see (recognition falls
  // behind the audio); cleared when the next task starts.
  Q_PROPERTY(QString lastWarning READ lastWarning NOTIFY lastWarningChanged)
  // The model the failed start lacked, as the catalog names it: {model_id,
  // distribution, kind ("asr", "vad"), display_name}; {} when the failure
  // does not say which model, or came from something else.
  Q_PROPERTY(QVariantMap missingModel READ missingModel NOTIFY lastErrorChanged)
  // What a start is doing before the task runs (downloading the
  // voice-activity model): one sentence, "" when nothing; its percent, -1
  // while unknown.
  Q_PROPERTY(QString preparation READ preparation NOTIFY preparationChanged)
  Q_PROPERTY(int preparationPercent READ preparationPercent NOTIFY preparationChanged)
  // Translation of the running (or last) task failed: one sentence with the
  // latest cause and the number of lines left without a translation; "" while
  // every line was translated. Cleared when the next task starts.
  Q_PROPERTY(QString translationIssue READ translationIssue NOTIFY translationIssueChanged)
  Q_PROPERTY(int untranslatedLines READ untranslatedLines NOTIFY translationIssueChanged)

 public:
  explicit Backend(QObject* parent = nullptr);
  explicit Backend(BackendSeams seams, QObject* parent = nullptr);
  // Stops a running task (its record is saved) and waits for the worker at
  // most join_bound.
  ~Backend() override;

  QString state() const { return state_; }
  QString currentTaskId() const { return task_id_; }
  QString latestText() const { return latest_text_; }
  QString latestTranslation() const { return latest_translation_; }
  QString lastError() const { return last_error_; }
  bool lastErrorNeedsModel() const { return error_needs_model_; }
  QString lastWarning() const { return last_warning_; }
  QVariantMap missingModel() const { return missing_model_; }
  QString preparation() const { return preparation_; }
  int preparationPercent() const { return preparation_percent_; }
  QString translationIssue() const { return translation_issue_; }
  int untranslatedLines() const { return untranslated_lines_; }

  // The subtitle window, or null before the first task started.
  SubtitleOverlay* overlay() const;

  // Shows a failure in the live view: lastError and errorOccurred.
  // `needs_model`: it came from a model that is not installed.
  void show_error(const QString& message, bool needs_model = false);
  // The same, and posted to the application's notices.
  void report_error(const QString& message);

  struct Core;

 public Q_SLOTS:
  void setParentWindow(QObject* window);
  // Takes a SubtitleThemeManager (any other object is refused with a notice;
  // null: none).
  void setThemeManager(QObject* manager);

  // Device records {index, name, channels, rate, ...}; see the top of the file.
  QVariantList getMicrophones();
  QVariantList getLoopbackDevices();
  // Lists the devices again on the worker; devicesChanged follows.
  void refreshDevices();

  // Starts a live task with `options`: template_id (its fields first, keys
  // given here win), audio_source, device_index (-1: the default device),
  // model_id, distribution, engine, source_lang, target_lang,
  // enable_translation (or translate), translator_type, cutoff (seconds),
  // keep_audio, start_buffer (seconds), models_root, provider. False when a
  // task is already under way or the options are unusable (the message is
  // posted); true when the start was handed to the worker.
  bool startTask(const QVariantMap& options);
  // Stops the live task; false when there is none. While the start still
  // downloads the voice-activity model, the download ends and no task runs.
  bool stopTask();
  bool isRunning() const;

  // The missing model of the last failed start is there now: its failure and
  // the way to the models view go. Nothing when the last error is another.
  void clearMissingModelError();

  // Shows or hides the subtitle window (created on first use).
  void showSubtitleWindow();
  void hideSubtitleWindow();
  // While a question asks: a shown subtitle window that lies over `area`
  // (the question's place on the screen) is hidden, since a window manager
  // keeps it, a window that stays on top, above every question.
  void stepSubtitleWindowAside(const QRectF& area);
  // Once the question is answered: a subtitle window hidden for it is shown
  // again where it was; a shown one is put back above the other windows,
  // after the main window was raised over it (a question asked without a
  // window manager, which would keep it on top). Nothing when it is hidden.
  void raiseSubtitleWindow();

 Q_SIGNALS:
  void stateChanged(const QString& state);
  // `task_data` holds a QVariantMap (QVariant, as the task list's slots take it).
  void taskSessionCreated(const QVariant& task_data);
  void taskSaved(const QVariant& task_data);
  void taskFinished();
  void subtitleReceived(const QString& text, const QString& translated);
  void latestSubtitleChanged();
  void preparationChanged();
  void errorOccurred(const QString& message);
  void lastErrorChanged();
  void lastWarningChanged();
  void translationIssueChanged();
  void devicesChanged();

 private:
  void set_state(const QString& state);
  void on_started(const Json& record);
  void on_start_failed(const QString& message, bool needs_model, const QVariantMap& model);
  void on_preparation(const QString& text, int percent);
  void set_latest(const QString& text, const QString& translated);
  void on_warning(const QString& message);
  void clear_messages();
  void on_saved(const Json& record);
  void on_stopped(const std::optional<QString>& failure);
  void on_subtitle(const QString& text, const QString& translated, const QString& translation_error,
                   bool lasting);
  SubtitleOverlay* ensure_overlay();
  void apply_overlay_settings(SubtitleOverlay& overlay);
  void connect_overlay(SubtitleOverlay& overlay);
  // Stores one setting the subtitle window reports through the theme manager.
  void store_overlay_setting(const char* what, const char* key, const QVariant& value);
  QVariantList device_list(bool loopback);

  std::shared_ptr<Core> core_;
  std::unique_ptr<OwnedThread> worker_;
  QString state_ = QStringLiteral("idle");
  QString task_id_;
  QString latest_text_;
  QString latest_translation_;
  QString last_error_;
  bool error_needs_model_ = false;
  QString last_warning_;
  QVariantMap missing_model_;
  QString preparation_;
  int preparation_percent_ = -1;
  QString translation_issue_;
  int untranslated_lines_ = 0;
  std::shared_ptr<sonara::LogHandler> backlog_relay_;  // on the engine's logger while the backend lives
  QPointer<QObject> parent_window_;
  QPointer<SubtitleThemeManager> themes_;
  std::unique_ptr<SubtitleOverlay> overlay_;
  bool subtitle_window_ = true;
  bool overlay_stepped_aside_ = false;  // hidden while a question asks
};

}  // namespace sonara::gui
