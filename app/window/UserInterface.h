#pragma once
// The main window. For now an empty frame that start-up can open; the device table,
// topology graph and task buttons come with the full window.
#include <QMainWindow>

namespace tkmt {

class Settings;

class UserInterface : public QMainWindow {
 public:
  explicit UserInterface(Settings& settings, QWidget* parent = nullptr);
  // The update check; nothing to check yet.
  void check_version();

 private:
  Settings& settings_;
};

}  // namespace tkmt
