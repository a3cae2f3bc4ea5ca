/*
 * Holds the caller until the operator closes the box; the text is already logged by then.
 */
#include "app/window/TKMTHelper.h"

#include <spdlog/spdlog.h>

#include <QMessageBox>

namespace tkmt {

void TKMTHelper::popup(QWidget* parent, const QString& text) {
  spdlog::info("{}", text.toStdString());
  QMessageBox box(QMessageBox::Information, "Info", text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace tkmt
