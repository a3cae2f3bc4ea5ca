#include "app/forms/WriteForm.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include "app/common/FormLoader.h"

namespace tkmt {

WriteForm::WriteForm(const QWidget* host)
    : l_title(findWidget<QLabel>(host, "l_title")),
      l_file(findWidget<QLabel>(host, "l_file")),
      l_path(findWidget<QLabel>(host, "l_path")),
      b_browse(findWidget<QPushButton>(host, "b_browse")),
      l_overview(findWidget<QLabel>(host, "l_overview")),
      l_read_only(findWidget<QLabel>(host, "l_read_only")),
      t_overview(findWidget<QTableWidget>(host, "t_overview")),
      p_progress(findWidget<QProgressBar>(host, "p_progress")),
      b_write(findWidget<QPushButton>(host, "b_write")),
      b_cancel(findWidget<QPushButton>(host, "b_cancel")) {}

}  // namespace tkmt
