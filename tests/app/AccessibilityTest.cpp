// The window and every dialog as a keyboard user and a screen reader meet them: the main
// window's Tab chain reaches every control of the current page in order, Ctrl+Tab
// switches tabs, and the accessibility tree names every control with its visible text.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "app/common/TaskWatcher.h"
#include "app/dialogs/DUnitRenumbering.h"
#include "app/dialogs/DWrite.h"
#include "app/settings/SecretStore.h"
#include "app/settings/Settings.h"
#include "app/window/UserInterface.h"
#include "sim/Simulator.h"
#include "tests/app/AppTest.h"
#include "tests/support/SimFleet.h"

namespace {

// The address of the one ring: init() puts three units on it and loads it as the window's sole
// target.
constexpr const char* kRing = "127.0.0.66";

// A control's visible text as a screen reader should say it: no mnemonic marks, no
// trailing ellipsis.
QString spoken(QString text) {
  // A doubled ampersand stands for a literal one, so it is parked as \x01 while the single marks
  // go: "Save && &Exit..." becomes "Save & Exit..." here and "Save & Exit" after the loop.
  text.replace("&&", "\x01").remove('&').replace("\x01", "&");
  text = text.trimmed();
  // Each tail is tried once, in this order: "Name:..." loses both endings, while "Name...:" loses
  // only the colon.
  for (const QString& tail : {QString("..."), QString("\u2026"), QString(":")})
    if (text.endsWith(tail)) text.chop(tail.size());
  return text.trimmed();
}

// One letter is enough. Symbols such as "+", digits alone and empty text do not count as words, so
// namingFaults() does not demand them in a name.
bool hasWords(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); });
}

QString describe(const QWidget* widget) {
  return QString(widget->metaObject()->className()) + " " + widget->objectName() + " in " +
         widget->window()->objectName() + " (" + widget->window()->windowTitle() + ")";
}

// What is wrong with the names in the accessibility tree below a window: a control
// (focusable, or a kind that takes input) without a name, a name that does not say its
// visible text or its label's (so a screen reader, or speech input, says what the eye
// sees), a label that hides its text behind a name, an unnamed column.
QStringList namingFaults(QWidget* window) {
  QStringList faults;
  // Maps a control to its label's text, for controls that show no words of their own. If two
  // labels share a buddy, the one found later wins.
  QMap<const QWidget*, QString> buddyText;
  for (QLabel* label : window->findChildren<QLabel*>())
    if (label->buddy()) buddyText[label->buddy()] = spoken(label->text());
  // The roles bring in controls that do not report themselves focusable, such as a button with
  // Qt::NoFocus.
  static const QList<QAccessible::Role> inputRoles = {
      QAccessible::PushButton, QAccessible::CheckBox, QAccessible::RadioButton, QAccessible::ComboBox,
      QAccessible::EditableText, QAccessible::Slider, QAccessible::SpinBox, QAccessible::Table,
      QAccessible::List, QAccessible::ButtonMenu};
  // A std::function, because the lambda has to call itself by name for the child nodes.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    if (!node || !node->isValid()) return;
    // Null for nodes that are not widgets, such as table cells and headers. Those skip the control
    // checks but still reach the column check and the descent.
    auto* widget = qobject_cast<QWidget*>(node->object());
    const QString name = node->text(QAccessible::Name);
    // Controls of a child dialog belong to another window and are left out, so each window reports
    // its own controls.
    if (widget && widget->window() == window) {
      if (qobject_cast<QLabel*>(widget)) {
        if (!widget->accessibleName().isEmpty())
          faults << describe(widget) + ": a label named \"" + widget->accessibleName() + "\" hides its text";
      } else if (node->state().focusable || inputRoles.contains(node->role())) {
        // On Linux Qt says a combo box's value as its name and names it by its label's
        // relation: its own name is the one set.
        const QString said = node->role() == QAccessible::ComboBox ? widget->accessibleName() : name;
        QString visible;
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) visible = spoken(button->text());
        // A button without words, say "+", is judged by its label instead. Without a buddy label
        // the text stays empty and only the missing-name check applies.
        if (visible.isEmpty() || !hasWords(visible)) visible = buddyText.value(widget);
        if (said.trimmed().isEmpty())
          faults << describe(widget) + ": no name";
        else if (hasWords(visible) && !said.contains(visible, Qt::CaseInsensitive))
          faults << describe(widget) + ": named \"" + said + "\" but shows \"" + visible + "\"";
      }
    }
    // This stands outside the widget branch because a header section need not be a widget.
    if (node->role() == QAccessible::ColumnHeader && name.trimmed().isEmpty() && node->parent())
      faults << "an unnamed column header in " + node->parent()->text(QAccessible::Name);
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
  };
  walk(QAccessible::queryAccessibleInterface(window));
  // A table or list is one Tab stop; the arrow keys move inside it.
  for (QAbstractItemView* view : window->findChildren<QAbstractItemView*>())
    if (view->window() == window && view->tabKeyNavigation()) faults << describe(view) + ": Tab walks its cells";
  return faults;
}

