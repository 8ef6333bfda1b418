#include "sonara_gui/app.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>
#include <QVariant>

#include <array>
#include <utility>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"
#include "sonara_gui/backend.h"
#include "sonara_gui/constants.h"
#include "sonara_gui/core/captionstyles.h"
#include "sonara_gui/core/glossdesk.h"
#include "sonara_gui/core/jobroster.h"
#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/core/presetshelf.h"
#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/utils/log.h"
#include "sonara_gui/utils/resource.h"
#include "sonara_gui/utils/slotguard.h"

namespace sonara::gui {

namespace {

// The engine logs at debug level in the desktop application, when this is the
// process's first set-up.
const bool kEngineLoggingSetUp = [] {
  sonara::setup_logging(true, std::string("debug"));
  return true;
}();

// The first method (slot or invokable) of that name taking `argc` arguments.
QMetaMethod find_method(const QObject& object, const char* name, int argc) {
  const QMetaObject* meta = object.metaObject();
  for (int i = meta->methodCount() - 1; i >= 0; --i) {
    const QMetaMethod m = meta->method(i);
    if (m.methodType() != QMetaMethod::Signal && m.name() == name && m.parameterCount() == argc) return m;
  }
  return {};
}

QMetaMethod find_signal(const QObject& object, const char* name) {
  const QMetaObject* meta = object.metaObject();
  for (int i = meta->methodCount() - 1; i >= 0; --i) {
    const QMetaMethod m = meta->method(i);
    if (m.methodType() == QMetaMethod::Signal && m.name() == name) return m;
  }
  return {};
}

std::string describe(const QObject& object, const char* name) {
  return std::string(object.metaObject()->className()) + "::" + name;
}

// Calls `name` on `object` on this thread, as QML would call it: by name, the
// arguments converted to the method's parameter types, the result dropped.
// What the method throws passes on.
void call_member(QObject& object, const char* name, const std::vector<QVariant>& args = {}) {
  const QMetaMethod method = find_method(object, name, static_cast<int>(args.size()));
  if (!method.isValid()) throw RuntimeError("缺少方法: " + describe(object, name));
  std::array<QVariant, 2> values;
  std::array<QObject*, 2> pointers{};
  std::array<QByteArray, 2> type_names;  // QGenericArgument keeps only the pointer
  std::array<QGenericArgument, 2> generic;
  if (args.size() > generic.size()) throw RuntimeError("参数过多: " + describe(object, name));
  for (size_t i = 0; i < args.size(); ++i) {
    const QMetaType type = method.parameterMetaType(static_cast<int>(i));
    if (type.flags().testFlag(QMetaType::PointerToQObject)) {
      QObject* pointer = args[i].value<QObject*>();
      if (pointer != nullptr && type.metaObject() != nullptr && !pointer->metaObject()->inherits(type.metaObject())) {
        throw RuntimeError("参数类型不符: " + describe(object, name));
      }
      pointers[i] = pointer;
      type_names[i] = method.parameterTypeName(static_cast<int>(i));
      generic[i] = QGenericArgument(type_names[i].constData(), &pointers[i]);
    } else if (type.id() == QMetaType::QVariant) {
      values[i] = args[i];
      generic[i] = QGenericArgument("QVariant", &values[i]);
    } else {
      values[i] = args[i];
      if (values[i].metaType() != type && !values[i].convert(type)) {
        throw RuntimeError("参数类型不符: " + describe(object, name));
      }
      generic[i] = QGenericArgument(type.name(), values[i].constData());
    }
  }
  if (!method.invoke(&object, Qt::DirectConnection, generic[0], generic[1])) {
    throw RuntimeError("调用失败: " + describe(object, name));
  }
}

}  // namespace

// Carries one signal to a slot whose parameter types differ from the
// signal's but take its values (a QVariantMap signal, a QVariant slot). It
// lives with the receiver, so the signal reaches the slot on the receiver's
// thread, as a direct connection would.
class SignalRelay : public QObject {
  Q_OBJECT

 public:
  SignalRelay(QObject& receiver, const char* slot) : QObject(&receiver), receiver_(receiver), slot_(slot) {}

 public Q_SLOTS:
  void forward() { deliver({}); }
  void forward(const QVariant& value) { deliver({value}); }
  void forward(const QVariantMap& value) { deliver({QVariant(value)}); }
  void forward(const QVariantList& value) { deliver({QVariant(value)}); }
  void forward(const QString& value) { deliver({QVariant(value)}); }

 private:
  void deliver(const std::vector<QVariant>& args);

