// The main window's base: one QML engine and the top-level window its QML file
// makes. Nothing is loaded until load() is called, so a subclass can offer its
// objects to QML (engine()->rootContext()->setContextProperty) first.
//
//   WindowBase window;
//   window.engine()->rootContext()->setContextProperty("Backend", backend);
//   window.load(get_qml_path("qml/main.qml"));
//   if (QQuickWindow* w = window.root_window()) w->setTitle("...");
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace sonara::gui {

class WindowBase : public QObject {
  Q_OBJECT

 public:
  explicit WindowBase(QObject* parent = nullptr);
  ~WindowBase() override;

  // The window's QML engine; null after close_interface().
  QQmlApplicationEngine* engine() const { return engine_.get(); }

  // Loads a QML file as the window's content: a URL text ("qrc:/qml/main.qml",
  // "file:///...") or a file path. A file that does not load leaves no root
  // window; the engine reports why through Qt's message handler.
  void load(const QString& path);

  // The application's window icon from an image file (also on the root window
  // when there is one). An empty path or an image that does not load changes
  // nothing.
  void setIcon(const QString& path);

  // The first top-level object the loaded QML made, when it is a window; null
  // otherwise (nothing loaded, a load that failed, a root that is no window).
  QQuickWindow* root_window() const;

 protected:
  // Destroys the engine and the objects its QML made. A subclass calls it
  // from its destructor before the objects it offered to QML go away, so no
  // binding reads a destroyed object.
  void close_interface();

 private:
  std::unique_ptr<QQmlApplicationEngine> engine_;
};

}  // namespace sonara::gui
