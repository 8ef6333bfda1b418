/*
 * Fetches the release manifest on a worker thread and turns the result into signals for the view.
 * checkForUpdates starts the thread, which posts _checkFinished back to the manager's own thread;
 * _handle_check_finished then lets decide_check_result choose the outcome, stores the new update
 * info and emits one report at most. Opening or ignoring the update works on that stored info, so
 * both return false until a check has supplied it. Manager and thread share only the Checker,
 * whose mutex guards the pointer back to the manager.
 */
#include "sonara_gui/core/patchwatch.h"

#include <QDesktopServices>
#include <QMetaObject>

#include <pthread.h>

#include <mutex>

#include "sonara_gui/constants.h"
#include "sonara_gui/utils/common.h"
#include "sonara_gui/utils/glosshelpers.h"
#include "sonara_gui/utils/hostprobe.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/qtjson.h"

namespace sonara::gui {

namespace {

// Fills only what the caller left unset, so a test or another host can replace single parts. The
// constructor relies on it: afterwards the channel can be dereferenced and http is set.
UpdateManagerOptions filled(UpdateManagerOptions o) {
  if (o.current_version.empty()) o.current_version = GUI_VERSION;
  if (!o.channel) o.channel = get_release_channel();
  if (o.config_path.empty()) o.config_path = get_runtime_file("update_config.json");
  if (o.check.manifest_url.empty()) o.check.manifest_url = UPDATE_MANIFEST_URL;
  // Must follow the default for current_version above, or the check would get an empty version. It
  // overwrites whatever version the caller put in the check options.
  o.check.current_version = o.current_version;
  if (!o.http) o.http = std::make_shared<CurlHttpClient>();
  // Wrapped in a function so the proxy is looked up when asked for, not fixed at construction.
  if (!o.proxy_url) o.proxy_url = [] { return get_proxy_url(); };
  if (!o.open_url) o.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return o;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Shared between the manager and its checker threads. A thread that is still
// fetching when the manager goes away finds `owner` null and drops its result.
struct UpdateManager::Checker {
  // Must stay declared before fetcher: members are initialised in declaration order, and fetcher
  // is built from *http.
  std::shared_ptr<HttpClient> http;
  ManifestFetcher fetcher;
  std::mutex mu;
  UpdateManager* owner = nullptr;  // guarded by mu

  Checker(std::shared_ptr<HttpClient> h, UpdateCheckOptions options,
          std::function<std::optional<std::string>()> proxy_url)
      : http(std::move(h)), fetcher(*http, std::move(options), std::move(proxy_url)) {}
};

UpdateManager::UpdateManager(QObject* parent) : UpdateManager(UpdateManagerOptions{}, parent) {}

UpdateManager::UpdateManager(UpdateManagerOptions options, QObject* parent)
    : QObject(parent) {
  options = filled(std::move(options));
  _is_checking = false;
  _current_version = options.current_version;
  _current_channel = *options.channel;
  // An object from the start, so the value() lookups in the getters and slots give empty text
  // before the first check.
  _latest_update_info = Json::object();
  _config_path = options.config_path;
  ignore_list_ = std::make_unique<IgnoreList>(_config_path);
  checker_ = std::make_shared<Checker>(options.http, options.check, options.proxy_url);
  // Set without the lock because no checker thread exists yet.
  checker_->owner = this;
  open_url_ = options.open_url;
  worker_ = std::make_unique<OwnedThread>(OwnedThreadOptions{"UpdateChecker", &logger(), options.join_bound,
                                                             "版本检查线程仍在运行，已放弃等待"});
  // With an auto connection, an emit from the checker thread is queued to the manager's thread, so
  // the handler runs there and not under the checker's mutex.
  connect(this, &UpdateManager::_checkFinished, this, &UpdateManager::_handle_check_finished, Qt::AutoConnection);
}

UpdateManager::~UpdateManager() {
  {
    // Owner is cleared before the stop, so a thread that outlives the wait cannot reach the
    // destroyed manager. The lock is released before stop(), since the ending thread needs the
    // same mutex to finish.
    std::lock_guard<std::mutex> lock(checker_->mu);
    checker_->owner = nullptr;
  }
  // The running check's transfer is cancelled; a thread that still does not
  // end within the bound keeps only what it shares through the checker.
  worker_->stop();
}

QString UpdateManager::_tr(const char* text) { return qs(translate("UpdateManager", text)); }

QString UpdateManager::currentVersion() const { return qs(_current_version); }
QString UpdateManager::currentChannel() const { return qs(_current_channel); }
QString UpdateManager::currentChannelText() const { return qs(get_release_channel_text(_current_channel)); }
QString UpdateManager::latestVersion() const { return qs(_latest_update_info.value("version", "")); }
QString UpdateManager::latestDescription() const { return qs(_latest_update_info.value("description", "")); }

// One check runs at a time: _is_checking is set here and cleared only in _handle_check_finished,
// so every way out of a started check must lead there.
void UpdateManager::checkForUpdates(bool silent) {
  if (_is_checking) {
    logger().info("版本检查已在进行中，忽略重复请求");
    return;
  }
  _is_checking = true;
  Q_EMIT checkingChanged();
  // The last check has handed back its result; its thread is ending.
  if (worker_->joinable()) worker_->join_for(worker_->join_bound());
  try {
    // The lambda captures a copy of the shared checker and not `this`; that copy keeps the HTTP
    // client and fetcher alive for a thread that outlasts the manager.
    worker_->start([checker = checker_, silent](ThreadControl& control) { _check_thread(checker, silent, control); });
  } catch (const std::exception& e) {
    logger().warning("检查更新失败: %s", std::string(e.what()));
    // No thread will report back, so the handler is called directly; without this the flag would
    // stay set and later checks would be refused.
    _handle_check_finished(false, silent, qs(e.what()), QVariant());
  }
}

// The predicate passed on lets a running fetch see a stop request from the destructor.
Json UpdateManager::_fetch_manifest(const Checker& checker, const ThreadControl& control) {
  return checker.fetcher.fetch_manifest([&control] { return control.stop_requested(); });
}

void UpdateManager::_check_thread(const std::shared_ptr<Checker>& checker, bool silent, ThreadControl& control) {
  ::pthread_setname_np(::pthread_self(), "UpdateChecker");
  bool success = true;
  std::string error;
  Json manifest = Json::object();
  try {
    manifest = _fetch_manifest(*checker, control);
  } catch (...) {
    success = false;
    error = error_text(std::current_exception());
    manifest = Json::object();
    // The user sees `error`; the log gets the whole chain. A thread its owner
    // gave up on logs nothing: the process may be ending.
    if (!control.abandoned() && !control.stop_requested()) {
      logger().warning("检查更新失败: %s", error_chain_text(std::current_exception()));
    }
  }
  // Held through the emit, so the destructor cannot clear the owner and go on destroying the
  // manager between the null test and the signal.
  std::lock_guard<std::mutex> lock(checker->mu);
  if (checker->owner == nullptr) return;  // the manager is gone
  // Queued: the manager lives on the GUI thread.
  Q_EMIT checker->owner->_checkFinished(success, silent, qs(error), QVariant::fromValue(manifest));
}

QString UpdateManager::_get_action_text() const { return _tr(action_source_text(_current_channel)); }

Json UpdateManager::_load_config() {
  std::lock_guard<std::recursive_mutex> lock(_config_lock);
  return ignore_list_->load();
}

void UpdateManager::_save_config(const Json& document) {
  std::lock_guard<std::recursive_mutex> lock(_config_lock);
  ignore_list_->save(document);
}

// One ignored version is kept per channel and compared as exact text: with 1.3.0 ignored, 1.3.1 is
// still offered.
bool UpdateManager::_is_ignored_version(const std::string& version) {
  const Json document = _load_config();
  const Json& ignored = document["ignored_versions"];
  return manifest_value_text(ignored.contains(_current_channel) ? ignored[_current_channel] : Json()) == version;
}

void UpdateManager::_handle_check_finished(bool success, bool silent, const QString& error_message,
                                           const QVariant& manifest) {
  // Cleared first, so a new check is possible even when the decision below throws and returns
  // early.
  _is_checking = false;
  Q_EMIT checkingChanged();
  CheckContext context;
  context.channel = _current_channel;
  context.channel_text = get_release_channel_text(_current_channel);
  context.current_version = _current_version;
  context.action_text = _get_action_text().toStdString();
  context.is_ignored = [this](const std::string& version) { return _is_ignored_version(version); };
  CheckOutcome outcome;
  try {
    outcome = decide_check_result(success, silent, error_message.toStdString(), from_qvariant(manifest), context);
  } catch (const std::exception& e) {
    logger().error("检查更新失败: %s", std::string(e.what()));
    if (!silent) Q_EMIT updateCheckFailed(qs(e.what()), true);
    return;
  }
  if (outcome.info_changed) {
    // Stored before any signal goes out, so receivers that read latestVersion or latestDescription
    // see the new values.
    _latest_update_info = outcome.info;
    Q_EMIT stateChanged();
  }
  switch (outcome.report) {
    case CheckOutcome::Report::kNone: break;
    case CheckOutcome::Report::kFailed:
      Q_EMIT updateCheckFailed(outcome.translate ? _tr(outcome.message.c_str()) : qs(outcome.message), true);
      break;
    case CheckOutcome::Report::kNoUpdate: Q_EMIT noUpdateAvailable(true); break;
    // The second argument is true for a check the user asked for and false for a silent one.
    case CheckOutcome::Report::kUpdate: Q_EMIT updateAvailable(to_qvariant(_latest_update_info), !silent); break;
  }
}

bool UpdateManager::openUpdateUrl() {
  const std::string url = _latest_update_info.value("url", "");
  if (url.empty()) return false;
  // The manifest is not signed: only a web address goes to the system handler.
  if (!is_openable_update_url(url)) {
    logger().warning("拒绝打开非 http/https 的更新链接: %s", url);
    return false;
  }
  try {
    return open_url_(QUrl(qs(url)));
  } catch (const std::exception& e) {
    report_slot_failure("打开更新链接", e.what(), user_notices());
    return false;
  }
}

bool UpdateManager::ignoreCurrentVersion() {
  const std::string version = _latest_update_info.value("version", "");
  if (version.empty()) return false;
  try {
    // The whole document is loaded, changed and written back, so other channels' entries survive;
    // this channel's earlier ignored version is replaced. The stored update info is left alone, so
    // latestVersion still shows the ignored version.
    Json document = _load_config();
    document["ignored_versions"][_current_channel] = version;
    _save_config(document);
  } catch (const std::exception& e) {
    report_slot_failure("保存更新配置", e.what(), user_notices());
    return false;
  }
  logger().info("已忽略版本: channel=%s, version=%s", _current_channel, version);
  return true;
}

}  // namespace sonara::gui
