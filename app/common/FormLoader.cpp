/*
 * Reads .ui files at run time, puts the resulting widget tree into a window or dialog and finds
 * its named parts. loadForm must run first on a host: it records the form's name there as a
 * property, which the two require functions read back for their error messages. Failures come out
 * as FormError, so callers get no null widget to check for.
 */
#include "app/common/FormLoader.h"

#include <QDir>
#include <QFile>
#include <QLayout>
#include <QMainWindow>
#include <QUiLoader>
#include <QVBoxLayout>
#include <QVariant>

#include "app/common/AppPaths.h"

namespace tkmt {

namespace {
const char* const kFormProperty = "tkmtForm";
}

QString formsDirectory() { return QDir(applicationPath()).filePath("forms"); }

QWidget* loadForm(QWidget* host, const QString& formName) {
  const QString path = QDir(formsDirectory()).filePath(formName);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FormError("The form " + path + " cannot be read; reinstall TKMT.");
  QUiLoader loader;
  QWidget* form = loader.load(&file, host);
  if (!form) throw FormError("The form " + path + " does not load: " + loader.errorString());
  host->setProperty(kFormProperty, formName);
  if (!form->windowTitle().isEmpty()) host->setWindowTitle(form->windowTitle());
  if (auto* window = qobject_cast<QMainWindow*>(host)) {
    window->setCentralWidget(form);
  } else {
    // The layout installs itself on the host only if the host has none yet, so a host takes one
    // form.
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form);
    host->resize(form->size());
  }
  return form;
}

QWidget* requireWidget(const QWidget* host, const QString& objectName, const char* className) {
  auto* widget = host->findChild<QWidget*>(objectName);
  // inherits() accepts subclasses too; the static_cast in findWidget relies on this check.
  if (!widget || !widget->inherits(className)) {
    throw FormError("The form " + host->property(kFormProperty).toString() + " has no " + className + " named " +
                    objectName + "; reinstall TKMT.");
  }
  return widget;
}

QLayout* requireLayout(const QWidget* host, const QString& objectName) {
  auto* layout = host->findChild<QLayout*>(objectName);
  if (!layout) {
    throw FormError("The form " + host->property(kFormProperty).toString() + " has no layout named " + objectName +
                    "; reinstall TKMT.");
  }
  return layout;
}

}  // namespace tkmt
