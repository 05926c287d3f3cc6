#pragma once
// The reads and commands behind the device views. They run on an Asio loop of their own, on one
// worker thread, through the library's asynchronous form: one session serves every view, and
// nothing here ever runs on the window's event loop. What a read finds goes back to the window
// as a DeviceReport, through a function that the window gives (called on the worker thread).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QList>
#include <QString>

namespace asio {
class io_context;
}
namespace quorixlib::requests {
class AsyncSession;
}

namespace zqtools::gui {

// What a view shows of one read, prepared on the worker thread so that the window only puts it
// on screen.
struct DeviceState {
  QString model;
  QString hardware_version;
  QString software_version;
  QString name;  // the name the device gives itself; empty when it gives none
  // Every entry of the processed status, in the library's order: name and value as text.
  QList<std::pair<QString, QString>> entries;

  struct Output {
    int index = 0;  // as the library counts the model's outputs (the number in "out0", "out1")
    QString label;  // "Output 1", or "Output 1: Pump" when the device names it
    bool on = false;
  };
  struct Duty {
    int index = 0;
    QString label;  // "PWM 0 duty (%)", "Output 2 duty (%)"
    double value = 0;
    int decimals = 0;  // 1 where the device reports tenths of a percent
  };
  std::vector<Output> outputs;  // empty when the model cannot switch outputs
  std::vector<Duty> duties;     // empty when the model has no PWM duty
  bool can_restart = false;
};

struct DeviceReport {
  enum class Kind {
    reading,         // the device answered: state holds what it reported
    no_answer,       // the read failed: reason says why
    login_needed,    // the device refused the login (HTTP 401): reads wait for another one
    unknown_model,   // the device answered with versions that fit no known model
    command_failed,  // a command failed: reason says why; nothing was read after it
    command_done,    // a command without a read after it (restart) was taken by the device
  };
  Kind kind = Kind::no_answer;
  // When the read (or the command) started. Made local time on the event loop: the C library's
  // time-zone state is not to be touched from two threads.
  std::chrono::system_clock::time_point at;
  QString reason;
  std::optional<DeviceState> state;
  // The versions of a device of no known model (unknown_model).
  QString hardware_version;
  QString software_version;
  // Set when the report follows a command: what the command was ("Output 1 on"). A command
  // that succeeded is followed by a read, whose outcome the report carries.
  QString command;
  // What the command was for (its output or PWM channel, or the restart): further commands
  // may still wait behind it.
  enum class Subject { output, duty, restart };
  Subject subject = Subject::output;
  int index = 0;
};

// Where a view's device is and how it logs in.
struct DeviceTarget {
  std::string host;
  int port = 80;
  std::string schema = "http";
  std::string username;
  std::string password;
};

// The worker thread and its Asio loop, and the asynchronous session that every read goes
// through. Destroying it stops the loop at once: requests still running are dropped, and no
// report is made after it.
class DeviceLoop {
 public:
  DeviceLoop();
  ~DeviceLoop();
  DeviceLoop(const DeviceLoop&) = delete;
  DeviceLoop& operator=(const DeviceLoop&) = delete;

  asio::io_context& context();
  quorixlib::requests::AsyncSession& session();
  // The views' read loops that have not ended yet.
  int running() const { return running_.load(); }

 private:
  friend class DeviceReader;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> running_{0};
};

// One view's reads: the device is identified (its model object made by the version probe), then
// read with get_all every `interval`, each read starting `interval` after the last one started
// (at once when a read took longer). It is identified again when the versions in its status
// change (new firmware, or another device at the address) and after a read that failed. Commands
// wait for a read under way and are followed by a read of their own. A refused login stops the
// reads until login() gives another one.
// The member functions may be called from any thread: they hand their work to the loop.
// Destroying the reader stops it; it must not outlive its loop.
class DeviceReader {
 public:
  using Sink = std::function<void(DeviceReport)>;  // called on the loop's thread

  DeviceReader(DeviceLoop& loop, DeviceTarget target, std::chrono::milliseconds interval, Sink sink);
  ~DeviceReader();
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  // value 1 switches on, 0 off. `what` names the command in its report.
  void set_out(int index, int value, const QString& what);
  // A whole number is sent where the device takes whole percents.
  void set_pwm_duty(int index, double value, bool whole, const QString& what);
  void restart(const QString& what);
  // While held (a flash of the device runs), commands fail with the reason instead of being sent.
  void hold_commands(bool hold);
  // Another login for this view only; the device is identified again with it.
  void login(const std::string& username, const std::string& password);
  // Ends the reads at once: a request under way is dropped and nothing more is reported.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zqtools::gui
