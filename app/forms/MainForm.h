#pragma once
// The widgets of the form "Main.ui", bound once by object name after the form is loaded.
#include <QWidget>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTableWidget;

namespace tkmt {

// The tabs of tab_bar and the pages of its two stacked widgets, in the form's order.
enum class MainTab { Graph = 0, DeviceList = 1 };
enum class InterfacesPage { Start = 0, Progress = 1, Graph = 2 };
enum class DeviceListPage { Start = 0, Progress = 1, Table = 2 };

struct MainForm {
  static constexpr const char* kFile = "Main.ui";

  QPushButton* b_scan_1 = nullptr;
  QPushButton* b_add_device = nullptr;
  QPushButton* b_reload = nullptr;
  QPushButton* b_clear = nullptr;
  QPushButton* b_settings = nullptr;
  QPushButton* b_generate_report = nullptr;
  QPushButton* b_website = nullptr;
  QPushButton* b_contact = nullptr;
  QTabWidget* tab_bar = nullptr;
  QWidget* tab_graph = nullptr;
  QPushButton* b_graph_fit = nullptr;
  QPushButton* b_graph_zoomin = nullptr;
  QPushButton* b_graph_zoomout = nullptr;
  QPushButton* b_graph_viewoptions = nullptr;
  QCheckBox* c_compact_mode = nullptr;
  QPushButton* b_help_graph = nullptr;
  QPushButton* b_graph_abort = nullptr;
  QStackedWidget* s_interfaces = nullptr;
  QWidget* page_start_interfaces = nullptr;
  QLabel* l_start_title_interfaces = nullptr;
  QLabel* l_start_text_interfaces = nullptr;
  QPushButton* b_scan_2 = nullptr;
  QWidget* page_progress_interfaces = nullptr;
  QLabel* l_progress_interfaces = nullptr;
  QProgressBar* p_progress_interfaces = nullptr;
  QWidget* page_graph = nullptr;
  QWidget* device_graph = nullptr;
  QWidget* tab_list = nullptr;
  QPushButton* b_list_viewoptions = nullptr;
  QPushButton* b_list_read = nullptr;
  QPushButton* b_list_write = nullptr;
  QPushButton* b_list_firmwareupdate = nullptr;
  QPushButton* b_list_reboot = nullptr;
  QPushButton* b_list_locate = nullptr;
  QPushButton* b_list_locate_reset = nullptr;
  QPushButton* b_help_list = nullptr;
  QPushButton* b_list_abort = nullptr;
  QStackedWidget* s_device_list = nullptr;
  QWidget* page_start_list = nullptr;
  QLabel* l_start_title_list = nullptr;
  QLabel* l_start_text_list = nullptr;
  QWidget* page_progress_list = nullptr;
  QLabel* l_progress_list = nullptr;
  QProgressBar* p_progress_list = nullptr;
  QWidget* page_table = nullptr;
  QTableWidget* device_table = nullptr;
  QLabel* l_counter = nullptr;
  QLabel* versionLabel = nullptr;

  // Unbound: every member null.
  MainForm() = default;
  // Binds every member inside a host that loadForm filled with this form; throws
  // FormError naming the form and the first widget it lacks.
  explicit MainForm(const QWidget* host);

  // Each page type belongs to its own widget, so a page cannot be shown on the wrong one.
  void show(MainTab tab) const;
  void show(InterfacesPage page) const;
  void show(DeviceListPage page) const;
  MainTab currentTab() const;
  InterfacesPage interfacesPage() const;
  DeviceListPage deviceListPage() const;
};

}  // namespace tkmt
