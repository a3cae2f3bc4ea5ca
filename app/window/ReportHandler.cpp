#include "app/window/ReportHandler.h"

#include <spdlog/spdlog.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

#include "app/common/AppPaths.h"
#include "app/window/Branding.h"
#include "app/window/SupportReport.h"
#include "app/common/TKMTHelper.h"
#include "app/window/UpdateCheck.h"
#include "app/window/UserInterface.h"

namespace tkmt {

ReportHandler::ReportHandler(UserInterface& window) : QObject(&window), window_(window) {}

void ReportHandler::genReport() {
  const auto chosen = TKMTHelper::selectDir(&window_, "TKMTReport", "zip");
  if (!chosen) return;
  auto* tabs = window_.form().tab_bar;
  auto* button = window_.form().b_generate_report;
  tabs->setEnabled(false);
  button->setEnabled(false);
  button->setText("Please wait...");
  QString message;
  try {
    message = "A report has been saved to " + createSupportReport(*chosen, appDirPath(), window_.deviceManager());
  } catch (const std::exception& error) {
    message = QString::fromStdString(error.what());
  }
  TKMTHelper::popup(&window_, message);
  button->setText("Generate report...");
  button->setEnabled(true);
  tabs->setEnabled(true);
}

void ReportHandler::openWebsite() { QDesktopServices::openUrl(QUrl(brand().website_url)); }

void ReportHandler::contactUs() {
  // Subject and body are percent-encoded because spaces and brackets would otherwise break the
  // query part of the mailto address.
  const QString subject = QUrl::toPercentEncoding("Contact");
  const QString body = QUrl::toPercentEncoding("[Attach the previously generated report here]");
  QDesktopServices::openUrl(QUrl("mailto:" + brand().e_mail + "?subject=" + subject + "&body=" + body));
}

void ReportHandler::check_version() {
  runVersionCheck(window_.form().versionLabel, &window_, brandResource("meta.txt"), brand().update_url);
}

}  // namespace tkmt
