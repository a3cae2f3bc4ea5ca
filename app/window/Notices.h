#pragma once
// Small window-level notices and the common message box.
#include <QDialog>

#include "app/common/TKMTHelper.h"

namespace tkmt {

// Parent of the "another instance" notice.
class InstanceFail : public QDialog {
 public:
  InstanceFail();
  void show();
};

class UpdateAvailable : public QDialog {
 public:
  explicit UpdateAvailable(QWidget* parent = nullptr);
  void show(const QString& current, const QString& latest);
};

}  // namespace tkmt
