/*
 * Owns one QML engine and finds the window through that engine's root objects, so once
 * close_interface() has reset the pointer, loading does nothing and the root window is null.
 */
#include "sonara_gui/utils/windowbase.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

namespace sonara::gui {

WindowBase::WindowBase(QObject* parent) : QObject(parent), engine_(std::make_unique<QQmlApplicationEngine>()) {}

WindowBase::~WindowBase() { close_interface(); }

void WindowBase::load(const QString& path) {
  if (!engine_) return;
  const bool is_url = path.startsWith("qrc:") || path.startsWith("file:");
  engine_->load(is_url ? QUrl(path) : QUrl::fromLocalFile(path));
}

void WindowBase::setIcon(const QString& path) {
  // Expects a path Qt's file classes open, such as ":/icon.png"; a "qrc:/" text finds no file and
  // leaves the icon unchanged.
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  const QIcon icon(path);
  if (icon.isNull()) return;
  QGuiApplication::setWindowIcon(icon);
  if (QQuickWindow* window = root_window()) window->setIcon(icon);
}

QQuickWindow* WindowBase::root_window() const {
  if (!engine_) return nullptr;
  const QList<QObject*> roots = engine_->rootObjects();
  return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

void WindowBase::close_interface() { engine_.reset(); }

}  // namespace sonara::gui
