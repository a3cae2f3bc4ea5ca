#include "app/forms/SelectRegistersForm.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "app/common/FormLoader.h"

namespace tkmt {

SelectRegistersForm::SelectRegistersForm(const QWidget* host)
    : l_title(findWidget<QLabel>(host, "l_title")),
      l_presets(findWidget<QLabel>(host, "l_presets")),
      c_presets(findWidget<QComboBox>(host, "c_presets")),
      b_preset_new(findWidget<QPushButton>(host, "b_preset_new")),
      b_preset_update(findWidget<QPushButton>(host, "b_preset_update")),
      b_preset_delete(findWidget<QPushButton>(host, "b_preset_delete")),
      l_search(findWidget<QLabel>(host, "l_search")),
      f_search(findWidget<QLineEdit>(host, "f_search")),
      readItemList(findWidget<QListWidget>(host, "readItemList")),
      p_progress(findWidget<QProgressBar>(host, "p_progress")),
      b_read(findWidget<QPushButton>(host, "b_read")),
      b_cancel(findWidget<QPushButton>(host, "b_cancel")) {}

}  // namespace tkmt
