#include "app/forms/SettingsForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include "app/common/FormLoader.h"

namespace tkmt {

SettingsForm::SettingsForm(const QWidget* host)
    : g_ipapi(findWidget<QGroupBox>(host, "g_ipapi")),
      l_ipapi_timeout(findWidget<QLabel>(host, "l_ipapi_timeout")),
      f_ipapi_timeout(findWidget<QSpinBox>(host, "f_ipapi_timeout")),
      l_ipapi_yield(findWidget<QLabel>(host, "l_ipapi_yield")),
      f_ipapi_yield(findWidget<QDoubleSpinBox>(host, "f_ipapi_yield")),
      l_downshift_tries(findWidget<QLabel>(host, "l_downshift_tries")),
      f_downshift_tries(findWidget<QSpinBox>(host, "f_downshift_tries")),
      g_webapi(findWidget<QGroupBox>(host, "g_webapi")),
      l_webapi_timeout(findWidget<QLabel>(host, "l_webapi_timeout")),
      f_webapi_timeout(findWidget<QSpinBox>(host, "f_webapi_timeout")),
      g_scanning(findWidget<QGroupBox>(host, "g_scanning")),
      l_scan_timeout(findWidget<QLabel>(host, "l_scan_timeout")),
      f_scan_timeout(findWidget<QSpinBox>(host, "f_scan_timeout")),
      g_cache_threads(findWidget<QGroupBox>(host, "g_cache_threads")),
      l_cache_expire(findWidget<QLabel>(host, "l_cache_expire")),
      f_cache_expire(findWidget<QSpinBox>(host, "f_cache_expire")),
      l_threads(findWidget<QLabel>(host, "l_threads")),
      f_threads(findWidget<QSpinBox>(host, "f_threads")),
      g_graph(findWidget<QGroupBox>(host, "g_graph")),
      l_compact_mode_threshold(findWidget<QLabel>(host, "l_compact_mode_threshold")),
      f_compact_mode_threshold(findWidget<QSpinBox>(host, "f_compact_mode_threshold")),
      l_pack_minimum(findWidget<QLabel>(host, "l_pack_minimum")),
      f_pack_minimum(findWidget<QSpinBox>(host, "f_pack_minimum")),
      g_logging_display(findWidget<QGroupBox>(host, "g_logging_display")),
      f_write_log_enabled(findWidget<QCheckBox>(host, "f_write_log_enabled")),
      aut_display_scaling(findWidget<QCheckBox>(host, "aut_display_scaling")),
      l_display_scaling(findWidget<QLabel>(host, "l_display_scaling")),
      display_scaling(findWidget<QSlider>(host, "display_scaling")),
      l_display_scaling_value(findWidget<QLabel>(host, "l_display_scaling_value")),
      g_maintenance(findWidget<QGroupBox>(host, "g_maintenance")),
      b_clear_cache(findWidget<QPushButton>(host, "b_clear_cache")),
      b_showlog(findWidget<QPushButton>(host, "b_showlog")),
      b_userdir(findWidget<QPushButton>(host, "b_userdir")),
      b_export(findWidget<QPushButton>(host, "b_export")),
      b_import(findWidget<QPushButton>(host, "b_import")),
      b_delete_config(findWidget<QPushButton>(host, "b_delete_config")),
      b_journal(findWidget<QPushButton>(host, "b_journal")),
      buttonBox(findWidget<QDialogButtonBox>(host, "buttonBox")),
      left_column(requireLayout(host, "left_column")),
      right_column(requireLayout(host, "right_column")) {}

}  // namespace tkmt
