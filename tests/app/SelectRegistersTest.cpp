// The register selection: presets (detect, choose, new, update, delete, the changed
// warning), the search filter, the ten-register limit, and the result. The presets live
// in a settings file of a temporary folder; modal boxes are answered as they open.
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QtTest>

#include "app/dialogs/DSelectRegisters.h"
#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "tests/app/AppTest.h"

using namespace tkmt;
using app_testing::Answer;
using app_testing::ModalAnswers;
using app_testing::press;

namespace {

using Mnemonics = std::vector<std::string>;

// Nine registers, all of which the preset "Unit Identification" must hold. One more would still
// fit under the limit of ten, so a test that wants to exceed it has to check two others.
const Mnemonics kIdentification = {"idtkdm", "idfwvs", "idonbr", "idpart", "idsnbr",
                                   "idchip", "idaddr", "idfwbd", "idmaca"};

// Types a name into the text-input box and confirms it.
Answer typeName(const QString& name) {
  // The name is captured by value because the answer runs later, once the box opens, when the
  // caller's string may be gone.
  return [name](QWidget* box) {
    auto* input = qobject_cast<QInputDialog*>(box);
    // A box of another kind is closed unanswered, so the modal call under test can return and the
    // test goes on to its own checks.
    if (!input) {
      box->close();
      return;
    }
    input->setTextValue(name);
    input->accept();
  };
}

}  // namespace

class SelectRegistersTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  // Declared after dir_, so when the test object is destroyed the settings go first, while the
  // folder of their file still exists.
  std::unique_ptr<Settings> settings_;

  // Uses show() instead of a modal call, so control returns at once and the test can drive the
  // dialog. The dialog works on *settings_, which must outlive it.
  std::unique_ptr<DSelectRegisters> dialog(const Mnemonics& shown = {}) {
    auto select = std::make_unique<DSelectRegisters>(dedar::mnemonicsToRegisters(shown), *settings_, nullptr);
    select->show();
    return select;
  }
  static QComboBox* picker(const QWidget* dialog) { return findWidget<QComboBox>(dialog, "c_presets"); }
  static QListWidget* list(const QWidget* dialog) { return findWidget<QListWidget>(dialog, "readItemList"); }
  static QPushButton* button(const QWidget* dialog, const char* name) { return findWidget<QPushButton>(dialog, name); }
  static void choose(const QWidget* dialog, const QString& preset) {
    // findText gives -1 for a name that is not listed, and setCurrentIndex(-1) would clear the
    // choice, so the preset has to exist.
    picker(dialog)->setCurrentIndex(picker(dialog)->findText(preset));
  }
  // Checks or unchecks the item of a register, as a click on its box does.
  static void setChecked(const QWidget* dialog, const std::string& mnemonic, bool checked) {
    // The list shows a register's Name, so the mnemonic is translated first. A failed QVERIFY or
    // QCOMPARE only returns from this helper: the failure is recorded, but the calling test runs
    // on.
    const auto* reg = dedar::registerLookup(mnemonic);
    QVERIFY(reg);
    const auto items = list(dialog)->findItems(QString::fromStdString(reg->Name), Qt::MatchExactly);
    QCOMPARE(items.size(), 1);
    items[0]->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  }
  // Works on its own copy; for comparisons in which the order of the registers is not the point.
  static Mnemonics sorted(Mnemonics mnemonics) {
    std::sort(mnemonics.begin(), mnemonics.end());
    return mnemonics;
  }

 private slots:
  // Qt Test calls this before each test function, so presets stored by one test cannot reach the
  // next.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    settings_ = std::make_unique<Settings>(dir_->filePath(CONFIG_FILE_NAME), std::make_shared<MemorySecretStore>());
  }

  void opensOnThePresetThatHoldsTheShownRegisters() {
    Mnemonics shown = kIdentification;
    std::reverse(shown.begin(), shown.end());  // order does not matter
    auto select = dialog(shown);
    QCOMPARE(picker(select.get())->currentText(), QString("Unit Identification"));
    QCOMPARE(picker(select.get())->itemText(0), DSelectRegisters::DEFAULT_TEMPLATE);
    QCOMPARE(sorted(select->getSelectedMnemonics()), sorted(kIdentification));
    // Update is off because the selection equals the stored preset, while Delete is on because a
    // stored preset is picked.
    QVERIFY(!button(select.get(), "b_preset_update")->isEnabled());
    QVERIFY(button(select.get(), "b_preset_delete")->isEnabled());
    QCOMPARE(button(select.get(), "b_read")->text(), QString("Activate preset"));
  }

  void otherRegistersOpenOnTheDefaultTemplate() {
    auto select = dialog({"stdvnm", "idfwvs"});
    QCOMPARE(picker(select.get())->currentText(), DSelectRegisters::DEFAULT_TEMPLATE);
    QCOMPARE(select->getSelectedMnemonics(), (Mnemonics{"idfwvs", "stdvnm"}));  // catalogue order
    QVERIFY(!button(select.get(), "b_preset_delete")->isEnabled());

    // Choosing a preset replaces the selection: the result is its five registers, not five added
    // to the two from before. The default template then unchecks everything.
    choose(select.get(), "Configuration");
    QCOMPARE(select->getSelectedMnemonics().size(), size_t(5));
    choose(select.get(), DSelectRegisters::DEFAULT_TEMPLATE);
    QVERIFY(select->getSelectedMnemonics().empty());
  }

  void aPresetNamingAnUnknownRegisterIsNotChangedByChoosingIt() {
    auto select = dialog();
    choose(select.get(), "Output Measurements");  // one of its seven names no register
    // Seven names with one unknown leave six checked. The dialog must not take six against seven
    // for a change, or Update would light up and apply would ask a question.
    QCOMPARE(select->getSelectedMnemonics().size(), size_t(6));
    QVERIFY(!button(select.get(), "b_preset_update")->isEnabled());
    ModalAnswers boxes;
    select->apply();
    QCOMPARE(boxes.seen(), QStringList());
    QVERIFY(select->getResult());
  }

  void searchMatchesNamesAndMnemonicsAndHidesWithoutUnchecking() {
    auto select = dialog({"stdvnm"});
    // The mixed case shows that the search ignores case.
    QTest::keyClicks(findWidget<QLineEdit>(select.get(), "f_search"), "FIRMWAREver");
    QStringList shown;
    for (int row = 0; row < list(select.get())->count(); ++row)
      if (!list(select.get())->item(row)->isHidden()) shown << list(select.get())->item(row)->text();
    QVERIFY(shown.contains("firmwareVersion"));
    QVERIFY(!shown.contains("deviceName"));
    QCOMPARE(select->getSelectedMnemonics(), Mnemonics{"stdvnm"});
    // "IDFW" does not occur in the name firmwareVersion, so the row can only be found through its
    // mnemonic.
    findWidget<QLineEdit>(select.get(), "f_search")->setText("IDFW");
    QVERIFY(list(select.get())->findItems("firmwareVersion", Qt::MatchExactly)[0]->isHidden() == false);
  }

  void applyReturnsTheCheckedRegistersAndRemembersThePreset() {
    auto select = dialog();
    choose(select.get(), "Basic Settings 2");
    ModalAnswers boxes;
    select->apply();
    QCOMPARE(boxes.seen(), QStringList());
    QVERIFY(select->getResult());
    QCOMPARE(select->getResult()->size(), size_t(7));
    // A new Presets object reads the name from the settings, which shows that apply stored it
    // there.
    QCOMPARE(dedar::Presets(*settings_).get_last_preset_used(), std::string("Basic Settings 2"));
  }

  void moreThanTenRegistersAreRefused() {
    auto select = dialog(kIdentification);  // nine
    setChecked(select.get(), "stdvnm", true);
    setChecked(select.get(), "stdvlc", true);
    // Nine plus two makes eleven. The question about the changed preset comes first and the limit
    // is checked after it, so the answers must stand in this order.
    ModalAnswers boxes({press("No"), press("OK")});  // not stored into the preset; refused
    select->apply();
    QVERIFY(!select->getResult());
    QCOMPARE(boxes.seen().size(), 2);
    QVERIFY(boxes.seen()[1].startsWith("Info|Warning: You have selected more than 10 registers"));
  }

  void cancelReturnsNothing() {
    auto select = dialog({"stdvnm"});
    setChecked(select.get(), "idfwvs", true);
    select->cancel();
    QVERIFY(!select->getResult());
    QVERIFY(!select->isVisible());
  }

  // One dialog goes through all the steps, each building on the presets left by the one before.
  // Every block has its own ModalAnswers, so seen() starts empty for each step.
  void newUpdateAndDeletePresets() {
    auto select = dialog({"stdvnm"});
    {
      ModalAnswers boxes({typeName("Configuration"), press("OK")});
      select->newPreset();
      QCOMPARE(boxes.seen().last(), QString("Info|A preset with this name already exists!"));
    }
    {
      ModalAnswers boxes({typeName("Names")});
      select->newPreset();
      QCOMPARE(picker(select.get())->currentText(), QString("Names"));
      QCOMPARE(dedar::Presets(*settings_).getPreset("Names"), std::optional<Mnemonics>(Mnemonics{"stdvnm"}));
    }
    // Changed, then "No" to the update: the stored preset comes back into the list.
    setChecked(select.get(), "idfwvs", true);
    QVERIFY(button(select.get(), "b_preset_update")->isEnabled());
    {
      ModalAnswers boxes({press("No")});
      select->updatePreset();
      QCOMPARE(boxes.seen(), QStringList{"Confirm|Are you sure you want to update Names preset?"});
      // Answering "No" drops the register checked since the preset was stored, so idfwvs is gone
      // from the selection again.
      QCOMPARE(select->getSelectedMnemonics(), Mnemonics{"stdvnm"});
    }
    // Changed again: closing offers the update, which asks its own confirmation.
    setChecked(select.get(), "idfwvs", true);
    {
      ModalAnswers boxes({press("Yes"), press("Yes")});
      select->cancel();
      QCOMPARE(boxes.seen(),
               (QStringList{"Confirm|The preset Names has been changed.\n Do you want to update this preset to match "
                            "the current selection?",
                            "Confirm|Are you sure you want to update Names preset?"}));
      // The list comes back in catalogue order, with idfwvs first although it was checked last.
      QCOMPARE(dedar::Presets(*settings_).getPreset("Names"), std::optional<Mnemonics>(Mnemonics{"idfwvs", "stdvnm"}));
    }
    {
      ModalAnswers boxes({press("Yes")});
      select->deletePreset();
      QVERIFY(!dedar::Presets(*settings_).getPreset("Names"));
      QCOMPARE(picker(select.get())->currentText(), DSelectRegisters::DEFAULT_TEMPLATE);
      QVERIFY(select->getSelectedMnemonics().empty());
      QVERIFY(!button(select.get(), "b_preset_update")->isEnabled());
      QVERIFY(!button(select.get(), "b_preset_delete")->isEnabled());
    }
  }

  void questionsShowPresetNamesAsPlainText() {
    auto select = dialog({"stdvnm"});
    {
      ModalAnswers boxes({typeName("<b>Bold</b>")});
      select->newPreset();
    }
    // Starts at a value other than the expected one, so the check below fails if the box never
    // opens.
    Qt::TextFormat format = Qt::AutoText;
    // The format can only be read while the box is open. press("No") then builds a second answer,
    // which is run at once on the same box.
    ModalAnswers boxes({[&](QWidget* box) {
      format = static_cast<QMessageBox*>(box)->textFormat();
      press("No")(box);
    }});
    select->deletePreset();
    QCOMPARE(boxes.seen(), QStringList{"Confirm|Are you sure you want to delete <b>Bold</b> preset?"});
    QCOMPARE(format, Qt::PlainText);
  }
};

static app_testing::Register<SelectRegistersTest> registration;

#include "SelectRegistersTest.moc"
