#pragma once
// Qt drops a window manager's close (WM_DELETE_WINDOW) of a window that a modal dialog
// blocks. For the main window that close must not be lost while a dialog runs a task:
// this filter sees it first and hands it to the window, which aborts the task and closes
// once it has ended. Other closes, and closes of windows nothing blocks, go on to Qt.
#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>

class QWidget;

namespace tkmt {

class BlockedCloseFilter : public QObject, public QAbstractNativeEventFilter {
 public:
  // takesClose: asked on the window thread when such a close comes; true closes the
  // window (queued, through its closeEvent), false leaves the close to Qt (dropped).
  BlockedCloseFilter(QWidget* window, std::function<bool()> takesClose);
  ~BlockedCloseFilter() override;

  bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

 private:
  bool isBlocked() const;

  QWidget* window_;
  std::function<bool()> takesClose_;
  uint32_t protocolsAtom_ = 0;
  uint32_t deleteWindowAtom_ = 0;
};

}  // namespace tkmt
