/*
 * Opens the journal run for an operation on devices and hands it to the caller, who owns it; a
 * null result tells the caller to send nothing. Only a JournalError becomes a message, other
 * exceptions pass through.
 */
#include "app/common/WindowJournal.h"

#include "app/common/TKMTHelper.h"
#include "dedar/Program.h"
#include "dedar/journal/JournaledWrite.h"

namespace tkmt {

std::unique_ptr<dedar::JournalRun> beginWindowJournal(QWidget* parent, const dedar::ConfigProvider& settings,
                                                      const std::string& operation, std::vector<std::string> targets,
                                                      const std::string& retryOf) {
  auto run = std::make_unique<dedar::JournalRun>(dedar::journalDirectory(settings));
  try {
    run->begin({"tkmt", dedar::programVersion(), {operation}, std::move(targets)}, retryOf);
  } catch (const dedar::JournalError& error) {
    TKMTHelper::popup(parent, "Nothing was sent: the journal cannot be written.\n\n" + QString::fromStdString(error.what()));
    return nullptr;
  }
  return run;
}

}  // namespace tkmt
