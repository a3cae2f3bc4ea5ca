#pragma once
// The widgets of the form "SelectRegisters.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace tkmt {

struct SelectRegistersForm {
  static constexpr const char* kFile = "SelectRegisters.ui";

  QLabel* l_title = nullptr;
  QLabel* l_presets = nullptr;
  QComboBox* c_presets = nullptr;
  QPushButton* b_preset_new = nullptr;
  QPushButton* b_preset_update = nullptr;
  QPushButton* b_preset_delete = nullptr;
  QLabel* l_search = nullptr;
  QLineEdit* f_search = nullptr;
  QListWidget* readItemList = nullptr;
  QProgressBar* p_progress = nullptr;
  QPushButton* b_read = nullptr;
  QPushButton* b_cancel = nullptr;

  // Unbound: every member null.
  SelectRegistersForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit SelectRegistersForm(const QWidget* host);
};

}  // namespace tkmt
