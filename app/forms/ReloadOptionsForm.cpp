#include "app/forms/ReloadOptionsForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "app/common/FormLoader.h"

namespace tkmt {

ReloadOptionsForm::ReloadOptionsForm(const QWidget* host)
    : l_explanation(findWidget<QLabel>(host, "l_explanation")),
      c_reload(findWidget<QCheckBox>(host, "c_reload")),
      c_reset(findWidget<QCheckBox>(host, "c_reset")),
      c_rescan(findWidget<QCheckBox>(host, "c_rescan")),
      b_execute(findWidget<QPushButton>(host, "b_execute")),
      b_cancel(findWidget<QPushButton>(host, "b_cancel")) {}

}  // namespace tkmt
