#include "app/forms/UnitRenumberingForm.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "app/common/FormLoader.h"

namespace tkmt {

UnitRenumberingForm::UnitRenumberingForm(const QWidget* host)
    : l_explanation(findWidget<QLabel>(host, "l_explanation")),
      t_overview(findWidget<QTableWidget>(host, "t_overview")),
      b_renumber(findWidget<QPushButton>(host, "b_renumber")),
      b_continueAnyway(findWidget<QPushButton>(host, "b_continueAnyway")) {}

}  // namespace tkmt
