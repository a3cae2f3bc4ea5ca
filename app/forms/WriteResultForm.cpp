#include "app/forms/WriteResultForm.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "app/common/FormLoader.h"

namespace tkmt {

WriteResultForm::WriteResultForm(const QWidget* host)
    : l_explanation(findWidget<QLabel>(host, "l_explanation")),
      t_overview(findWidget<QTableWidget>(host, "t_overview")),
      l_snapshot(findWidget<QLabel>(host, "l_snapshot")),
      b_retry(findWidget<QPushButton>(host, "b_retry")),
      b_close(findWidget<QPushButton>(host, "b_close")) {}

}  // namespace tkmt
