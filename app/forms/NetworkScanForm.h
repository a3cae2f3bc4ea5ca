#pragma once
// The widgets of the form "NetworkScan.ui", bound once by object name after the form is loaded.
#include <QMap>
#include <QString>
#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tkmt {

struct NetworkScanForm {
  static constexpr const char* kFile = "NetworkScan.ui";

  QLabel* l_preset = nullptr;
  QComboBox* i_login_picker = nullptr;
  QPushButton* btn_preset_add = nullptr;
  QPushButton* btn_preset_remove = nullptr;
  QGroupBox* g_addresses = nullptr;
  QLabel* l_ip = nullptr;
  QLineEdit* f_ip = nullptr;
  QGroupBox* g_webapi = nullptr;
  QLabel* l_user = nullptr;
  QLineEdit* f_user = nullptr;
  QLabel* l_password = nullptr;
  QLineEdit* f_password = nullptr;
  QLabel* l_http_port = nullptr;
  QLineEdit* f_http_port = nullptr;
  QGroupBox* g_ipapi = nullptr;
  QLabel* l_rc4 = nullptr;
  QLineEdit* f_rc4 = nullptr;
  QLabel* l_warning = nullptr;
  QProgressBar* i_progress = nullptr;
  QPushButton* b_scan = nullptr;
  QPushButton* b_cancel = nullptr;

  // Unbound: every member null.
  NetworkScanForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit NetworkScanForm(const QWidget* host);

  // The line edits a scan preset keeps, by object name (the keys of SCAN_FIELD_MAP).
  QMap<QString, QLineEdit*> presetFields() const;
};

}  // namespace tkmt
