#pragma once
// Window and dialog layouts live in .ui files in the forms folder, loaded at run time.
// Widgets are found by object name, once per form by its binding struct (app/forms); a
// missing one is a broken installation and fails loudly, naming the form and the widget.
#include <QString>
#include <QWidget>

#include <stdexcept>

class QLayout;

namespace tkmt {

class FormError : public std::runtime_error {
 public:
  explicit FormError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The folder holding the .ui files: beside the program's resources.
QString formsDirectory();

// Loads the form "<name>" (for example "Main.ui") and makes it the host's content: the
// central widget of a main window, otherwise the only child in a margin-free layout.
// The form's window title, when it has one, becomes the host's. Throws FormError when
// the file is missing or does not load.
QWidget* loadForm(QWidget* host, const QString& formName);

// Looks a widget up inside a host that loadForm filled; throws FormError naming the
// form and the object when no widget of that name and kind exists.
QWidget* requireWidget(const QWidget* host, const QString& objectName, const char* className);

// The same for a layout of the form.
QLayout* requireLayout(const QWidget* host, const QString& objectName);

template <class T>
T* findWidget(const QWidget* host, const QString& objectName) {
  return static_cast<T*>(requireWidget(host, objectName, T::staticMetaObject.className()));
}

}  // namespace tkmt
