// One view of the interface in a window of its own, offscreen, as the main
// window holds it (inside a StackLayout), with every QML warning kept.
//
//   sonara::gui::ViewHost host;
//   host.set("TemplateManager", &templates);
//   ASSERT_TRUE(host.load("TemplatesView"));
//   QMetaObject::invokeMethod(host.named("templateSave"), "clicked");
//   EXPECT_TRUE(host.warnings().empty()) << host.warnings().front();
//
// Header-only; the program links Qt Qml, Quick and the interface library (whose
// resources hold the views). GUI thread only.
#pragma once

#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Points and boxes of the views in test messages, as numbers.
inline void PrintTo(const QPointF& p, std::ostream* os) { *os << "(" << p.x() << ", " << p.y() << ")"; }
inline void PrintTo(const QRectF& r, std::ostream* os) {
  *os << "(" << r.x() << ", " << r.y() << " " << r.width() << "x" << r.height() << ")";
}

namespace sonara::gui {

class ViewHost {
 public:
  ViewHost() {
    // No GPU on the offscreen platform; set once, before the first window.
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    QObject::connect(engine_.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& ws) {
      for (const auto& w : ws) warnings_.push_back(w.toString().toStdString());
    });
  }

  // A context property the view sees; before load().
  void set(const char* name, QObject* object) {
    engine_->rootContext()->setContextProperty(QString::fromLatin1(name), QVariant::fromValue<QObject*>(object));
  }

  // Loads the view type `view` into a shown 1366x768 window; false (with the
  // reason as a test failure) when it does not load.
  bool load(const char* view) {
    QQmlComponent c(engine_.get());
    c.setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\n"
                         "ApplicationWindow { width: 1366; height: 768; visible: true\n"
                         "  StackLayout { anchors.fill: parent; anchors.margins: 12; ") +
                  view + " {} } }\n",
              QUrl(QString("qrc:/qml/%1Host.qml").arg(QString::fromLatin1(view))));
    window_.reset(qobject_cast<QQuickWindow*>(c.create()));
    if (!window_) {
      ADD_FAILURE() << c.errorString().toStdString();
      return false;
    }
    return QTest::qWaitForWindowExposed(window_.get());
  }

  QQuickWindow* window() const { return window_.get(); }
  // The object named `name` in the window (list delegates excepted), or null.
  QObject* named(const char* name) const { return window_->findChild<QObject*>(QString::fromLatin1(name)); }
  std::vector<std::string>& warnings() { return warnings_; }

  // A property as plain variants (QML arrays and objects come as QJSValue).
  static QVariant plain(QVariant v) { return v.canConvert<QJSValue>() ? v.value<QJSValue>().toVariant() : v; }

 private:
  std::vector<std::string> warnings_;
  std::unique_ptr<QQmlEngine> engine_ = std::make_unique<QQmlEngine>();
  std::unique_ptr<QQuickWindow> window_;
};

}  // namespace sonara::gui
