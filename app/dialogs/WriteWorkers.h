#pragma once
// The write dialog's two long tasks on threads of their own, talking to the dialog only
// through queued signals: the reboot of devices whose new settings need one, and the
// renumbering of units.
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/managers/RenumberPDUs.h"
#include "dedar/managers/ResetManager.h"

Q_DECLARE_METATYPE(dedar::MultiResult)

namespace tkmt {

// Lives on its own QThread; run() reboots with connection reset and reports as it goes.
class Reboot : public QObject {
  Q_OBJECT
 public:
  Reboot(std::vector<dedar::DevicePtr> devices, const dedar::ConfigProvider* settings, dedar::Clock& clock,
         std::shared_ptr<dedar::EchoCheck> echo);

 public slots:
  void run();

 signals:
  void progress(const QString& text);
  void finished();

 private:
  std::vector<dedar::DevicePtr> devices_;
  const dedar::ConfigProvider* settings_;
  dedar::Clock& clock_;
  std::shared_ptr<dedar::EchoCheck> echo_;
};

// The renumbering as a thread. It runs to its end even when the dialog that started it
// has closed: it deletes itself when finished.
class RenumberPDUsThread : public QThread {
  Q_OBJECT
 public:
  RenumberPDUsThread(std::vector<dedar::RenumberEntry> renumberList, std::vector<std::string> schemeKeys,
                     dedar::DeviceManager& deviceManager, dedar::TargetMap interfaces, dedar::Clock& clock);

 signals:
  void updateProgress(int value);
  void renumber_pdu_result(const dedar::MultiResult& result);
  void send_error(const QString& error);

 protected:
  void run() override;

 private:
  dedar::RenumberPDUs renumbering_;
};

}  // namespace tkmt
