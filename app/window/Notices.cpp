/*
 * Shows the user two notices: that the program is already running, and that a newer version
 * exists.
 */
#include "app/window/Notices.h"

#include <QGridLayout>
#include <QMessageBox>

#include "app/window/Branding.h"

namespace tkmt {

InstanceFail::InstanceFail() { setAttribute(Qt::WA_DeleteOnClose); }

void InstanceFail::show() { TKMTHelper::popup(this, "Another instance of TKMT is already running."); }

UpdateAvailable::UpdateAvailable(QWidget* parent) : QDialog(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

// The versions are escaped because the box renders rich text. close() deletes this object through
// WA_DeleteOnClose, so create it with new and do not use it afterwards.
void UpdateAvailable::show(const QString& current, const QString& latest) {
  const QString link = brand().download_url;
  QMessageBox box(QMessageBox::Information, "Info", {}, QMessageBox::Ok, this);
  box.setTextFormat(Qt::RichText);
  box.setText("An update for TKMT is available!<br/><br/>You are running version " + current.toHtmlEscaped() +
              ", the latest version is " + latest.toHtmlEscaped() + ".<br/>Visit <a href=\"" + link + "\">" + link +
              "</a> to download the latest version.");
  // Keeps the box at least 450 pixels wide.
  auto* layout = static_cast<QGridLayout*>(box.layout());
  auto* minimumWidth = new QWidget(&box);
  minimumWidth->setFixedSize(450, 1);
  // The cast relies on QMessageBox using a grid layout; the one-pixel-high widget spans three
  // columns.
  layout->addWidget(minimumWidth, 3, 0, 1, 3);
  box.exec();
  close();
}

}  // namespace tkmt
