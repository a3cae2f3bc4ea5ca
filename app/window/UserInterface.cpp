#include "app/window/UserInterface.h"

#include <QIcon>
#include <QLabel>

#include "app/window/Branding.h"

namespace tkmt {

UserInterface::UserInterface(Settings& settings, QWidget* parent) : QMainWindow(parent), settings_(settings) {
  setObjectName("MainWindow");
  setWindowTitle("TKMT");
  setWindowIcon(QIcon(brandResource("logo.png")));
  setAttribute(Qt::WA_QuitOnClose);
  setCentralWidget(new QLabel("TKMT", this));
  resize(800, 500);
}

void UserInterface::check_version() {}

}  // namespace tkmt
