/*
 * Runs the application object with two changes to event delivery: a key press of Return reaches
 * its receiver as Enter, and an exception that escapes a handler is passed to CrashHandler with
 * its type, its text and the receiver.
 */
#include "app/QApplicationKeyBind.h"

#include <QKeyEvent>
#include <typeinfo>

#include "app/Startup.h"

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

}  // namespace

QApplicationKeyBind::QApplicationKeyBind(bool highDpi, int& argc, char** argv)
    : QApplication(withHighDpi(highDpi, argc), argv) {
  installEventFilter(this);
}

bool QApplicationKeyBind::eventFilter(QObject* object, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) {
    // postEvent takes ownership, so the event must come from the heap. The new key is Key_Enter,
    // which passes the filter untouched; modifiers are dropped, so Shift+Return arrives as plain
    // Enter.
    postEvent(object, new QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::NoModifier));
    return true;
  }
  return QApplication::eventFilter(object, event);
}

bool QApplicationKeyBind::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& failure) {
    CrashHandler(typeid(failure).name(), failure.what(), describe(receiver));
  } catch (...) {
    CrashHandler("unknown", "", describe(receiver));
  }
}

}  // namespace tkmt
