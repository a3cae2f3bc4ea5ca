#include "app/dialogs/DReloadOptions.h"

#include <QCheckBox>
#include <QPushButton>

#include "app/common/FormLoader.h"
#include "app/forms/ReloadOptionsForm.h"

namespace tkmt {

DReloadOptions::DReloadOptions(QWidget* parent) : QDialog(parent) {
  loadForm(this, ReloadOptionsForm::kFile);
  const ReloadOptionsForm form(this);
  auto* reload = form.c_reload;
  auto* reset = form.c_reset;
  auto* rescan = form.c_rescan;
  connect(form.b_execute, &QPushButton::clicked, this, [this, reload, reset, rescan] {
    result_ = ReloadChoices{reload->isChecked(), reset->isChecked(), rescan->isChecked()};
    accept();
  });
  connect(form.b_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace tkmt