  QObject& receiver_;
  QByteArray slot_;
};

namespace {

// Connects a signal to a slot by their names (Qt's automatic connection),
// through a relay when their parameter types differ.
void connect_by_name(QObject& sender, const char* signal, QObject& receiver, const char* slot) {
  const QMetaMethod s = find_signal(sender, signal);
  if (!s.isValid()) throw RuntimeError("缺少信号: " + describe(sender, signal));
  QMetaMethod r;
  for (int argc = s.parameterCount(); argc >= 0 && !r.isValid(); --argc) r = find_method(receiver, slot, argc);
  if (!r.isValid()) throw RuntimeError("缺少方法: " + describe(receiver, slot));
  if (QMetaObject::checkConnectArgs(s, r)) {
    if (QObject::connect(&sender, s, &receiver, r, Qt::AutoConnection)) return;
  } else {
    auto* relay = new SignalRelay(receiver, slot);
    const QMetaObject* meta = relay->metaObject();
    QMetaMethod forward;
    for (int i = meta->methodOffset(); i < meta->methodCount() && !forward.isValid(); ++i) {
      const QMetaMethod m = meta->method(i);
      if (m.parameterCount() == r.parameterCount() && (r.parameterCount() == 0 || QMetaObject::checkConnectArgs(s, m))) {
        forward = m;
      }
    }
    if (forward.isValid() && QObject::connect(&sender, s, relay, forward, Qt::AutoConnection)) return;
    delete relay;
  }
  throw RuntimeError("无法连接 " + describe(sender, signal) + " 到 " + describe(receiver, slot));
}

std::unique_ptr<QObject> make(const SonaraAppSeams::Factory& factory,
                              const std::function<std::unique_ptr<QObject>()>& real) {
  std::unique_ptr<QObject> part = factory ? factory() : real();
  if (!part) throw RuntimeError("界面组件创建失败");
  return part;
}

// The resource functions this window uses.
SonaraAppSeams with_resource_functions(SonaraAppSeams seams) {
  if (!seams.set_packaged_mode) seams.set_packaged_mode = [](bool packaged) { set_packaged_mode(packaged); };
  if (!seams.get_qml_path) seams.get_qml_path = [](const QString& name) { return get_qml_path(name); };
  if (!seams.get_resource_path) {
    seams.get_resource_path = [](const QString& name, bool for_qml) { return get_resource_path(name, for_qml); };
  }
  return seams;
}

// Step 1 of the construction runs before the window exists.
QObject* apply_packaged_mode(const SonaraAppSeams& seams, bool use_compiled_resources) {
  seams.set_packaged_mode(use_compiled_resources);
  return nullptr;
}

}  // namespace

const std::vector<const char*>& SonaraApp::context_property_names() {
  static const std::vector<const char*> names = {"Backend",         "TemplateManager", "TranslatorManager",
                                                 "ModelManager",    "TaskListManager", "UpdateManager",
                                                 "SubtitleThemeManager"};
  return names;
}

SonaraApp::SonaraApp(bool use_compiled_resources) : SonaraApp(use_compiled_resources, SonaraAppSeams{}) {}

SonaraApp::SonaraApp(bool use_compiled_resources, SonaraAppSeams seams)
    : SonaraApp(use_compiled_resources, with_resource_functions(std::move(seams)), 0) {}

SonaraApp::SonaraApp(bool use_compiled_resources, SonaraAppSeams seams, int)
    : WindowBase(apply_packaged_mode(seams, use_compiled_resources)),
      seams_(std::move(seams)),
      preloader_({"CachePreloader", &logger(), seams_.preload_join_bound,
                  "缓存数据预加载线程未在时限内结束，已放弃等待"}) {
  (void)kEngineLoggingSetUp;
  // The backend first, then the managers in their fixed order. The settings
  // are loaded by now: the theme manager reads and may save them.
  backend_ = make(seams_.make_backend, [] { return std::make_unique<Backend>(); });
  call_member(*backend_, "setParentWindow", {QVariant::fromValue<QObject*>(this)});
  template_manager_ = make(seams_.make_template_manager, [] { return std::make_unique<TemplateManager>(); });
  glossdesk_ = make(seams_.make_translator_manager, [] { return std::make_unique<TranslatorManager>(); });
  model_manager_ = make(seams_.make_model_manager, [] { return std::make_unique<ModelManager>(); });
  jobroster_ = make(seams_.make_task_list_manager, [] { return std::make_unique<TaskListManager>(); });
  patchwatch_ = make(seams_.make_update_manager, [] { return std::make_unique<UpdateManager>(); });
  captionstyles_ =
      make(seams_.make_subtitle_theme_manager, [] { return std::make_unique<SubtitleThemeManager>(cfg()); });

  call_member(*backend_, "setThemeManager", {QVariant::fromValue<QObject*>(captionstyles_.get())});
  connect_by_name(*backend_, "taskFinished", *jobroster_, "clearCache");
  connect_by_name(*backend_, "taskSessionCreated", *jobroster_, "onTaskSessionCreated");
  connect_by_name(*backend_, "taskSaved", *jobroster_, "onTaskSaved");

  // Everything QML reads is offered before its first evaluation.
  QQmlContext* context = engine()->rootContext();
  const std::array<QObject*, 7> objects = {backend_.get(),   template_manager_.get(), glossdesk_.get(),
                                           model_manager_.get(), jobroster_.get(),   patchwatch_.get(),
                                           captionstyles_.get()};
  for (size_t i = 0; i < objects.size(); ++i) {
    context->setContextProperty(QString::fromLatin1(context_property_names()[i]),
                                QVariant::fromValue<QObject*>(objects[i]));
  }
  // The notices the interface shows in its message bar.
  QObject* notices = seams_.notices != nullptr ? seams_.notices : &user_notices();
  context->setContextProperty("UserNotices", QVariant::fromValue<QObject*>(notices));

  load(seams_.get_qml_path("qml/main.qml"));

  if (seams_.platform.value_or(build_platform()) == Platform::kMacos) {
    const QString icon = seams_.get_resource_path("assets/icons/app.png", false);
    if (!icon.isEmpty()) setIcon(icon);
  }

  if (QQuickWindow* window = root_window()) {
    const QString version = QString::fromStdString(seams_.version.empty() ? GUI_VERSION : seams_.version);
    window->setTitle(QCoreApplication::translate("SonaraApp", "声桥") + " - " + version);
  }

  _start_cache_preload();

  if (seams_.update_check_delay) {
    QObject* updates = patchwatch_.get();
    QTimer::singleShot(*seams_.update_check_delay, updates, [updates] {
      guard_slot("检查更新", [updates] { call_member(*updates, "checkForUpdates", {QVariant(true)}); });
    });
  }
}

SonaraApp::~SonaraApp() {
  // The preload may still be inside the backend, the model manager or the
  // task list. When it does not end in time it is left running, and so are
  // the objects it uses: they are not freed under it.
  if (!preloader_.stop()) {
    (void)backend_.release();
    (void)model_manager_.release();
    (void)jobroster_.release();
  }
  // QML first, so no binding reads a destroyed object; then the backend,
  // whose last task events still reach the task list; then the managers.
  close_interface();
  backend_.reset();
  captionstyles_.reset();
  patchwatch_.reset();
  jobroster_.reset();
  model_manager_.reset();
  glossdesk_.reset();
  template_manager_.reset();
}

void SignalRelay::deliver(const std::vector<QVariant>& args) {
  guard_slot("处理任务事件", [&] { call_member(receiver_, slot_.constData(), args); });
}

bool SonaraApp::wait_for_preload(std::chrono::duration<double> bound) { return preloader_.join_for(bound); }

void SonaraApp::_start_cache_preload() {
  // The thread gets the objects it calls, not the window: a preload the
  // destructor gives up on never reads the window again.
  QObject* backend = backend_.get();
  QObject* model_manager = model_manager_.get();
  QObject* jobroster = jobroster_.get();
  preloader_.start([backend, model_manager, jobroster](ThreadControl& control) {
    _preload(control, backend, model_manager, jobroster);
  });
}

void SonaraApp::_preload(ThreadControl& control, QObject* backend, QObject* model_manager, QObject* jobroster) {
  // Each step fills the callee's own cache; the results are not used here.
  const std::vector<std::pair<QObject*, std::pair<const char*, std::vector<QVariant>>>> steps = {
      {backend, {"getMicrophones", {}}},
      {backend, {"getLoopbackDevices", {}}},
      {model_manager, {"refreshModelCatalog", {}}},
      {model_manager, {"getDownloadableModels", {QVariant(QStringLiteral("asr"))}}},
  };
  try {
    for (const auto& [object, call] : steps) {
      if (control.stop_requested()) return;
      call_member(*object, call.first, call.second);
    }
    if (control.stop_requested()) return;
    // The index build is no part of the QML interface: called on its C++ face.
    if (auto* index = dynamic_cast<IndexPreparer*>(jobroster)) index->prepareIndex();
    logger().info("缓存数据预加载完成");
  } catch (...) {
    logger().error("缓存数据预加载失败: %s", error_text(std::current_exception()));
  }
}

}  // namespace sonara::gui

#include "app.moc"
