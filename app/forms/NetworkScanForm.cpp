#include "app/forms/NetworkScanForm.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/common/FormLoader.h"

namespace tkmt {

NetworkScanForm::NetworkScanForm(const QWidget* host)
    : l_preset(findWidget<QLabel>(host, "l_preset")),
      i_login_picker(findWidget<QComboBox>(host, "i_login_picker")),
      btn_preset_add(findWidget<QPushButton>(host, "btn_preset_add")),
      btn_preset_remove(findWidget<QPushButton>(host, "btn_preset_remove")),
      g_addresses(findWidget<QGroupBox>(host, "g_addresses")),
      l_ip(findWidget<QLabel>(host, "l_ip")),
      f_ip(findWidget<QLineEdit>(host, "f_ip")),
      g_webapi(findWidget<QGroupBox>(host, "g_webapi")),
      l_user(findWidget<QLabel>(host, "l_user")),
      f_user(findWidget<QLineEdit>(host, "f_user")),
      l_password(findWidget<QLabel>(host, "l_password")),
      f_password(findWidget<QLineEdit>(host, "f_password")),
      l_http_port(findWidget<QLabel>(host, "l_http_port")),
      f_http_port(findWidget<QLineEdit>(host, "f_http_port")),
      g_ipapi(findWidget<QGroupBox>(host, "g_ipapi")),
      l_rc4(findWidget<QLabel>(host, "l_rc4")),
      f_rc4(findWidget<QLineEdit>(host, "f_rc4")),
      l_warning(findWidget<QLabel>(host, "l_warning")),
      i_progress(findWidget<QProgressBar>(host, "i_progress")),
      b_scan(findWidget<QPushButton>(host, "b_scan")),
      b_cancel(findWidget<QPushButton>(host, "b_cancel")) {}

QMap<QString, QLineEdit*> NetworkScanForm::presetFields() const {
  QMap<QString, QLineEdit*> fields;
  for (QLineEdit* field : {f_ip, f_user, f_password, f_http_port, f_rc4}) fields.insert(field->objectName(), field);
  return fields;
}

}  // namespace tkmt
