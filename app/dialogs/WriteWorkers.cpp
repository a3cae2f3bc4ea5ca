/*
 * Runs two long device tasks away from the window's thread and turns what they report into Qt
 * signals. The reboot starts a ResetManager and then polls its progress object until that stops
 * running, while the renumbering pushes its news through handlers set in the constructor, before
 * the thread can start. Each ends with a finished signal, which the renumbering thread also uses
 * to delete itself.
 */
#include "app/dialogs/WriteWorkers.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace tkmt {

Reboot::Reboot(std::vector<dedar::DevicePtr> devices, const dedar::ConfigProvider* settings, dedar::Clock& clock,
               std::shared_ptr<dedar::EchoCheck> echo)
    : devices_(std::move(devices)), settings_(settings), clock_(clock), echo_(std::move(echo)) {}

void Reboot::run() {
  dedar::ResetManager resetManager(settings_, devices_, clock_, echo_);
  resetManager.startReboot(true);
  auto& progressManager = *resetManager.progress();
  progressManager.waitForInit();
  while (progressManager.isRunning()) {
    // Without a status yet the text shows 0%. The loop can go on after 100, so that number gets
    // the reconnecting text.
    const int percentage = progressManager.getStatus() ? progressManager.getStatus()->percentage : 0;
    emit progress(percentage == 100 ? QString("Rebooted, reconnecting...")
                                    : "Wait for reboot... " + QString::number(percentage) + "%");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  spdlog::info(progressManager.isDone() ? "ResetManager done" : "ResetManager aborted or an error occured");
  emit progress("Close");
  progressManager.closeThreads();
  emit finished();
}

RenumberPDUsThread::RenumberPDUsThread(std::vector<dedar::RenumberEntry> renumberList,
                                       std::vector<std::string> schemeKeys, dedar::DeviceManager& deviceManager,
                                       dedar::TargetMap interfaces, dedar::Clock& clock)
    : renumbering_(std::move(renumberList), std::move(schemeKeys), deviceManager, std::move(interfaces), clock) {
  // A queued signal copies its arguments between threads, and Qt can do that only for a registered
  // type.
  qRegisterMetaType<dedar::MultiResult>();
  renumbering_.setHandlers({[this](int value) { emit updateProgress(value); },
                            [this](const dedar::MultiResult& result) { emit renumber_pdu_result(result); },
                            [this](const std::string& error) { emit send_error(QString::fromStdString(error)); }});
  connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void RenumberPDUsThread::run() { renumbering_.run(); }

}  // namespace tkmt
