#pragma once
// The widgets of the form "WriteResult.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace tkmt {

struct WriteResultForm {
  static constexpr const char* kFile = "WriteResult.ui";

  QLabel* l_explanation = nullptr;
  QTableWidget* t_overview = nullptr;
  QLabel* l_snapshot = nullptr;
  QPushButton* b_retry = nullptr;
  QPushButton* b_close = nullptr;

  // Unbound: every member null.
  WriteResultForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit WriteResultForm(const QWidget* host);
};

}  // namespace tkmt