// Runs check on the next modal dialog that opens, then closes it.
class OnNextDialog {
 public:
  // The timer also fires inside a dialog's own event loop, so the check runs even while the click
  // that opened the dialog is still blocked in exec(). Create this object before that click.
  explicit OnNextDialog(std::function<void(QWidget*)> check) : check_(std::move(check)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog || ran_) return;
      // Set before the check runs: if the check lets events flow, another tick must not start it a
      // second time.
      ran_ = true;
      check_(dialog);
      dialog->close();
    });
    timer_.start(10);
  }
  bool ran() const { return ran_; }

 private:
  QTimer timer_;
  std::function<void(QWidget*)> check_;
  bool ran_ = false;
};

}  // namespace

// Each test gets a fresh simulator, settings and window from init(). The window holds on to the
// settings, so it is declared last and destroyed first.
class AccessibilityTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<tkmt::Settings> settings_;
  std::unique_ptr<tkmt::UserInterface> window_;

  template <class T>
  T* w(const char* name) {
    return tkmt::findWidget<T>(window_.get(), name);
  }

  // The widgets Tab visits from the first tool button until it comes back to it.
  QStringList tabWalk() {
    w<QWidget>("b_scan_1")->setFocus();
    QStringList visited;
    // The bound ends the walk when the chain never returns to its start. The expected chains are
    // 17 stops on the graph page and 19 on the list page, well below 60.
    for (int step = 0; step < 60; ++step) {
      QWidget* focus = QApplication::focusWidget();
      // The start button has the focus at step 0, so coming back to it counts only from step 1 on.
      if (!focus || (step > 0 && focus == w<QWidget>("b_scan_1"))) break;
      visited << (qobject_cast<QTabBar*>(focus) ? QString("tab bar") : focus->objectName());
      QTest::keyClick(focus, Qt::Key_Tab);
    }
    return visited;
  }

 private slots:
  // A short polling interval, so the tests notice a finished task quickly.
  void initTestCase() { tkmt::TaskWatcher::setIntervalMs(10); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    const uint16_t port = testing_support::freeLoopbackPort();
    simulator_ = std::make_unique<sim::Simulator>(testing_support::ringsOnOnePort({{kRing, 3}}, port, 0.2));
    simulator_->start();
    settings_ = std::make_unique<tkmt::Settings>(dir_->filePath("tkmt_config.ini"),
                                                 std::make_shared<tkmt::MemorySecretStore>());
    // The port must be the one the simulator listens on. The short timeouts keep the scan quick.
    settings_->set_values({{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.2}});
    window_ = std::make_unique<tkmt::UserInterface>(*settings_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    window_->activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // keyboard tests depend on this wait.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    dedar::TargetMap targets;
    targets[kRing] = testing_support::ipapiOnly();
    window_->loadAppData("ips", targets, true);
    QVERIFY(QTest::qWaitFor([&] { return window_->isIdle(); }, 30000));
    QCOMPARE(w<QTableWidget>("device_table")->rowCount(), 3);
  }

  void cleanup() {
    // The window goes first, so it never outlives the simulated devices it talks to.
    window_.reset();
    simulator_.reset();
  }

  void tabReachesEveryControlOfThePageInOrder() {
    const QStringList tools = {"b_scan_1", "b_add_device", "b_reload", "b_clear", "b_settings",
                               "b_generate_report", "b_website", "b_contact", "tab bar"};
    const QStringList graphPage = {"b_graph_fit",    "b_graph_zoomin", "b_graph_zoomout", "b_graph_viewoptions",
                                   "c_compact_mode", "b_help_graph",   "b_graph_abort",   "device_graph"};
    QCOMPARE(tabWalk(), tools + graphPage);
    window_->form().show(tkmt::MainTab::DeviceList);
    // Qt's Tab chain passes over disabled widgets, so the walk is made with devices selected.
    w<QTableWidget>("device_table")->selectAll();
    // The table is one stop: Tab leaves it at once, whatever cell is current.
    const QStringList listPage = {"b_list_viewoptions", "b_list_read",   "b_list_write",
                                  "b_list_firmwareupdate", "b_list_reboot", "b_list_locate",
                                  "b_list_locate_reset", "b_help_list",   "b_list_abort", "device_table"};
    QCOMPARE(tabWalk(), tools + listPage);
  }

  void ctrlTabSwitchesTabsFromAnywhere() {
    const tkmt::MainForm& form = window_->form();
    form.show(tkmt::MainTab::Graph);
    // The first press starts in the tool row and the second inside the table, a widget that
    // handles Tab keys itself.
    w<QWidget>("b_settings")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(form.currentTab(), tkmt::MainTab::DeviceList);
    w<QWidget>("device_table")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(form.currentTab(), tkmt::MainTab::Graph);
    // Qt reports Shift+Tab as Key_Backtab. With two pages both directions land on the other one,
    // so this proves that the key works, not which way it goes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(form.currentTab(), tkmt::MainTab::DeviceList);
  }

  void pageButtonsHaveMnemonicsOfTheirOwn() {
    for (int tab : {0, 1}) {
      w<QTabWidget>("tab_bar")->setCurrentIndex(tab);
      // Starts empty for each page: buttons on different pages may share a key, but a page button
      // may not share one with a visible button outside the page.
      QMap<QChar, QString> taken;
      for (QAbstractButton* button : window_->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->objectName().isEmpty() || !hasWords(button->text())) continue;
        const bool onPage = w<QTabWidget>("tab_bar")->currentWidget()->isAncestorOf(button);
        // Finds an ampersand followed by another character: "&Reload" gives mark 0 and the key
        // 'r'. Lower case makes "&R" and "&r" clash, as they do on the keyboard.
        const int mark = button->text().indexOf(QRegularExpression("&[^&]"));
        if (mark < 0) {
          // Only buttons on the page must have a mnemonic, with b_scan_2 excepted. Others may go
          // without one, but those that have one still take part in the clash check.
          QVERIFY2(!onPage || button->objectName() == "b_scan_2", qPrintable(button->objectName() + " has no mnemonic"));
          continue;
        }
        const QChar key = button->text().at(mark + 1).toLower();
        QVERIFY2(!taken.contains(key), qPrintable(button->objectName() + " and " + taken[key] + " share &" + key));
        taken[key] = button->objectName();
      }
    }
  }

  void everyWindowAndDialogNamesItsControls() {
    QStringList faults = namingFaults(window_.get());
    auto* table = w<QTableWidget>("device_table");
    table->selectAll();
    // The failing wait below returns from this lambda only, so the loop goes on to the remaining
    // buttons.
    const auto onDialog = [&](const char* button) {
      OnNextDialog check([&](QWidget* dialog) { faults << namingFaults(dialog); });
      auto* tabs = w<QTabWidget>("tab_bar");
      // Moves to the other of the two pages unless the button is on the current one. Tool row
      // buttons are on neither, so for them the page flips too, and they stay reachable.
      tabs->setCurrentIndex(tabs->currentWidget()->isAncestorOf(w<QWidget>(button)) ? tabs->currentIndex()
                                                                                       : 1 - tabs->currentIndex());
      w<QAbstractButton>(button)->click();
      // ran() turns true before the dialog is checked and closed, so the wait also asks for an
      // idle window before the next button is clicked.
      QVERIFY2(QTest::qWaitFor([&] { return check.ran() && window_->isIdle(); }, 10000), button);
    };
    for (const char* button : {"b_scan_1", "b_settings", "b_reload", "b_list_viewoptions", "b_list_read",
                               "b_list_write", "b_list_firmwareupdate", "b_graph_viewoptions"})
      onDialog(button);
    {
      // These two are built directly and checked without being shown.
      tkmt::DWriteResult result(window_.get());
      faults << namingFaults(&result);
      tkmt::DUnitRenumbering renumbering({{kRing, "1001-2001-3001"}}, {{kRing, 3}}, window_->deviceManager(), {},
                                         *settings_, window_.get());
      faults << namingFaults(&renumbering);
    }
    // Every fault is printed before the single verdict, so one run lists them all.
    for (const QString& fault : faults) qWarning("%s", qPrintable(fault));
    QVERIFY2(faults.isEmpty(), "controls whose names a screen reader gets wrong (above)");
  }

  void labelsSayTheirText() {
    auto* counter = w<QLabel>("l_counter");
    w<QTableWidget>("device_table")->selectAll();
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(counter);
    // With no accessible name set, a label's name is its text and follows each change of the
    // counter.
    QCOMPARE(node->text(QAccessible::Name), counter->text());
    QVERIFY(node->text(QAccessible::Name).startsWith("3 device(s) selected"));
  }
};

// Constructed before main() runs, it only stores a factory. The test object itself is made once
// the application exists.
static app_testing::Register<AccessibilityTest> registerAccessibilityTest;
#include "AccessibilityTest.moc"
