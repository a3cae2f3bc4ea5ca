// Every form loads and binds every widget of its binding struct, with the kind the code
// expects; the page enums name the pages they mean; and every control a screen reader or
// the user journey must find has an accessible name.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include "app/common/FormLoader.h"
#include "app/forms/FirmwareUpdateForm.h"
#include "app/forms/MainForm.h"
#include "app/forms/NetworkScanForm.h"
#include "app/forms/ReloadOptionsForm.h"
#include "app/forms/SelectRegistersForm.h"
#include "app/forms/SettingsForm.h"
#include "app/forms/UnitRenumberingForm.h"
#include "app/forms/WriteForm.h"
#include "app/forms/WriteResultForm.h"
#include "app/settings/ScanPresets.h"
#include "tests/app/AppTest.h"

namespace {

template <class... Forms>
struct FormList {
  static QStringList files() { return {Forms::kFile...}; }
};
using AllForms = FormList<tkmt::MainForm, tkmt::SettingsForm, tkmt::ReloadOptionsForm, tkmt::NetworkScanForm,
                          tkmt::SelectRegistersForm, tkmt::WriteForm, tkmt::WriteResultForm,
                          tkmt::UnitRenumberingForm, tkmt::FirmwareUpdateForm>;

// Loads a form into a host; a form that does not load fails the test with the reason.
bool loaded(QWidget& host, const QString& form) {
  // Only FormError becomes a test failure here; an exception of another type passes through to the
  // caller.
  try {
    tkmt::loadForm(&host, form);
    return true;
  } catch (const tkmt::FormError& error) {
    // QVERIFY2 and QFAIL contain a plain return, which a function returning bool cannot use, so
    // the failure is recorded directly. That call does not leave the running test: the caller must
    // return when it gets false.
    QTest::qFail(error.what(), __FILE__, __LINE__);
    return false;
  }
}

// Binds a form's struct on the loaded form; a widget it lacks fails the test, naming both.
template <class Form>
bool binds() {
  QWidget host;
  if (!loaded(host, Form::kFile)) return false;
  try {
    const Form form(&host);
    Q_UNUSED(form);
    return true;
  } catch (const tkmt::FormError& error) {
    QTest::qFail(error.what(), __FILE__, __LINE__);
    return false;
  }
}

template <class... Forms>
bool bindEach(FormList<Forms...>) {
  return (binds<Forms>() && ...);
}

bool isControl(const QWidget* widget) {
  return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
         qobject_cast<const QAbstractSpinBox*>(widget) ||
         qobject_cast<const QSlider*>(widget) || qobject_cast<const QTableWidget*>(widget);
}

}  // namespace

class FormsTest : public QObject {
  Q_OBJECT

 private slots:
  void everyFormBindsItsStruct() { QVERIFY(bindEach(AllForms())); }

  void thePageEnumsNameTheMainFormsPages() {
    using tkmt::DeviceListPage;
    using tkmt::InterfacesPage;
    using tkmt::MainTab;
    QWidget host;
    if (!loaded(host, tkmt::MainForm::kFile)) return;
    const tkmt::MainForm form(&host);
    const std::vector<std::pair<QWidget*, QWidget*>> pages = {
        {form.tab_bar->widget(int(MainTab::Graph)), form.tab_graph},
        {form.tab_bar->widget(int(MainTab::DeviceList)), form.tab_list},
        {form.s_interfaces->widget(int(InterfacesPage::Start)), form.page_start_interfaces},
        {form.s_interfaces->widget(int(InterfacesPage::Progress)), form.page_progress_interfaces},
        {form.s_interfaces->widget(int(InterfacesPage::Graph)), form.page_graph},
        {form.s_device_list->widget(int(DeviceListPage::Start)), form.page_start_list},
        {form.s_device_list->widget(int(DeviceListPage::Progress)), form.page_progress_list},
        {form.s_device_list->widget(int(DeviceListPage::Table)), form.page_table},
    };
    for (const auto& [page, expected] : pages) QCOMPARE(page, expected);
    QCOMPARE(form.tab_bar->count(), 2);
    QCOMPARE(form.s_interfaces->count(), 3);
    QCOMPARE(form.s_device_list->count(), 3);

    form.show(MainTab::DeviceList);
    form.show(InterfacesPage::Graph);
    form.show(DeviceListPage::Progress);
    QCOMPARE(form.tab_bar->currentWidget(), form.tab_list);
    QCOMPARE(form.s_interfaces->currentWidget(), form.page_graph);
    QCOMPARE(form.s_device_list->currentWidget(), form.page_progress_list);
    QVERIFY(form.currentTab() == MainTab::DeviceList);
    QVERIFY(form.interfacesPage() == InterfacesPage::Graph);
    QVERIFY(form.deviceListPage() == DeviceListPage::Progress);
  }

  void aScanPresetKeepsTheScanFormsFields() {
    QWidget host;
    if (!loaded(host, tkmt::NetworkScanForm::kFile)) return;
    const tkmt::NetworkScanForm form(&host);
    QStringList kept;
    for (const auto& [widget, key] : tkmt::SCAN_FIELD_MAP()) kept << widget;
    kept.sort();
    QCOMPARE(form.presetFields().keys(), kept);
  }

  void everyControlHasAnAccessibleName() {
    for (const QString& form : AllForms::files()) {
      QWidget host;
      if (!loaded(host, form)) return;
      for (QWidget* widget : host.findChildren<QWidget*>()) {
        // Parts Qt adds itself (a table's corner button) carry no object name.
        if (!isControl(widget) || widget->objectName().isEmpty() || widget->objectName().startsWith("qt_")) continue;
        QVERIFY2(!widget->accessibleName().isEmpty(),
                 qPrintable(form + ": " + widget->objectName() + " has no accessible name"));
      }
    }
  }

  void aMissingWidgetOrFormFailsNamingIt() {
    QWidget host;
    if (!loaded(host, "Main.ui")) return;
    try {
      tkmt::findWidget<QCheckBox>(&host, "c_nothing");
      QFAIL("no failure");
    } catch (const tkmt::FormError& error) {
      QVERIFY(QString(error.what()).contains("Main.ui"));
      QVERIFY(QString(error.what()).contains("c_nothing"));
    }
    QVERIFY_EXCEPTION_THROWN(tkmt::findWidget<QLineEdit>(&host, "c_compact_mode"), tkmt::FormError);  // wrong kind
    try {
      const tkmt::SettingsForm settings(&host);  // the struct of another form
      Q_UNUSED(settings);
      QFAIL("no failure");
    } catch (const tkmt::FormError& error) {
      QVERIFY(QString(error.what()).contains("Main.ui"));
    }
    QVERIFY_EXCEPTION_THROWN(tkmt::loadForm(&host, "Nothing.ui"), tkmt::FormError);
  }
};

// Constructed during static initialisation, before main runs.
static app_testing::Register<FormsTest> registerFormsTest;
#include "FormsTest.moc"
