#include "app/common/TKMTHelper.h"

#include <spdlog/spdlog.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableWidget>
#include <vector>

namespace tkmt {

namespace {

QString fileFilter(const QString& extension) {
  return extension.toUpper() + "(*." + extension.toLower() + ")";
}

}  // namespace

std::string quotedList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", '" : "'") + items[i] + "'";
  return text + "]";
}

void showPath(QLabel* label, const QString& path) {
  constexpr int kLongest = 120;
  label->setTextFormat(Qt::PlainText);
  label->setText(path.size() > kLongest ? path.left(kLongest / 2 - 1) + "\u2026" + path.right(kLongest / 2) : path);
  label->setToolTip(path);
}

void TKMTHelper::popup(QWidget* parent, const QString& text) {
  spdlog::info("{}", text.toStdString());
  QMessageBox box(QMessageBox::Information, "Info", {}, QMessageBox::Ok, parent);
  // Messages carry cell texts, file names and device texts: never markup to follow.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.exec();
}

bool TKMTHelper::askYesNo(QWidget* parent, const QString& title, const QString& question) {
  QMessageBox box(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<std::pair<QString, QString>> TKMTHelper::selectFile(QWidget* parent, const QString& extension,
                                                                  const QString& basepath) {
  const QString path = QFileDialog::getOpenFileName(parent, "Open File", basepath, fileFilter(extension));
  if (path.isEmpty()) {
    spdlog::error("Invalid file selection");
    return std::nullopt;
  }
  return std::make_pair(path, QFileInfo(path).fileName());
}

std::optional<QString> TKMTHelper::selectDir(QWidget* parent, const QString& saveName, const QString& saveExt) {
  const QString proposed = QDir::home().filePath(saveName + "." + saveExt.toLower());
  const QString path = QFileDialog::getSaveFileName(parent, "Choose save location", proposed, fileFilter(saveExt));
  if (path.isEmpty()) {
    spdlog::error("Invalid file selection {} {}", saveName.toStdString(), saveExt.toStdString());
    return std::nullopt;
  }
  return path;
}

void TKMTHelper::tableResize(QTableWidget* table, bool& lockContainer, bool enableSorting) {
  if (lockContainer) return;
  lockContainer = true;
  table->setSortingEnabled(false);

  QHeaderView* header = table->horizontalHeader();
  // Turning sorting off hides the sort arrow; measured without it, the sorted column's
  // label would be cut to make room for the arrow once sorting is back on.
  header->setSortIndicatorShown(enableSorting);
  std::vector<int> minimumWidths;
  long long sum = 0;
  for (int column = 0; column < table->columnCount(); ++column) {
    // Measured at once: a ResizeToContents mode would only resize on the next layout.
    table->resizeColumnToContents(column);
    minimumWidths.push_back(header->sectionSize(column));
    sum += minimumWidths.back();
    header->setSectionResizeMode(column, QHeaderView::Fixed);
  }

  // The viewport, not the whole widget: the frame and the row header take the rest, and
  // with the scroll bar off any overhang would be cut off unseen.
  const int width = table->viewport()->width();
  if (sum < width) {
    for (int column = 0; sum > 0 && column < table->columnCount(); ++column)
      header->resizeSection(column, static_cast<int>(width * minimumWidths[column] / sum));
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  } else {
    // Without repaints while fitting rather than hidden: hiding the focused table hands
    // focus on, which moves its current cell and so the selection.
    table->setUpdatesEnabled(false);
    table->resizeColumnsToContents();
    table->setUpdatesEnabled(true);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  }

  table->setSortingEnabled(enableSorting);
  lockContainer = false;
}

}  // namespace tkmt
