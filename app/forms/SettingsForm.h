#pragma once
// The widgets of the form "Settings.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QCheckBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QGroupBox;
class QLayout;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;

namespace tkmt {

struct SettingsForm {
  static constexpr const char* kFile = "Settings.ui";

  QGroupBox* g_ipapi = nullptr;
  QLabel* l_ipapi_timeout = nullptr;
  QSpinBox* f_ipapi_timeout = nullptr;
  QLabel* l_ipapi_yield = nullptr;
  QDoubleSpinBox* f_ipapi_yield = nullptr;
  QLabel* l_downshift_tries = nullptr;
  QSpinBox* f_downshift_tries = nullptr;
  QGroupBox* g_webapi = nullptr;
  QLabel* l_webapi_timeout = nullptr;
  QSpinBox* f_webapi_timeout = nullptr;
  QGroupBox* g_scanning = nullptr;
  QLabel* l_scan_timeout = nullptr;
  QSpinBox* f_scan_timeout = nullptr;
  QGroupBox* g_cache_threads = nullptr;
  QLabel* l_cache_expire = nullptr;
  QSpinBox* f_cache_expire = nullptr;
  QLabel* l_threads = nullptr;
  QSpinBox* f_threads = nullptr;
  QGroupBox* g_graph = nullptr;
  QLabel* l_compact_mode_threshold = nullptr;
  QSpinBox* f_compact_mode_threshold = nullptr;
  QLabel* l_pack_minimum = nullptr;
  QSpinBox* f_pack_minimum = nullptr;
  QGroupBox* g_logging_display = nullptr;
  QCheckBox* f_write_log_enabled = nullptr;
  QCheckBox* aut_display_scaling = nullptr;
  QLabel* l_display_scaling = nullptr;
  QSlider* display_scaling = nullptr;
  QLabel* l_display_scaling_value = nullptr;
  QGroupBox* g_maintenance = nullptr;
  QPushButton* b_clear_cache = nullptr;
  QPushButton* b_showlog = nullptr;
  QPushButton* b_userdir = nullptr;
  QPushButton* b_export = nullptr;
  QPushButton* b_import = nullptr;
  QPushButton* b_delete_config = nullptr;
  QPushButton* b_journal = nullptr;
  QDialogButtonBox* buttonBox = nullptr;
  // The two columns of groups.
  QLayout* left_column = nullptr;
  QLayout* right_column = nullptr;

  // Unbound: every member null.
  SettingsForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit SettingsForm(const QWidget* host);
};

}  // namespace tkmt
