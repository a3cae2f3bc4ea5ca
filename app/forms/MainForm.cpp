#include "app/forms/MainForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>

#include "app/common/FormLoader.h"

namespace tkmt {

MainForm::MainForm(const QWidget* host)
    : b_scan_1(findWidget<QPushButton>(host, "b_scan_1")),
      b_add_device(findWidget<QPushButton>(host, "b_add_device")),
      b_reload(findWidget<QPushButton>(host, "b_reload")),
      b_clear(findWidget<QPushButton>(host, "b_clear")),
      b_settings(findWidget<QPushButton>(host, "b_settings")),
      b_generate_report(findWidget<QPushButton>(host, "b_generate_report")),
      b_website(findWidget<QPushButton>(host, "b_website")),
      b_contact(findWidget<QPushButton>(host, "b_contact")),
      tab_bar(findWidget<QTabWidget>(host, "tab_bar")),
      tab_graph(findWidget<QWidget>(host, "tab_graph")),
      b_graph_fit(findWidget<QPushButton>(host, "b_graph_fit")),
      b_graph_zoomin(findWidget<QPushButton>(host, "b_graph_zoomin")),
      b_graph_zoomout(findWidget<QPushButton>(host, "b_graph_zoomout")),
      b_graph_viewoptions(findWidget<QPushButton>(host, "b_graph_viewoptions")),
      c_compact_mode(findWidget<QCheckBox>(host, "c_compact_mode")),
      b_help_graph(findWidget<QPushButton>(host, "b_help_graph")),
      b_graph_abort(findWidget<QPushButton>(host, "b_graph_abort")),
      s_interfaces(findWidget<QStackedWidget>(host, "s_interfaces")),
      page_start_interfaces(findWidget<QWidget>(host, "page_start_interfaces")),
      l_start_title_interfaces(findWidget<QLabel>(host, "l_start_title_interfaces")),
      l_start_text_interfaces(findWidget<QLabel>(host, "l_start_text_interfaces")),
      b_scan_2(findWidget<QPushButton>(host, "b_scan_2")),
      page_progress_interfaces(findWidget<QWidget>(host, "page_progress_interfaces")),
      l_progress_interfaces(findWidget<QLabel>(host, "l_progress_interfaces")),
      p_progress_interfaces(findWidget<QProgressBar>(host, "p_progress_interfaces")),
      page_graph(findWidget<QWidget>(host, "page_graph")),
      device_graph(findWidget<QWidget>(host, "device_graph")),
      tab_list(findWidget<QWidget>(host, "tab_list")),
      b_list_viewoptions(findWidget<QPushButton>(host, "b_list_viewoptions")),
      b_list_read(findWidget<QPushButton>(host, "b_list_read")),
      b_list_write(findWidget<QPushButton>(host, "b_list_write")),
      b_list_firmwareupdate(findWidget<QPushButton>(host, "b_list_firmwareupdate")),
      b_list_reboot(findWidget<QPushButton>(host, "b_list_reboot")),
      b_list_locate(findWidget<QPushButton>(host, "b_list_locate")),
      b_list_locate_reset(findWidget<QPushButton>(host, "b_list_locate_reset")),
      b_help_list(findWidget<QPushButton>(host, "b_help_list")),
      b_list_abort(findWidget<QPushButton>(host, "b_list_abort")),
      s_device_list(findWidget<QStackedWidget>(host, "s_device_list")),
      page_start_list(findWidget<QWidget>(host, "page_start_list")),
      l_start_title_list(findWidget<QLabel>(host, "l_start_title_list")),
      l_start_text_list(findWidget<QLabel>(host, "l_start_text_list")),
      page_progress_list(findWidget<QWidget>(host, "page_progress_list")),
      l_progress_list(findWidget<QLabel>(host, "l_progress_list")),
      p_progress_list(findWidget<QProgressBar>(host, "p_progress_list")),
      page_table(findWidget<QWidget>(host, "page_table")),
      device_table(findWidget<QTableWidget>(host, "device_table")),
      l_counter(findWidget<QLabel>(host, "l_counter")),
      versionLabel(findWidget<QLabel>(host, "versionLabel")) {}

void MainForm::show(MainTab tab) const { tab_bar->setCurrentIndex(static_cast<int>(tab)); }
void MainForm::show(InterfacesPage page) const { s_interfaces->setCurrentIndex(static_cast<int>(page)); }
void MainForm::show(DeviceListPage page) const { s_device_list->setCurrentIndex(static_cast<int>(page)); }
MainTab MainForm::currentTab() const { return static_cast<MainTab>(tab_bar->currentIndex()); }
InterfacesPage MainForm::interfacesPage() const { return static_cast<InterfacesPage>(s_interfaces->currentIndex()); }
DeviceListPage MainForm::deviceListPage() const { return static_cast<DeviceListPage>(s_device_list->currentIndex()); }

}  // namespace tkmt
