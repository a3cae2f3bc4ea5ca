#pragma once
// The widgets of the form "Write.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace tkmt {

struct WriteForm {
  static constexpr const char* kFile = "Write.ui";

  QLabel* l_title = nullptr;
  QLabel* l_file = nullptr;
  QLabel* l_path = nullptr;
  QPushButton* b_browse = nullptr;
  QLabel* l_overview = nullptr;
  QLabel* l_read_only = nullptr;
  QTableWidget* t_overview = nullptr;
  QProgressBar* p_progress = nullptr;
  QPushButton* b_write = nullptr;
  QPushButton* b_cancel = nullptr;

  // Unbound: every member null.
  WriteForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit WriteForm(const QWidget* host);
};

}  // namespace tkmt
