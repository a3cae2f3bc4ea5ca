#include "app/window/DeviceTasks.h"

#include <spdlog/spdlog.h>

#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "app/common/TaskPoller.h"
#include "app/window/UserInterface.h"
#include "dedar/managers/MultiReadWrite.h"

namespace tkmt {

DeviceTasks::DeviceTasks(UserInterface& window) : QObject(&window), window_(window) {}

void DeviceTasks::setRebootEnvironment(dedar::Clock& clock, std::shared_ptr<dedar::EchoCheck> echo) {
  rebootClock_ = &clock;
  echo_ = std::move(echo);
}

void DeviceTasks::abort() {
  if (running_) running_->abort();
}

std::vector<dedar::DevicePtr> DeviceTasks::inListOrder(std::vector<dedar::DevicePtr> devices) const {
  const auto known = window_.deviceManager().devices();
  const auto position = [&](const dedar::DevicePtr& device) {
    return std::find(known.begin(), known.end(), device) - known.begin();
  };
  std::stable_sort(devices.begin(), devices.end(),
                   [&](const auto& a, const auto& b) { return position(a) < position(b); });
  return devices;
}

void DeviceTasks::doReboot(std::vector<dedar::DevicePtr> devices) {
  const auto answer = QMessageBox::question(
      &window_, "Confirm", "Are you sure you want to reboot all selected devices.\nRebooting will not affect outlet switching.",
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes || devices.empty()) return;
  devices = inListOrder(std::move(devices));
  std::reverse(devices.begin(), devices.end());  // the device added last goes first

  dedar::ResetManager resetManager(&window_.settings(), devices, *rebootClock_, echo_);
  const int resets = window_.resets();
  window_.setRebooting(true);
  running_ = resetManager.progress();
  resetManager.startReboot(true);
  auto* button = window_.widget<QPushButton>("b_list_reboot");
  const QString idleText = button->text();
  button->setEnabled(false);
  button->setText("Rebooting...");
  TaskPoller::processEventsFor(100);

  const auto outcome = TaskPoller::poll(*resetManager.progress(), [button](const dedar::ProgressStatus& status) {
    button->setText(status.percentage >= 100 ? QString("Reconnecting...") : percentText("Rebooting... ", status.percentage));
  });
  spdlog::info(outcome == TaskOutcome::Done ? "ResetManager done" : "ResetManager aborted or an error occured");
  resetManager.progress()->closeThreads();
  running_.reset();
  // A Clear meanwhile forgot these devices and stopped the reboot: nothing to refill.
  if (window_.resets() == resets) window_.tableLoadGUI();
  window_.setRebooting(false);
  button->setText(idleText);
  window_.tableHandler().itemSelectionChanged();
}

void DeviceTasks::doLocate(std::vector<dedar::DevicePtr> devices, bool on) {
  if (devices.empty()) return;
  devices = inListOrder(std::move(devices));
  dedar::WriteModel scheme;
  for (const auto& device : devices) {
    if (const auto uid = device->getUid()) scheme[*uid]["stblsu"] = dedar::Value(int64_t{on ? 1 : 0});
  }
  auto* locate = window_.widget<QPushButton>("b_list_locate");
  auto* locateReset = window_.widget<QPushButton>("b_list_locate_reset");
  auto* pressed = on ? locate : locateReset;
  const QString busyText = on ? "Locating... " : "Resetting... ";

  dedar::MultiReadWrite writer(&window_.settings(), devices);
  running_ = writer.progress();
  writer.startWriteAll(scheme);
  const auto outcome = TaskPoller::poll(*writer.progress(), [&](const dedar::ProgressStatus& status) {
    locate->setEnabled(false);
    locateReset->setEnabled(false);
    pressed->setText(percentText(busyText, status.percentage));
  });
  locate->setEnabled(true);
  locateReset->setEnabled(true);
  locate->setText("Locate selection");
  locateReset->setText("Deactivate locate");
  spdlog::info(outcome == TaskOutcome::Done ? "Locating done" : "MultiReadWrite aborted or an error occured");
  writer.progress()->closeThreads();
  running_.reset();
  window_.tableHandler().itemSelectionChanged();
}

}  // namespace tkmt
