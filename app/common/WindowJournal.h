#pragma once
// The window's runs that change devices open their journal run here: one message when
// the journal cannot be written, and then nothing is sent.
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "dedar/ConfigProvider.h"
#include "dedar/journal/Journal.h"

namespace tkmt {

// The run begun, or nullptr after telling the operator why nothing will be sent.
std::unique_ptr<dedar::JournalRun> beginWindowJournal(QWidget* parent, const dedar::ConfigProvider& settings,
                                                      const std::string& operation, std::vector<std::string> targets,
                                                      const std::string& retryOf = {});

}  // namespace tkmt
