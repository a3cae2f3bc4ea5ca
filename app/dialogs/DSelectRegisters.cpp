#include "app/dialogs/DSelectRegisters.h"

#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <set>

#include "app/settings/Settings.h"
#include "app/common/FormLoader.h"
#include "app/common/TKMTHelper.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace tkmt {

namespace {

std::vector<std::string> mnemonicsOf(const std::vector<dedar::Register>& registers) {
  std::vector<std::string> mnemonics;
  for (const auto& reg : registers) mnemonics.push_back(reg.Mnemonic);
  return mnemonics;
}

bool askConfirm(QWidget* parent, const QString& question) { return TKMTHelper::askYesNo(parent, "Confirm", question); }

}  // namespace

DSelectRegisters::DSelectRegisters(const std::vector<dedar::Register>& preSelected, Settings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), presets_(settings), preSelected_(mnemonicsOf(preSelected)) {
  loadForm(this, SelectRegistersForm::kFile);
  form_ = SelectRegistersForm(this);
  list_ = form_.readItemList;
  picker_ = form_.c_presets;
  updateButton_ = form_.b_preset_update;
  deleteButton_ = form_.b_preset_delete;
  readButton_ = form_.b_read;

  for (const auto& reg : dedar::Registers())
    if (reg.Read != "-") allRegisters_.push_back(reg);
  fillList(preSelected_);
  spdlog::info("Init presets with preselected registers: {}", quotedList(preSelected_));
  initPresets();

  form_.p_progress->hide();
  updateTitleAndButton("Select registers to be displayed (10 maximum):", "Activate preset");

  connect(form_.b_preset_new, &QPushButton::clicked, this, &DSelectRegisters::newPreset);
  connect(updateButton_, &QPushButton::clicked, this, &DSelectRegisters::updatePreset);
  connect(deleteButton_, &QPushButton::clicked, this, &DSelectRegisters::deletePreset);
  connect(list_, &QListWidget::itemChanged, this, &DSelectRegisters::checkBoxStateChanged);
  auto* search = form_.f_search;
  connect(search, &QLineEdit::textChanged, this, &DSelectRegisters::hideFiltered);
  // The clear button that the field makes for itself.
  for (QToolButton* button : search->findChildren<QToolButton*>()) button->setAccessibleName("Clear search");
  connect(picker_, qOverload<int>(&QComboBox::currentIndexChanged), this, &DSelectRegisters::presetChanged);
  connect(form_.b_cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(readButton_, &QPushButton::clicked, this, [this] { apply(); });
}

void DSelectRegisters::updateTitleAndButton(const QString& title, const QString& button) {
  form_.l_title->setText(title);
  readButton_->setText(button);
  readButton_->setAccessibleName(button);
}

// Creates one item per entry of allRegisters_, in that order; a given mnemonic that has no entry
// there is ignored.
void DSelectRegisters::fillList(const std::vector<std::string>& checkedMnemonics) {
  const std::set<std::string> checked(checkedMnemonics.begin(), checkedMnemonics.end());
  const QSignalBlocker quiet(list_);  // one rule check after the fill, not one per item
  list_->clear();
  for (const auto& reg : allRegisters_) {
    auto* item = new QListWidgetItem(QString::fromStdString(reg.Name), list_);
    item->setToolTip(QString::fromStdString(reg.Description));
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    item->setCheckState(checked.count(reg.Mnemonic) ? Qt::Checked : Qt::Unchecked);
  }
}

std::vector<std::string> DSelectRegisters::getSelectedMnemonics() const {
  std::vector<std::string> mnemonics;
  // Row n stands for allRegisters_[n], which holds only while list_ is neither sorted nor refilled
  // outside fillList.
  for (int row = 0; row < list_->count(); ++row)
    if (list_->item(row)->checkState() == Qt::Checked) mnemonics.push_back(allRegisters_[static_cast<size_t>(row)].Mnemonic);
  return mnemonics;
}

std::vector<dedar::Register> DSelectRegisters::getSelectedRegisters() const {
  return dedar::mnemonicsToRegisters(getSelectedMnemonics());
}

std::optional<QString> DSelectRegisters::currentPreset() const {
  // The text is empty while initPresets has the picker cleared, which counts as no preset.
  const QString name = picker_->currentText();
  if (name.isEmpty() || name == DEFAULT_TEMPLATE) return std::nullopt;
  return name;
}

// Without a name the search compares with preSelected_, not with the current checks. The last two
// calls set the buttons even while the picker's signal isn't connected, as in the constructor.
void DSelectRegisters::initPresets(const std::optional<QString>& name) {
  std::optional<QString> selected = name;
  if (!selected) {
    const std::set<std::string> shown(preSelected_.begin(), preSelected_.end());
    for (const auto& [preset, mnemonics] : presets_.getAllPresets()) {
      // Sets ignore order and repeats: a preset stored as B, A matches the shown registers A, B,
      // while A, B, C does not.
      if (std::set<std::string>(mnemonics.begin(), mnemonics.end()) == shown) {
        selected = QString::fromStdString(preset);
        spdlog::info("Detected current preset {}", preset);
        break;
      }
    }
  }
  // Once connected, clearing and refilling the picker runs presetChanged and empties the checks,
  // so callers must store a selection they want to keep before they come here.
  picker_->clear();
  picker_->addItem(DEFAULT_TEMPLATE);
  for (const auto& key : presets_.getKeys()) picker_->addItem(QString::fromStdString(key));
  const int index = selected ? picker_->findText(*selected) : -1;
  // findText gives -1 for a name that is gone, such as a preset just deleted; max turns this into
  // 0, the default entry.
  picker_->setCurrentIndex(std::max(index, 0));
  checkBoxStateChanged();
  deleteButton_->setEnabled(currentPreset().has_value());
}

void DSelectRegisters::presetChanged() {
  const auto name = currentPreset();
  if (!name) {
    updateButton_->setEnabled(false);
    deleteButton_->setEnabled(false);
    fillList({});
  } else {
    clearSearch();
    updateButton_->setEnabled(true);
    deleteButton_->setEnabled(true);
    fillList(knownPresetMnemonics(*name));
  }
  checkBoxStateChanged();
}

std::vector<std::string> DSelectRegisters::knownPresetMnemonics(const QString& name) const {
  std::vector<std::string> known;
  for (const auto& mnemonic : presets_.getPreset(name.toStdString()).value_or(std::vector<std::string>{}))
    if (dedar::registerLookup(mnemonic)) known.push_back(mnemonic);
  return known;
}

bool DSelectRegisters::selectionMatchesPreset() const {
  const auto name = currentPreset();
  // The default entry has nothing to differ from, so it neither enables the update button nor
  // triggers the save question.
  if (!name) return true;
  const auto preset = knownPresetMnemonics(*name);
  const auto checked = getSelectedMnemonics();
  // Sizes must be equal and each preset mnemonic must be checked; order doesn't count. Preset A, B
  // against checked A, B, C fails on 2 versus 3, against checked A, C on the missing B.
  return preset.size() == checked.size() && std::all_of(preset.begin(), preset.end(), [&](const std::string& m) {
           return std::find(checked.begin(), checked.end(), m) != checked.end();
         });
}

void DSelectRegisters::checkBoxStateChanged() {
  updateButton_->setEnabled(currentPreset().has_value() && !selectionMatchesPreset());
}

void DSelectRegisters::hideFiltered(const QString& text) {
  for (int row = 0; row < list_->count(); ++row) {
    const auto& reg = allRegisters_[static_cast<size_t>(row)];
    const bool shown = text.isEmpty() || QString::fromStdString(reg.Name).contains(text, Qt::CaseInsensitive) ||
                       QString::fromStdString(reg.Mnemonic).contains(text, Qt::CaseInsensitive);
    list_->item(row)->setHidden(!shown);
  }
}

void DSelectRegisters::clearSearch() {
  form_.f_search->clear();
  hideFiltered({});
}

void DSelectRegisters::newPreset() {
  bool confirmed = false;
  const QString name =
      QInputDialog::getText(this, "New preset", "Enter new preset name:", QLineEdit::Normal, {}, &confirmed);
  if (!confirmed || name.isEmpty()) return;
  const auto keys = presets_.getKeys();
  if (std::find(keys.begin(), keys.end(), name.toStdString()) != keys.end()) {
    TKMTHelper::popup(this, "A preset with this name already exists!");
    return;
  }
  presets_.updatePreset(name.toStdString(), getSelectedMnemonics());
  initPresets(name);
}

void DSelectRegisters::updatePreset() {
  const auto name = currentPreset();
  if (!name) return;
  if (askConfirm(this, "Are you sure you want to update " + *name + " preset?"))
    presets_.updatePreset(name->toStdString(), getSelectedMnemonics());
  initPresets(name);
}

void DSelectRegisters::deletePreset() {
  const auto name = currentPreset();
  if (!name) return;
  if (askConfirm(this, "Are you sure you want to delete " + *name + " preset?")) presets_.deletePreset(name->toStdString());
  initPresets(name);
}

void DSelectRegisters::savePresetWarning() {
  const auto name = currentPreset();
  if (!name || selectionMatchesPreset()) return;
  if (askConfirm(this, "The preset " + *name +
                           " has been changed.\n Do you want to update this preset to match the current selection?"))
    updatePreset();
}

void DSelectRegisters::apply() {
  savePresetWarning();
  // Exactly 10 registers pass, while 11 keep the dialog open without a result. After removeLimit()
  // the count isn't checked at all.
  if (maxSelected_ && static_cast<int>(getSelectedMnemonics().size()) > *maxSelected_) {
    TKMTHelper::popup(this,
                      "Warning: You have selected more than 10 registers, this may impact performance. For mass "
                      "reads, please use the 'Read...' button to export data into a spreadsheet.");
    return;
  }
  // With no preset chosen, the default entry's text is recorded as the last used one.
  presets_.write_last_used_preset(currentPreset().value_or(DEFAULT_TEMPLATE).toStdString());
  result_ = getSelectedRegisters();
  accept();
}

void DSelectRegisters::cancel() {
  savePresetWarning();
  result_.reset();
  // The base version is named explicitly because reject() is overridden to call cancel(), so a
  // plain reject() would recurse without end.
  QDialog::reject();
}

}  // namespace tkmt
