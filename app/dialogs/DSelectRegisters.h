#pragma once
// Choosing registers from the catalogue: a checkable list with a search filter and the
// library's named register presets. The device table opens it for the registers it
// shows (at most ten); the read dialog builds on it.
#include <QDialog>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/forms/SelectRegistersForm.h"
#include "dedar/Presets.h"
#include "dedar/tkdm/Registers.h"

class QComboBox;
class QListWidget;
class QPushButton;

namespace tkmt {

class Settings;

// Made for one use; the caller owns it (usually on the stack), runs it with exec() and
// reads getResult() afterwards.
class DSelectRegisters : public QDialog {
 public:
  static constexpr int MAX_VIEW_REGISTERS = 10;
  static inline const QString DEFAULT_TEMPLATE = "Default template";

  // The caller's shown registers are copied, never changed.
  DSelectRegisters(const std::vector<dedar::Register>& preSelected, Settings& settings, QWidget* parent);

  // The checked registers once applied; none after a cancel.
  const std::optional<std::vector<dedar::Register>>& getResult() const { return result_; }

  void updateTitleAndButton(const QString& title, const QString& button);
  // Checked items in catalogue order, also those the search filter hides.
  std::vector<std::string> getSelectedMnemonics() const;
  std::vector<dedar::Register> getSelectedRegisters() const;

  // Refills the picker and selects the named preset, or without a name the first preset
  // that holds exactly the registers shown when the dialog opened.
  void initPresets(const std::optional<QString>& name = std::nullopt);
  void newPreset();
  void updatePreset();
  void deletePreset();
  // Offers to store a changed selection into its preset.
  void savePresetWarning();

  // The apply button and Enter; the cancel button, Escape and closing the window.
  virtual void apply();
  virtual void cancel();
  void reject() override { cancel(); }

 protected:
  // The selected preset's name, or none for "Default template".
  std::optional<QString> currentPreset() const;
  void clearSearch();
  QPushButton* readButton() const { return readButton_; }
  const SelectRegistersForm& form() const { return form_; }
  Settings& settings() { return settings_; }
  dedar::Presets& presets() { return presets_; }
  // Removes the ten-register limit (the read dialog).
  void removeLimit() { maxSelected_.reset(); }

 private:
  void fillList(const std::vector<std::string>& checkedMnemonics);
  void presetChanged();
  void checkBoxStateChanged();
  void hideFiltered(const QString& text);
  // A preset's mnemonics that name a register: an unknown one can never be checked, so
  // it must not make an untouched preset look changed.
  std::vector<std::string> knownPresetMnemonics(const QString& name) const;
  bool selectionMatchesPreset() const;

  Settings& settings_;
  dedar::Presets presets_;
  std::vector<dedar::Register> allRegisters_;
  std::vector<std::string> preSelected_;
  std::optional<int> maxSelected_ = MAX_VIEW_REGISTERS;
  std::optional<std::vector<dedar::Register>> result_;

  QListWidget* list_;
  QComboBox* picker_;
  SelectRegistersForm form_;
  QPushButton* updateButton_;
  QPushButton* deleteButton_;
  QPushButton* readButton_;
};

}  // namespace tkmt
