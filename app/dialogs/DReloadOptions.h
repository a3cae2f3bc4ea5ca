#pragma once
// What the main window's reload does: forget cached data, renew the interface
// connections, scan the known interfaces again.
#include <QDialog>

#include <optional>

namespace tkmt {

struct ReloadChoices {
  bool reload;  // forget every device's cached data
  bool reset;   // renew the interface connections
  bool rescan;  // scan the known interfaces again
};

// Made for one use; the caller owns it (usually on the stack), runs it with exec() and
// reads getResult() afterwards.
class DReloadOptions : public QDialog {
 public:
  explicit DReloadOptions(QWidget* parent);

  // The three check states when "Reload" was pressed; nothing after a cancel.
  std::optional<ReloadChoices> getResult() const { return result_; }

 private:
  std::optional<ReloadChoices> result_;
};

}  // namespace tkmt
