#pragma once
// The widgets of the form "ReloadOptions.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tkmt {

struct ReloadOptionsForm {
  static constexpr const char* kFile = "ReloadOptions.ui";

  QLabel* l_explanation = nullptr;
  QCheckBox* c_reload = nullptr;
  QCheckBox* c_reset = nullptr;
  QCheckBox* c_rescan = nullptr;
  QPushButton* b_execute = nullptr;
  QPushButton* b_cancel = nullptr;

  // Unbound: every member null.
  ReloadOptionsForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit ReloadOptionsForm(const QWidget* host);
};

}  // namespace tkmt
