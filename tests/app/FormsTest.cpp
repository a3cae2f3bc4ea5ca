// Every form loads and holds every widget the code looks up by name, with the kind the
// code expects, and every control a screen reader or the user journey must find has an
// accessible name.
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
#include "tests/app/AppTest.h"

namespace {

struct Expected {
  const char* name;
  const char* kind;
};

using Names = std::vector<Expected>;

const std::vector<std::pair<QString, Names>>& formsAndNames() {
  static const std::vector<std::pair<QString, Names>> forms = {
      {"Main.ui",
       {{"tab_bar", "QTabWidget"},          {"s_interfaces", "QStackedWidget"},
        {"s_device_list", "QStackedWidget"}, {"l_progress_interfaces", "QLabel"},
        {"p_progress_interfaces", "QProgressBar"}, {"l_progress_list", "QLabel"},
        {"p_progress_list", "QProgressBar"}, {"device_table", "QTableWidget"},
        {"l_counter", "QLabel"},             {"versionLabel", "QLabel"},
        {"b_scan_1", "QAbstractButton"},     {"b_scan_2", "QAbstractButton"},
        {"b_add_device", "QAbstractButton"}, {"b_list_viewoptions", "QAbstractButton"},
        {"b_list_read", "QAbstractButton"},  {"b_list_write", "QAbstractButton"},
        {"b_list_firmwareupdate", "QAbstractButton"}, {"b_list_reboot", "QAbstractButton"},
        {"b_list_locate", "QAbstractButton"}, {"b_list_locate_reset", "QAbstractButton"},
        {"b_list_abort", "QAbstractButton"}, {"b_graph_abort", "QAbstractButton"},
        {"b_clear", "QAbstractButton"},      {"b_reload", "QAbstractButton"},
        {"b_settings", "QAbstractButton"},   {"b_help_list", "QAbstractButton"},
        {"b_help_graph", "QAbstractButton"}, {"b_generate_report", "QAbstractButton"},
        {"b_website", "QAbstractButton"},    {"b_contact", "QAbstractButton"},
        {"device_graph", "QWidget"},         {"b_graph_fit", "QAbstractButton"},
        {"b_graph_zoomin", "QAbstractButton"}, {"b_graph_zoomout", "QAbstractButton"},
        {"b_graph_viewoptions", "QAbstractButton"}, {"c_compact_mode", "QCheckBox"}}},
      {"Settings.ui",
       {{"f_downshift_tries", "QSpinBox"}, {"f_ipapi_timeout", "QSpinBox"},
        {"f_ipapi_yield", "QDoubleSpinBox"}, {"f_webapi_timeout", "QSpinBox"},
        {"f_scan_timeout", "QSpinBox"}, {"f_cache_expire", "QSpinBox"},
        {"f_threads", "QSpinBox"}, {"f_compact_mode_threshold", "QSpinBox"},
        {"f_pack_minimum", "QSpinBox"}, {"f_write_log_enabled", "QCheckBox"},
        {"aut_display_scaling", "QCheckBox"}, {"display_scaling", "QSlider"},
        {"buttonBox", "QDialogButtonBox"}, {"b_clear_cache", "QAbstractButton"},
        {"b_showlog", "QAbstractButton"}, {"b_delete_config", "QAbstractButton"},
        {"b_userdir", "QAbstractButton"}, {"b_export", "QAbstractButton"},
        {"b_import", "QAbstractButton"}, {"b_journal", "QAbstractButton"}}},
      {"ReloadOptions.ui",
       {{"c_reload", "QCheckBox"}, {"c_reset", "QCheckBox"}, {"c_rescan", "QCheckBox"},
        {"b_execute", "QAbstractButton"}, {"b_cancel", "QAbstractButton"}}},
      {"NetworkScan.ui",
       {{"i_login_picker", "QComboBox"}, {"btn_preset_add", "QPushButton"},
        {"btn_preset_remove", "QPushButton"}, {"f_ip", "QLineEdit"}, {"f_user", "QLineEdit"},
        {"f_password", "QLineEdit"}, {"f_http_port", "QLineEdit"}, {"f_rc4", "QLineEdit"},
        {"l_warning", "QLabel"}, {"i_progress", "QProgressBar"}, {"b_scan", "QPushButton"},
        {"b_cancel", "QPushButton"}}},
      {"SelectRegisters.ui",
       {{"l_title", "QLabel"}, {"readItemList", "QListWidget"}, {"f_search", "QLineEdit"},
        {"c_presets", "QComboBox"}, {"b_preset_new", "QPushButton"}, {"b_preset_update", "QPushButton"},
        {"b_preset_delete", "QPushButton"}, {"b_read", "QPushButton"}, {"b_cancel", "QPushButton"},
        {"p_progress", "QProgressBar"}}},
      {"Write.ui",
       {{"l_title", "QLabel"}, {"l_path", "QLabel"}, {"b_browse", "QPushButton"}, {"b_write", "QPushButton"},
        {"b_cancel", "QPushButton"}, {"t_overview", "QTableWidget"}, {"p_progress", "QProgressBar"}}},
      {"WriteResult.ui", {{"t_overview", "QTableWidget"}, {"b_close", "QPushButton"}}},
      {"UnitRenumbering.ui",
       {{"t_overview", "QTableWidget"}, {"b_renumber", "QPushButton"}, {"b_continueAnyway", "QPushButton"}}},
      {"FirmwareUpdate.ui",
       {{"r_internal", "QRadioButton"}, {"r_external", "QRadioButton"}, {"c_version_picker", "QComboBox"},
        {"b_browse", "QPushButton"}, {"l_path", "QLabel"}, {"t_overview", "QTableWidget"},
        {"l_fw_message", "QLabel"}, {"b_update", "QPushButton"}, {"b_cancel", "QPushButton"},
        {"b_help", "QPushButton"}}},
  };
  return forms;
}

// Loads a form into a host; a form that does not load fails the test with the reason.
bool loaded(QWidget& host, const QString& form) {
  try {
    tkmt::loadForm(&host, form);
    return true;
  } catch (const tkmt::FormError& error) {
    QTest::qFail(error.what(), __FILE__, __LINE__);
    return false;
  }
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
  void everyFormHoldsTheNamedWidgets() {
    for (const auto& [form, names] : formsAndNames()) {
      QWidget host;
      if (!loaded(host, form)) return;
      for (const auto& expected : names) {
        QWidget* widget = host.findChild<QWidget*>(expected.name);
        QVERIFY2(widget, qPrintable(form + " lacks " + expected.name));
        QVERIFY2(widget->inherits(expected.kind), qPrintable(form + ": " + expected.name + " is no " + expected.kind));
      }
    }
  }

  void everyControlHasAnAccessibleName() {
    for (const auto& [form, names] : formsAndNames()) {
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
    QVERIFY_EXCEPTION_THROWN(tkmt::loadForm(&host, "Nothing.ui"), tkmt::FormError);
  }
};

static app_testing::Register<FormsTest> registerFormsTest;
#include "FormsTest.moc"
