#pragma once
// The widgets of the form "UnitRenumbering.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace tkmt {

struct UnitRenumberingForm {
  static constexpr const char* kFile = "UnitRenumbering.ui";

  QLabel* l_explanation = nullptr;
  QTableWidget* t_overview = nullptr;
  QPushButton* b_renumber = nullptr;
  QPushButton* b_continueAnyway = nullptr;

  // Unbound: every member null.
  UnitRenumberingForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit UnitRenumberingForm(const QWidget* host);
};

}  // namespace tkmt
