#include "app/forms/FirmwareUpdateForm.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include "app/common/FormLoader.h"

namespace tkmt {

FirmwareUpdateForm::FirmwareUpdateForm(const QWidget* host)
    : g_source(findWidget<QGroupBox>(host, "g_source")),
      r_internal(findWidget<QRadioButton>(host, "r_internal")),
      c_version_picker(findWidget<QComboBox>(host, "c_version_picker")),
      r_external(findWidget<QRadioButton>(host, "r_external")),
      b_browse(findWidget<QPushButton>(host, "b_browse")),
      l_path(findWidget<QLabel>(host, "l_path")),
      t_overview(findWidget<QTableWidget>(host, "t_overview")),
      l_fw_message(findWidget<QLabel>(host, "l_fw_message")),
      b_help(findWidget<QPushButton>(host, "b_help")),
      b_retry(findWidget<QPushButton>(host, "b_retry")),
      b_cancel(findWidget<QPushButton>(host, "b_cancel")),
      b_update(findWidget<QPushButton>(host, "b_update")) {}

}  // namespace tkmt
