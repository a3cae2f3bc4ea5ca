#include "app/window/DeviceTasks.h"

#include <spdlog/spdlog.h>

#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

#include "app/settings/Settings.h"
#include "app/table/TableHandler.h"
#include "app/common/TaskWatcher.h"
#include "app/common/TaskWatcher.h"
#include "app/common/WindowJournal.h"
#include "dedar/journal/JournaledWrite.h"
#include "app/window/UserInterface.h"
#include "dedar/managers/MultiReadWrite.h"

namespace tkmt {

DeviceTasks::DeviceTasks(UserInterface& window) : QObject(&window), window_(window) {}

// Only the clock's address is kept, so the clock must outlive this object.
void DeviceTasks::setRebootEnvironment(dedar::Clock& clock, std::shared_ptr<dedar::EchoCheck> echo) {
  rebootClock_ = &clock;
  echo_ = std::move(echo);
}

void DeviceTasks::abort() {
  if (running_) running_->abort();
}

void DeviceTasks::forget() {
  abort();
  running_.reset();
  if (restoreButton_) restoreButton_();
  restoreButton_ = {};
}

// Sorts by position in the manager's list. Unknown devices get the end position and keep their
// order among themselves: with A, B, C known, the input C, X, A becomes A, C, X.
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
  // One reboot at a time: a second one would drive the same communicators.
  if (isRunning() || window_.tasksBlocked()) return;
  const auto answer = QMessageBox::question(
      &window_, "Confirm", "Are you sure you want to reboot all selected devices.\nRebooting will not affect outlet switching.",
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes || devices.empty()) return;
  devices = inListOrder(std::move(devices));
  std::reverse(devices.begin(), devices.end());  // the device added last goes first

  std::vector<std::string> targets;
  for (const auto& device : devices) targets.push_back(device->getUid().value_or(""));
  auto journal = beginWindowJournal(&window_, window_.settings(), "reboot", targets);
  if (!journal) return;
  dedar::journalReboot(*journal, devices);
  journal->end("finished");

  auto resetManager = std::make_shared<dedar::ResetManager>(&window_.settings(), devices, *rebootClock_, echo_);
  running_ = resetManager->progress();
  window_.setState(UserInterface::State::Rebooting);
  resetManager->startReboot(true);
  auto* button = window_.form().b_list_reboot;
  const QString idleText = button->text();
  restoreButton_ = [button, idleText] { button->setText(idleText); };
  button->setText("Rebooting...");

  // The progress reaches 100 % once every command is out; only then the wait for the
  // devices begins.
  window_.watchTask(
      resetManager->progress(),
      [button](const dedar::ProgressStatus& status) {
        button->setText(status.percentage >= 100 ? QString("Reconnecting...")
                                                 : percentText("Rebooting... ", status.percentage));
      },
      [this, resetManager, button, idleText](TaskOutcome outcome) {
        spdlog::info(outcome == TaskOutcome::Done ? "ResetManager done" : "ResetManager aborted or an error occured");
        running_.reset();
        restoreButton_ = {};
        button->setText(idleText);
        if (outcome != TaskOutcome::Done) return window_.setState(UserInterface::State::Idle);
        const auto notAnswering = resetManager->notAnswering();
        window_.tableLoadGUI([this, notAnswering](bool) {
          window_.reportNotReached("The following devices did not answer after the reboot:", inListOrder(notAnswering));
          window_.setState(UserInterface::State::Idle);
        });
      },
      resetManager);
}

void DeviceTasks::doLocate(std::vector<dedar::DevicePtr> devices, bool on) {
  if (devices.empty()) return;
  devices = inListOrder(std::move(devices));
  dedar::WriteModel scheme;
  for (const auto& device : devices) {
    if (const auto uid = device->getUid()) scheme[*uid]["stblsu"] = dedar::Value(int64_t{on ? 1 : 0});
  }
  auto* pressed = on ? window_.form().b_list_locate : window_.form().b_list_locate_reset;
  const QString busyText = on ? "Locating... " : "Resetting... ";
  const QString idleText = pressed->text();
  restoreButton_ = [pressed, idleText] { pressed->setText(idleText); };

  auto writer = std::make_shared<dedar::MultiReadWrite>(&window_.settings(), devices);
  running_ = writer->progress();
  window_.setState(UserInterface::State::Locating);
  writer->startWriteAll(scheme);
  window_.watchTask(
      writer->progress(),
      [pressed, busyText](const dedar::ProgressStatus& status) { pressed->setText(percentText(busyText, status.percentage)); },
      [this, writer, devices, pressed, idleText, on](TaskOutcome outcome) {
        pressed->setText(idleText);
        spdlog::info(outcome == TaskOutcome::Done ? "Locating done" : "MultiReadWrite aborted or an error occured");
        running_.reset();
        restoreButton_ = {};
        if (outcome != TaskOutcome::Done) return window_.setState(UserInterface::State::Idle);
        const auto result = writer->result();
        std::vector<dedar::DevicePtr> missed;
        for (const auto& device : devices) {
          const auto entry = result.find(device->getUid().value_or(""));
          const bool written = entry != result.end() && entry->second.data.value("stblsu", false) == true;
          if (!written) missed.push_back(device);
        }
        if (!missed.empty())
          window_.reportNotReached(on ? "The locate signal could not be switched on at these devices:"
                                      : "The locate signal could not be switched off at these devices:",
                                   missed);
        window_.setState(UserInterface::State::Idle);
      },
      writer);
}

}  // namespace tkmt
