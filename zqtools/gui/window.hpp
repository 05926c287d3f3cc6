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

#include "gui/completion_gate.hpp"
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
  // The one place where the close stops the window's background work: nothing handed back by
  // it runs any more (no box, dialog or flash), checks after a flash stop, lookups and
  // downloads are left to end on their own, and the window's other dialogs go. Runs at the
  // close, and at the latest when the window is destroyed; `closing` tells anything else that
  // has work to stop.
  void stop_background_work();
  bool is_closing() const { return closing_; }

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
  // Discovery and flash runs; the window's end waits for them (the close is refused while a
  // flash runs, and a discovery ends within its time limit).
  QThreadPool executor;
  // Lookups, downloads and checks after a flash: work that the close does not wait for. Left
  // to end on its own, and not destroyed, when the window goes while it still runs.
  QThreadPool* background;
  // Results of the jobs of both pools come back to the event loop through it.
  std::shared_ptr<CompletionGate> completions;
  std::shared_ptr<LogQueue> log_queue;
  Styles styles;
  Discovery* discovery = nullptr;
  FlasherFrame* flash = nullptr;
  DeviceViews* device_views = nullptr;  // the device views opened from the panels

  // True once a window has been destroyed while its background work still ran: the program
  // then ends without waiting for that work.
  static bool background_work_left();

 signals:
  // The close has begun: background work is to stop now.
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The close's checks and work; true when the window may go.
  bool prepare_close();
  // Writes the settings; a file that cannot be written is told in a message box.
  void save_settings();

  std::filesystem::path config_file_;
  QTimer pump_;
  bool closing_ = false;
};

}  // namespace zqtools::gui
