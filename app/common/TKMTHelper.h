#pragma once
// Stateless helpers the window, its handlers and the dialogs share.
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QTableWidget;

namespace tkmt {

// "['a', 'b']": how lists of addresses and mnemonics appear in the log.
std::string quotedList(const std::vector<std::string>& items);

// A chosen file's path in a label: as plain text (a name may look like markup), the
// middle elided when long, the whole path in the tool tip.
void showPath(QLabel* label, const QString& path);

struct TKMTHelper {
  // Logs the text, then shows a modal information box titled "Info".
  static void popup(QWidget* parent, const QString& text);
  // A Yes/No question; its text is plain text (preset names and other outside text
  // never render as markup). No is the default.
  static bool askYesNo(QWidget* parent, const QString& title, const QString& question);

  // An open-file dialog for one extension ("bin" filters BIN(*.bin)); the chosen path
  // and its file name, or none when cancelled. An empty basepath lets the platform choose.
  static std::optional<std::pair<QString, QString>> selectFile(QWidget* parent, const QString& extension,
                                                               const QString& basepath = {});
  // A save-file dialog proposing saveName.saveExt in the home directory; the chosen
  // path, or none when cancelled.
  static std::optional<QString> selectDir(QWidget* parent, const QString& saveName, const QString& saveExt);

  // Fits the columns to the table: shares of the width when they fit, their content
  // widths and a horizontal scroll bar when not. lockContainer is the caller's flag
  // against re-entry, since resizing columns raises further resize events.
  static void tableResize(QTableWidget* table, bool& lockContainer, bool enableSorting = true);
};

}  // namespace tkmt
