#include "app/startup/QApplicationKeyBind.h"

#include <spdlog/spdlog.h>

#include <QKeyEvent>
#include <QThread>
#include <iostream>
#include <typeinfo>

#include "app/common/AppLog.h"
#include "app/startup/Startup.h"

namespace tkmt {

namespace {

// Qt reads the attribute while the application object is built.
int& withHighDpi(bool highDpi, int& argc) {
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, highDpi);
  return argc;
}

QString describe(const QObject* receiver) {
  if (!receiver) return "event loop";
  return QString("%1 \"%2\"").arg(receiver->metaObject()->className(), receiver->objectName());
}

// The crash notice belongs to the window thread. A worker's failure is logged and ends
// that worker's event loop, so its thread finishes; the program goes on.
void onFailure(const QString& kind, const std::string& message, const QObject* receiver) {
  if (QThread::currentThread() == QCoreApplication::instance()->thread())
    CrashHandler(kind, QString::fromStdString(message), describe(receiver));
  const std::string origin = describe(receiver).toStdString();
  const std::string record =
      withDetails("A worker thread ended after a failure in " + origin + ".", kind.toStdString() + ": " + message);
  spdlog::error("{}", record);
  std::cerr << record << std::endl;
  QThread::currentThread()->exit(1);
}

}  // namespace

QApplicationKeyBind::QApplicationKeyBind(bool highDpi, int& argc, char** argv)
    : QApplication(withHighDpi(highDpi, argc), argv) {
  installEventFilter(this);
}

bool QApplicationKeyBind::eventFilter(QObject* object, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) {
    postEvent(object, new QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::NoModifier));
    return true;
  }
  return QApplication::eventFilter(object, event);
}

bool QApplicationKeyBind::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& failure) {
    onFailure(typeid(failure).name(), describeFailure(failure), receiver);
  } catch (...) {
    onFailure("unknown", "", receiver);
  }
  return false;
}

}  // namespace tkmt
