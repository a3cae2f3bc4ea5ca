#pragma once
// The application object: every Return key press arrives as Enter, so dialogs handle
// one key; a failure that escapes an event handler on the window thread ends in the
// crash notice, one on a worker thread ends that worker.
#include <QApplication>

namespace tkmt {

class QApplicationKeyBind : public QApplication {
 public:
  QApplicationKeyBind(bool highDpi, int& argc, char** argv);

  bool eventFilter(QObject* object, QEvent* event) override;
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace tkmt
