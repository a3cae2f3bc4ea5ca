#pragma once
// The main window's support actions: the support report, the maker's website and
// contact address, and the update check at start-up.
#include <QObject>

namespace tkmt {

class UserInterface;

class ReportHandler : public QObject {
 public:
  explicit ReportHandler(UserInterface& window);

  void genReport();
  void openWebsite();
  void contactUs();
  void check_version();

 private:
  UserInterface& window_;
};

}  // namespace tkmt
