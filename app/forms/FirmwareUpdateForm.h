#pragma once
// The widgets of the form "FirmwareUpdate.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace tkmt {

struct FirmwareUpdateForm {
  static constexpr const char* kFile = "FirmwareUpdate.ui";

  QGroupBox* g_source = nullptr;
  QRadioButton* r_internal = nullptr;
  QComboBox* c_version_picker = nullptr;
  QRadioButton* r_external = nullptr;
  QPushButton* b_browse = nullptr;
  QLabel* l_path = nullptr;
  QTableWidget* t_overview = nullptr;
  QLabel* l_fw_message = nullptr;
  QPushButton* b_help = nullptr;
  QPushButton* b_retry = nullptr;
  QPushButton* b_cancel = nullptr;
  QPushButton* b_update = nullptr;

  // Unbound: every member null.
  FirmwareUpdateForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit FirmwareUpdateForm(const QWidget* host);
};

}  // namespace tkmt
