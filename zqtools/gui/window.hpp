#pragma once
// The application window: settings, log routing, menus, and the two panels side by side.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include "gui/form_values.hpp"
#include "gui/log_routing.hpp"
#include "gui/settings.hpp"
#include "gui/styles.hpp"
#include "quorixlib/flash.hpp"

namespace zqtools::gui {

class DeviceViews;
class Discovery;
class FlasherFrame;
class FlashTask;

inline constexpr int WINDOW_WIDTH_MIN = 1048;
inline constexpr int WINDOW_HEIGHT_MIN = 442;
inline constexpr const char* DEFAULT_GEOMETRY = "1048x442+175+175";

// The warning shown when the window is asked to close while a device is being flashed.
extern const char* const FLASHING_IN_PROGRESS;

class ZQTools : public QMainWindow {
  Q_OBJECT
 public:
  explicit ZQTools(QWidget* parent = nullptr);
  ~ZQTools() override;

  void read_config();
  // Writes the settings file when anything differs from the settings in force; throws
  // std::runtime_error when the file cannot be written.
  void write_config();
  void init_logging();
  // One run of the log pump; with `periodic` it runs again 50 ms later.
  void check_queue(bool periodic = true);
  void define_styles();
  void add_menu();
  void create_widgets();
  void show_license();
  void show_about();
  void check_for_updates();
  // The close handler; false when it refused to close (a flash task is active).
  bool on_destroy();

  // The window's size and position as "WxH+X+Y".
  QString geometry_text() const;
  void apply_geometry(const QString& text);

  // The flash job that the flasher panel submits to the pool: tags the thread with the task's
  // id while `run_flash` runs, so that the run's log records reach the task.
  // `probed` receives what the flasher's device probe found (the software before the flash).
  static bool run_flash_task(const FlashTask& task, const std::string& firmware_path, const std::string& host,
                             std::optional<int> port, const std::string& schema, const std::string& username,
                             const std::string& password, quorixlib::ProgressCallback callback_progress,
                             quorixlib::CancelCallback callback_cancel,
                             std::optional<quorixlib::VersionInfo>* probed = nullptr);

  // The settings in force since the start: what the close compares with.
  Settings config;
  FormValues vars;
  std::map<QString, QIcon> images;
  QThreadPool executor;
  std::shared_ptr<LogQueue> log_queue;
  Styles styles;
  Discovery* discovery = nullptr;
  FlasherFrame* flash = nullptr;
  DeviceViews* device_views = nullptr;  // the device views opened from the panels

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The close's checks and work; true when the window may go.
  bool prepare_close();

  std::filesystem::path config_file_;
  QTimer pump_;
  bool closing_ = false;
};

}  // namespace zqtools::gui
