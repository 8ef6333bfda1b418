// The update checker as QML sees it ("UpdateManager"): the running version and
// release channel, the result of the last check, signals for each finished
// check, opening the download link and ignoring a version.
//
//   auto* updates = new UpdateManager();   // owned by the main window
//   QTimer::singleShot(1500, updates, [updates] { updates->checkForUpdates(true); });
//
// Lives on the GUI thread; every slot and property runs there. Each check runs
// on the manager's "UpdateChecker" thread (an owned thread) and hands its
// result back through the queued internal signal _checkFinished. The
// destructor stops a running check (its transfer is cancelled) and waits for
// it at most `join_bound`. The rules live in updatecheck.h.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/httpclient.h"
#include "common/jsonio.h"
#include "common/ownedthread.h"
#include "sonara_gui/core/updatecheck.h"

namespace sonara::gui {

struct UpdateManagerOptions {
  std::string current_version;             // GUI_VERSION when empty
  std::optional<std::string> channel;      // get_release_channel() when unset
  std::filesystem::path config_path;       // get_runtime_file("update_config.json") when empty
  UpdateCheckOptions check;                // manifest_url UPDATE_MANIFEST_URL when empty
  std::shared_ptr<HttpClient> http;        // a CurlHttpClient when null
  std::function<std::optional<std::string>()> proxy_url;  // get_proxy_url() when null
  std::function<bool(const QUrl&)> open_url;              // QDesktopServices::openUrl when null
  std::chrono::duration<double> join_bound{3.0};          // the destructor waits this long for a check
};

class UpdateManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY checkingChanged)
  Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY stateChanged)
  Q_PROPERTY(QString currentChannel READ currentChannel NOTIFY stateChanged)
  Q_PROPERTY(QString currentChannelText READ currentChannelText NOTIFY stateChanged)
  Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY stateChanged)
  Q_PROPERTY(QString latestDescription READ latestDescription NOTIFY stateChanged)

 public:
  explicit UpdateManager(QObject* parent = nullptr);
  explicit UpdateManager(UpdateManagerOptions options, QObject* parent = nullptr);
  ~UpdateManager() override;

  bool isChecking() const { return _is_checking; }
  QString currentVersion() const;
  QString currentChannel() const;
  QString currentChannelText() const;
  QString latestVersion() const;
  QString latestDescription() const;

  // The stored UpdateInfo (keys in their order), {} when there is none.
  const Json& latest_update_info() const { return _latest_update_info; }

 public Q_SLOTS:
  // Starts a check unless one runs ("版本检查已在进行中，忽略重复请求").
  void checkForUpdates(bool silent = true);
  // Opens the last result's link with the system; false when there is none or
  // when it is not an http or https address.
  bool openUpdateUrl();
  // Records the last result's version as ignored on this channel; false when
  // there is none or the list cannot be written (logged).
  bool ignoreCurrentVersion();

 Q_SIGNALS:
  void checkingChanged();
  void stateChanged();
  void updateAvailable(const QVariant& updateInfo, bool manual);
  void noUpdateAvailable(bool manual);
  void updateCheckFailed(const QString& message, bool manual);
  // Internal: emitted by the checker thread.
  void _checkFinished(bool success, bool silent, const QString& error_message, const QVariant& manifest);

 private Q_SLOTS:
  void _handle_check_finished(bool success, bool silent, const QString& error_message, const QVariant& manifest);

 private:
  struct Checker;  // what a checker thread uses; it may outlive the manager

  static QString _tr(const char* text);

  // The body of the checker thread: fetches, logs a failure, hands the result
  // to the manager (when it is still there). Never throws.
  static void _check_thread(const std::shared_ptr<Checker>& checker, bool silent, ThreadControl& control);
  // Fetches and checks the manifest; throws UpdateCheckError with the text the
  // user sees. Stops early when the thread is asked to stop.
  static Json _fetch_manifest(const Checker& checker, const ThreadControl& control);
  // The button label for the running channel, translated.
  QString _get_action_text() const;
  // Whether `version` is the one ignored on the running channel (reads the file).
  bool _is_ignored_version(const std::string& version);
  // The ignore list document, and writing it back; both under _config_lock.
  Json _load_config();
  void _save_config(const Json& document);

  bool _is_checking = false;
  std::string _current_version;
  std::string _current_channel;
  Json _latest_update_info = Json::object();
  std::filesystem::path _config_path;
  std::recursive_mutex _config_lock;  // around each read and each write of the ignore list
  std::unique_ptr<IgnoreList> ignore_list_;
  std::shared_ptr<Checker> checker_;
  std::function<bool(const QUrl&)> open_url_;
  std::unique_ptr<OwnedThread> worker_;  // the "UpdateChecker" thread; declared last, stopped first
};

}  // namespace sonara::gui
