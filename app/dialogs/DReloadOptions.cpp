/*
 * Loads three check boxes from a form and hands their states back as one ReloadChoices, which
 * stays empty unless the execute button is clicked.
 */
#include "app/dialogs/DReloadOptions.h"

#include <QCheckBox>
#include <QPushButton>

#include "app/common/FormLoader.h"

namespace tkmt {

DReloadOptions::DReloadOptions(QWidget* parent) : QDialog(parent) {
  loadForm(this, "ReloadOptions.ui");
  auto* reload = findWidget<QCheckBox>(this, "c_reload");
  auto* reset = findWidget<QCheckBox>(this, "c_reset");
  auto* rescan = findWidget<QCheckBox>(this, "c_rescan");
  connect(findWidget<QPushButton>(this, "b_execute"), &QPushButton::clicked, this, [this, reload, reset, rescan] {
    // The states are stored before accept() ends exec(), so the caller finds them in getResult().
    result_ = ReloadChoices{reload->isChecked(), reset->isChecked(), rescan->isChecked()};
    accept();
  });
  connect(findWidget<QPushButton>(this, "b_cancel"), &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace tkmt
