#pragma once
// The service's core: reads every device on a schedule, keeps what it learned
// of each, and tells the sinks (metrics, ...) what changed. Everything here runs
// on one Asio loop thread; sinks are called on that thread and keep their own
// copies for whoever reads them from elsewhere (an HTTP server thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "quorixlib/models.hpp"
#include "serve/device_list.hpp"

namespace zqtools::serve {

using Document = nlohmann::ordered_json;
using SystemTime = std::chrono::system_clock::time_point;

// What the service knows of one device. Sinks get it by const reference on the
// loop thread; it stays valid only for the call.
struct DeviceState {
  std::string host;     // as the hosts file, the command line or discovery gave it: the key of everything
  std::string address;  // the bare host that requests go to
  int port = 80;
  std::string schema = "http";
  // Identity, filled once the device is identified.
  bool identified = false;
  std::string model, family, hardware_version, software_version, name, mac;
  // The commands its model offers (a sink offers only these).
  bool can_switch_outputs = false, can_set_pwm_duty = false, can_restart = false;
  // The last read.
  bool up = false;
  std::optional<SystemTime> last_good_read;  // time of the last good read
  std::optional<SystemTime> last_attempt;    // time of the last read that ended, good or not
  double last_duration = 0;                  // seconds that the last read took
  std::string last_error;                    // empty after a good read
  Document reading = Document::object();     // the last good get_all, under the library's names
};

// Makes `to` equal to `from`, reusing what `to` holds where the two have the
// same shape: a device's reading keeps its names and kinds from one read to
// the next, so keeping a copy of it costs no allocation.
void assign_in_place(Document& to, const Document& from);
// The same for a whole state (a sink's copy of it).
void assign_in_place(DeviceState& to, const DeviceState& from);

// Appends a text with its length before it: fields written one after the
// other this way never run into each other, whatever they hold.
void append_with_length(std::string& out, std::string_view text);

// Results of a read, as zq_serve_reads_total counts them.
enum class ReadResult { ok, error, timeout, skipped };
const char* result_name(ReadResult result);

// A sink learns of every change; each call runs on the loop thread and must not block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void device_added(const DeviceState&) {}
  // Identified (again): model and versions are known.
  virtual void device_identified(const DeviceState&) {}
  // A read ended: good (state.up) or not (state.last_error).
  virtual void device_read(const DeviceState&, ReadResult) {}
  // Up/down changes, after device_read; `why` says what went wrong.
  virtual void device_down(const DeviceState&, const std::string& /*why*/) {}
  virtual void device_up(const DeviceState&) {}
  virtual void device_removed(const std::string& /*host*/) {}
};

struct CoreOptions {
  std::chrono::milliseconds interval{15000};
  int jobs = 32;
};

// Work that a sink runs on one device's model (a command), never at the same
// time as that device's read or another command of it.
using DeviceWork = std::function<asio::awaitable<Document>(quorixlib::DeviceModel&)>;
// Its outcome: the answer, or the error's text.
struct WorkResult {
  bool ok = false;
  Document answer;
  std::string error;
};

class Core {
 public:
  Core(asio::io_context& io, CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void add_sink(std::shared_ptr<Sink> sink);

  // Replaces the list of devices (on the loop thread): devices not yet known
  // are added, known ones keep their state (a changed login applies from the
  // next identification), and with `drop_missing` the others are removed.
  void set_devices(const std::vector<GivenDevice>& devices, bool drop_missing);
  // Starts the schedule.
  void start();
  // Stops every read and timer; the loop then runs out.
  void stop();
  bool running() const;

  // Runs `work` on the device's model once no read or other work of that
  // device runs, then calls `done` on the loop thread. Safe from any thread.
  // A device that is unknown or not identified yet gets an error.
  void run_on_device(const std::string& host, DeviceWork work, std::function<void(WorkResult)> done);
  // Reads the device now, out of its turn (after a command, so that sinks hear
  // the device's own answer), never at the same time as its other reads or
  // work. Safe from any thread; a device that is unknown is left alone.
  void read_now(const std::string& host);

  // How many reads ended with each result so far, and how many devices are
  // watched; safe from any thread.
  std::uint64_t reads(ReadResult result) const;
  std::size_t device_count() const;

  struct Device;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zqtools::serve
