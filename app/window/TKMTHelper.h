#pragma once
// Stateless helpers the window, its handlers and the dialogs share.
#include <QString>
#include <QWidget>

namespace tkmt {

struct TKMTHelper {
  // Logs the text, then shows a modal information box titled "Info".
  static void popup(QWidget* parent, const QString& text);
};

}  // namespace tkmt
