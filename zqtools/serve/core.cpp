/*
 * Polls a set of devices, each on its own timer, on one asio io_context using coroutines. Each
 * device's schedule coroutine starts a read at every turn, with first turns spread over the
 * interval. A read first takes the device's own lock, then one of the `jobs` shared slots. It
 * identifies the device when needed, reads all its documents, and hands the outcome to finish.
 * finish updates the DeviceState and tells every sink about the read and about up/down changes. A
 * read still running after a whole interval is abandoned; run_on_device and read_now post onto the
 * loop, and work shares the device lock with reads.
 */
#include "serve/core.hpp"

// GCC 12 mistakes the matched operator new/delete of asio::awaitable frames for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools::serve {

// Copies `from` into `to` while keeping `to`'s storage where the shapes match. Strings are
// assigned in place, and objects of equal size with the same keys in the same order are copied
// member by member, recursively. Arrays of equal size are copied element by element. A different
// type, size or key falls through to the whole assignment at the end.
void assign_in_place(Document& to, const Document& from) {
  if (to.type() == from.type()) {
    if (to.is_string()) {
      to.get_ref<std::string&>() = from.get_ref<const std::string&>();
      return;
    }
    if (to.is_object() && to.size() == from.size()) {
      auto& to_members = to.get_ref<Document::object_t&>();
      const auto& from_members = from.get_ref<const Document::object_t&>();
      bool same = true;
      // The loop stops at the first key that differs, e.g. {a,b} onto {a,c}: `a` is assigned in
      // place, then the whole assignment replaces everything anyway.
      for (std::size_t i = 0; same && i < to_members.size(); ++i) {
        auto& to_member = *(to_members.begin() + static_cast<std::ptrdiff_t>(i));
        const auto& from_member = *(from_members.begin() + static_cast<std::ptrdiff_t>(i));
        same = to_member.first == from_member.first;
        if (same) assign_in_place(to_member.second, from_member.second);
      }
      if (same) return;
    } else if (to.is_array() && to.size() == from.size()) {
      for (std::size_t i = 0; i < to.size(); ++i) assign_in_place(to[i], from[i]);
      return;
    }
  }
  to = from;
}

// Writes the length as 4 bytes in the machine's own byte order, then the text's bytes; e.g. "ab"
// adds 4 bytes holding 2, then 'a' and 'b'.
void append_with_length(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += text;
}

// Plain members are assigned whole; only the reading goes through the Document overload so that
// its storage is reused.
void assign_in_place(DeviceState& to, const DeviceState& from) {
  // Every member but the reading, by name: a member added to DeviceState goes here too.
  to.host = from.host;
  to.address = from.address;
  to.port = from.port;
  to.schema = from.schema;
  to.identified = from.identified;
  to.model = from.model;
  to.family = from.family;
  to.hardware_version = from.hardware_version;
  to.software_version = from.software_version;
  to.name = from.name;
  to.mac = from.mac;
  to.can_switch_outputs = from.can_switch_outputs;
  to.can_set_pwm_duty = from.can_set_pwm_duty;
  to.can_restart = from.can_restart;
  to.up = from.up;
  to.last_good_read = from.last_good_read;
  to.last_attempt = from.last_attempt;
  to.last_duration = from.last_duration;
  to.last_error = from.last_error;
  assign_in_place(to.reading, from.reading);
}

using Clock = std::chrono::steady_clock;

const char* result_name(ReadResult result) {
  switch (result) {
    case ReadResult::ok:
      return "ok";
    case ReadResult::error:
      return "error";
    case ReadResult::timeout:
      return "timeout";
    case ReadResult::skipped:
      return "skipped";
  }
  // Reached only by a value outside the four enumerators.
  return "error";
}

namespace {

// A first-come first-served semaphore on the loop: `count` holders at once.
// A waiter may give up (its read was abandoned, the service stops).
class AsyncLock {
 public:
  // The timer never expires on its own (time_point::max), so a wait on it lasts until a cancel.
  // `granted` tells a wake by release from a wake by give_up.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor, Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
    bool gave_up = false;
  };

  explicit AsyncLock(int count) : free_(count) {}

  // The fast path is taken only when no one is queued, so a newcomer cannot pass earlier waiters.
  asio::awaitable<bool> acquire(std::shared_ptr<Waiter> waiter) {
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      waiter->granted = true;
      co_return true;
    }
    waiters_.push_back(waiter);
    asio::error_code ignored;
    // Cancellation is the normal wake, so its error is dropped; the answer is `granted`, which is
    // false after a give-up.
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return waiter->granted;
  }

  // Has no effect on a waiter that was already granted or already gave up. The waiter stays in the
  // queue and release skips it.
  static void give_up(Waiter& waiter) {
    if (waiter.granted || waiter.gave_up) return;
    waiter.gave_up = true;
    waiter.timer.cancel();
  }

  // Hands the slot straight to the oldest waiter still waiting, without touching `free_`. A slot
  // therefore becomes free only when no such waiter is left.
  void release() {
    while (!waiters_.empty()) {
      auto next = waiters_.front();
      waiters_.pop_front();
      if (next->gave_up) continue;
      next->granted = true;
      next->timer.cancel();
      return;
    }
    ++free_;
  }

  // Wakes every queued waiter with `granted` false and empties the queue; `free_` is left as it
  // is.
  void give_up_all() {
    for (auto& waiter : waiters_) give_up(*waiter);
    waiters_.clear();
  }

 private:
  int free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Gives an empty string when the key is missing or its value is not a string.
std::string text_of(const Document& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An exception with an empty message still yields a readable reason.
std::string describe_error(const std::exception& error) {
  std::string text = error.what();
  return text.empty() ? "the read failed" : text;
}

}  // namespace

struct Core::Device {
  Device(const asio::any_io_executor& executor, GivenDevice given_) : given(std::move(given_)), timer(executor) {
    state.host = given.text;
    // `host` keeps the text the device was given by, which is the key that find and set_devices
    // match on. `address` is the host actually contacted.
    state.address = given.host;
    state.port = given.access.port;
    state.schema = given.access.schema;
  }
  GivenDevice given;
  DeviceState state;
  asio::steady_timer timer;
  AsyncLock exclusive{1};  // a read or a piece of work at a time
  std::shared_ptr<quorixlib::DeviceModel> model;
  // Set when the access details or the reported versions changed: the next read probes the
  // versions again.
  bool reidentify = false;
  bool removed = false;
  // Make device_up and device_down go out once per change of state, not at every read.
  bool announced_up = false, announced_down = false;
  // The read in flight, if any, and when it had its turn: a read asked for
  // out of turn (after a command) starts between two turns.
  bool read_running = false;
  // Compared with the interval at the next turn to tell a recent out-of-turn read from one that
  // has outlasted its turn.
  Clock::time_point read_turn{};
  // Set when the read outlasted its interval; the read's own result is then dropped.
  bool abandoned = false;
  // Whether the running read holds one of Impl::slots, so that exactly one party (read, abandon or
  // set_devices) releases it.
  bool holds_slot = false;
  // abandon, stop and set_devices give up this waiter to end the read's current wait.
  std::shared_ptr<AsyncLock::Waiter> waiting;  // what the read waits for now
};

// Coroutines hold a shared_ptr to it, taken with shared_from_this, so the state outlives Core's
// own reference while they run.
struct Core::Impl : std::enable_shared_from_this<Core::Impl> {
  Impl(asio::io_context& io_, CoreOptions options_)
      : io(io_),
        options(options_),
        session(std::make_unique<quorixlib::requests::AsyncSession>(
            quorixlib::requests::get_session(io_.get_executor()))),
        slots(options_.jobs) {}

  asio::io_context& io;
  CoreOptions options;
  std::unique_ptr<quorixlib::requests::AsyncSession> session;
  // At most options.jobs reads run at once over all devices.
  AsyncLock slots;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<std::shared_ptr<Device>> devices;  // in the order given
  // One counter per ReadResult, indexed by its value.
  std::array<std::atomic<std::uint64_t>, 4> counts{};
  // Mirrors devices.size() as an atomic for device_count.
  std::atomic<std::size_t> device_total{0};
  bool started = false;
  bool stopped = false;

  double interval_seconds() const { return std::chrono::duration<double>(options.interval).count(); }

  std::shared_ptr<Device> find(const std::string& host) {
    for (auto& device : devices)
      if (device->state.host == host) return device;
    return nullptr;
  }

  template <class F>
  void notify(F&& call) {
    for (auto& sink : sinks) call(*sink);
  }

  void schedule(const std::shared_ptr<Device>& device, Clock::time_point first) {
    asio::co_spawn(io, run_schedule(shared_from_this(), device, first), asio::detached);
  }

  // Runs until the core stops or the device is removed. Each wake either starts a read, lets a
  // recent out-of-turn read serve the turn, or abandons a read that has had its interval.
  static asio::awaitable<void> run_schedule(std::shared_ptr<Impl> self, std::shared_ptr<Device> device,
                                            Clock::time_point due) {
    while (!self->stopped && !device->removed) {
      device->timer.expires_at(due);
      asio::error_code woken;
      // stop and removal cancel the timer; the check after the wait ends the loop in that case.
      co_await device->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      if (self->stopped || device->removed) break;
      if (device->read_running && Clock::now() - device->read_turn < self->options.interval) {
        // A read asked for out of turn less than an interval ago serves this turn too: it
        // has not had its time yet.
      } else if (device->read_running) {
        // The read of the last turn has had its interval: it is abandoned, and this turn's
        // read does not queue up behind it.
        if (!device->abandoned) self->abandon(*device);
        self->count(ReadResult::skipped);
      } else {
        device->read_running = true;
        device->read_turn = due;
        device->abandoned = false;
        asio::co_spawn(self->io, read(self, device), asio::detached);
      }
      // E.g. with a 10 s interval and due at 100 s, the next turn is at 110 s. If now is already
      // 130 s, it becomes 140 s.
      due += self->options.interval;
      // A loop that fell behind (a suspended process) starts again from now rather than
      // catching up with a burst.
      if (const auto now = Clock::now(); due < now) due = now + self->options.interval;
    }
  }

  void count(ReadResult result) { ++counts[static_cast<std::size_t>(result)]; }

  // With a slot held, the slot is released at once and the read is finished as a timeout, so the
  // device shows as down now. The read coroutine goes on, but at its end it sees `abandoned` and
  // drops its result.
  void abandon(Device& device) {
    device.abandoned = true;
    if (device.waiting) AsyncLock::give_up(*device.waiting);
    if (device.holds_slot) {
      device.holds_slot = false;
      slots.release();
      finish(device, ReadResult::timeout,
             fmt::format("no answer within {} s", interval_seconds()), 0, Document());
    } else {
      // It never got its turn: too many devices for -j within one interval.
      count(ReadResult::skipped);
    }
  }

  // Waits in two stages: first for the device's own lock, then for a shared slot. Each stage has
  // its own waiter, which `waiting` exposes so that others can give it up.
  static asio::awaitable<void> read(std::shared_ptr<Impl> self, std::shared_ptr<Device> device) {
    auto waiter = std::make_shared<AsyncLock::Waiter>(self->io.get_executor());
    device->waiting = waiter;
    // False when the wait was given up (abandoned, removed or stopped).
    if (!co_await device->exclusive.acquire(waiter)) {
      device->waiting.reset();
      device->read_running = false;
      co_return;
    }
    // The first waiter is already granted, so give_up on it would do nothing. A fresh one keeps
    // the slot wait cancellable.
    waiter = std::make_shared<AsyncLock::Waiter>(self->io.get_executor());
    device->waiting = waiter;
    const bool slot = co_await self->slots.acquire(waiter);
    device->waiting.reset();
    // No slot: the device lock is handed on so that queued work can run.
    if (!slot) {
      device->exclusive.release();
      device->read_running = false;
      co_return;
    }
    device->holds_slot = true;
    const auto start = Clock::now();
    Document reading;
    std::string problem;
    ReadResult result = ReadResult::ok;
    try {
      co_await self->read_device(*device, reading);
    } catch (const std::exception& error) {
      problem = describe_error(error);
      result = ReadResult::error;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The device lock goes back before the check below, so work queued behind this read runs even
    // when the result is dropped.
    device->exclusive.release();
    device->read_running = false;
    // On abandonment or removal the slot was already released by abandon or set_devices, so it is
    // not released again here.
    if (self->stopped || device->removed || device->abandoned) co_return;
    device->holds_slot = false;
    self->slots.release();
    self->finish(*device, result, problem, seconds, std::move(reading));
  }

  // Identifies the device when needed, then reads it; throws what went wrong.
  asio::awaitable<void> read_device(Device& device, Document& reading) {
    // The local shared_ptr keeps the model alive across the awaits even if device.model is reset
    // meanwhile.
    auto model = device.model;
    // The device is identified again when no model is known, when a change was flagged, or when
    // its last read failed.
    if (!model || device.reidentify || !device.state.up) {
      quorixlib::VersionOptions options{.port = device.given.access.port,
                                        .schema = device.given.access.schema,
                                        .username = device.given.access.username,
                                        .password = device.given.access.password,
                                        .with_device = true,
                                        .silent = false};
      auto info = co_await quorixlib::async_get_version(device.given.host, std::move(options), session.get());
      if (!info) throw std::runtime_error("no answer");
      // The probe answered but matched no model: the model is dropped, so the next read probes
      // again.
      if (!info->device_model || !*info->device_model) {
        device.model.reset();
        throw std::runtime_error(fmt::format("the device answered, but its versions (hardware {}, software {}) fit "
                                             "no known model",
                                             info->hardware_version().value_or("absent"),
                                             info->software_version().value_or("absent")));
      }
      model = *info->device_model;
      device.model = model;
      device.reidentify = false;
      auto& state = device.state;
      state.identified = true;
      state.model = text_of(info->data, "model");
      state.family = text_of(info->data, "family");
      state.hardware_version = info->hardware_version().value_or("");
      state.software_version = info->software_version().value_or("");
      const auto& model_class = model->get_class();
      state.can_switch_outputs = model_class.supplies(quorixlib::Hook::set_out);
      state.can_set_pwm_duty = model_class.supplies(quorixlib::Hook::set_pwm_duty);
      state.can_restart = model_class.supplies(quorixlib::Hook::restart);
      notify([&](Sink& sink) { sink.device_identified(state); });
    }
    // Each document may take half the interval and is not asked again: the next read is
    // the retry, and a silent device shows as down within one interval.
    std::vector<quorixlib::DocumentReport> report;
    // E.g. a 10 s interval gives 5 s per document; a 0.6 s interval gives the 0.5 s floor.
    quorixlib::GetOptions options{.remove_mapped_keys = true,
                                  .report = &report,
                                  .timeout = std::max(0.5, interval_seconds() / 2),
                                  .retries = 0};
    reading = co_await model->async_get_all(std::move(options));
    // One good document is enough; the reading is usable even if others failed.
    const bool usable =
        std::any_of(report.begin(), report.end(), [](const auto& document) { return document.problem.empty(); });
    if (!usable) {
      std::string why = "the device answered no document that could be used";
      // Only the first report entry is named in the message.
      if (!report.empty()) why += fmt::format(" ({}: {})", report.front().path, report.front().problem);
      throw std::runtime_error(why);
    }
    // A device that now reports other versions is identified again at its next read.
    const std::string hardware = text_of(reading, "hardware_version"), software = text_of(reading, "software_version");
    if ((!hardware.empty() && hardware != device.state.hardware_version) ||
        (!software.empty() && software != device.state.software_version))
      device.reidentify = true;
  }

  // Counts the result and stamps the attempt. A good read replaces the reading and clears the
  // error; a failed read keeps the last good reading and stores the problem.
  void finish(Device& device, ReadResult result, const std::string& problem, double seconds, Document reading) {
    count(result);
    auto& state = device.state;
    const auto now = std::chrono::system_clock::now();
    state.last_attempt = now;
    state.last_duration = seconds;
    const bool good = result == ReadResult::ok;
    state.up = good;
    if (good) {
      state.last_good_read = now;
      state.last_error.clear();
      state.reading = std::move(reading);
      // The first non-empty name among these keys wins, in this order.
      for (const char* key : {"hostname", "device_name", "deviceName", "name"})
        if (auto name = text_of(state.reading, key); !name.empty()) {
          state.name = name;
          break;
        }
      // A reading without a MAC keeps the one already known.
      if (auto mac = text_of(state.reading, "mac"); !mac.empty()) state.mac = mac;
    } else {
      state.last_error = problem;
    }
    notify([&](Sink& sink) { sink.device_read(state, result); });
    // The first good read announces up. After a down, the next good read announces up again, and
    // the other way round.
    if (good && !device.announced_up) {
      device.announced_up = true;
      device.announced_down = false;
      notify([&](Sink& sink) { sink.device_up(state); });
    } else if (!good && !device.announced_down) {
      device.announced_down = true;
      device.announced_up = false;
      notify([&](Sink& sink) { sink.device_down(state, problem); });
    }
  }

  // Takes only the device lock, not a shared slot. Reads and work on one device therefore never
  // overlap, but work does not count against `jobs`.
  static asio::awaitable<void> run_work(std::shared_ptr<Impl> self, std::shared_ptr<Device> device, DeviceWork work,
                                        std::function<void(WorkResult)> done) {
    WorkResult outcome;
    auto waiter = std::make_shared<AsyncLock::Waiter>(self->io.get_executor());
    if (!co_await device->exclusive.acquire(waiter)) co_return;
    try {
      auto model = device->model;
      if (!model) throw std::runtime_error(fmt::format("the device {} has not been identified yet", device->state.host));
      outcome.answer = co_await work(*model);
      outcome.ok = true;
    } catch (const std::exception& error) {
      outcome.error = describe_error(error);
    }
    device->exclusive.release();
    // After stop, `done` is not called.
    if (!self->stopped && done) done(std::move(outcome));
  }
};

Core::Core(asio::io_context& io, CoreOptions options) : impl_(std::make_shared<Impl>(io, options)) {}

// The session is reset here so that it goes before the io_context that the owner destroys next.
Core::~Core() {
  stop();
  // The session belongs to the loop, which the owner destroys after the core.
  impl_->session.reset();
}

void Core::add_sink(std::shared_ptr<Sink> sink) { impl_->sinks.push_back(std::move(sink)); }

// Devices are matched by their given text. A repeated entry is skipped, and a known device whose
// access changed takes the new details and is identified again. Unknown entries become new
// devices. The new order is the given order; devices not given follow at the end, unless
// `drop_missing` removes them.
void Core::set_devices(const std::vector<GivenDevice>& devices, bool drop_missing) {
  auto& impl = *impl_;
  std::vector<std::shared_ptr<Device>> kept, added;
  for (const auto& given : devices) {
    if (auto known = impl.find(given.text)) {
      if (std::find(kept.begin(), kept.end(), known) != kept.end()) continue;
      const bool changed = device_key(known->given) != device_key(given) ||
                           known->given.access.username != given.access.username ||
                           known->given.access.password != given.access.password;
      if (changed) {
        known->given = given;
        known->state.address = given.host;
        known->state.port = given.access.port;
        known->state.schema = given.access.schema;
        known->reidentify = true;
      }
      kept.push_back(known);
      continue;
    }
    auto device = std::make_shared<Device>(impl.io.get_executor(), given);
    kept.push_back(device);
    added.push_back(device);
  }
  std::vector<std::shared_ptr<Device>> list = kept;
  if (!drop_missing) {
    for (auto& device : impl.devices)
      if (std::find(list.begin(), list.end(), device) == list.end()) list.push_back(device);
  } else {
    for (auto& device : impl.devices)
      if (std::find(list.begin(), list.end(), device) == list.end()) {
        // Removal cancels the timer, ends any wait and frees a held slot; the read, if one runs,
        // later drops its result.
        device->removed = true;
        device->timer.cancel();
        if (device->waiting) AsyncLock::give_up(*device->waiting);
        if (device->holds_slot) {
          device->holds_slot = false;
          impl.slots.release();
        }
        impl.notify([&](Sink& sink) { sink.device_removed(device->state.host); });
      }
  }
  impl.devices = std::move(list);
  impl.device_total = impl.devices.size();
  for (auto& device : added) impl.notify([&](Sink& sink) { sink.device_added(device->state); });
  // Before start, newcomers wait for start to schedule every device.
  if (impl.started) {
    // Newcomers are spread over the next interval like the first ones.
    const auto now = Clock::now();
    // E.g. 3 devices added with a 9 s interval get their first turns at now, now+3 s and now+6 s.
    for (std::size_t i = 0; i < added.size(); ++i)
      impl.schedule(added[i], now + impl.options.interval * static_cast<long>(i) / static_cast<long>(added.size()));
  }
}

void Core::start() {
  auto& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  const auto now = Clock::now();
  // E.g. 4 devices with a 10 s interval start at 0, 2.5, 5 and 7.5 s. The minimum of 1 keeps the
  // divisor from being zero.
  const auto count = static_cast<long>(std::max<std::size_t>(1, impl.devices.size()));
  for (std::size_t i = 0; i < impl.devices.size(); ++i)
    impl.schedule(impl.devices[i], now + impl.options.interval * static_cast<long>(i) / count);
}

void Core::stop() {
  auto& impl = *impl_;
  // A second call does nothing, so the destructor may call it after the owner did.
  if (impl.stopped) return;
  impl.stopped = true;
  for (auto& device : impl.devices) {
    device->timer.cancel();
    if (device->waiting) AsyncLock::give_up(*device->waiting);
  }
  // Also wakes reads still queued for a slot, whose `granted` stays false, so they end without
  // reading.
  impl.slots.give_up_all();
  // Requests still running fail now; their reads see `stopped` and end quietly.
  if (impl.session) impl.session->close();
}

bool Core::running() const { return impl_->started && !impl_->stopped; }

// The device is looked up on the loop at the time the post runs. An unknown host or a stopped core
// gets an error through `done` at once.
void Core::run_on_device(const std::string& host, DeviceWork work, std::function<void(WorkResult)> done) {
  asio::post(impl_->io, [self = impl_, host, work = std::move(work), done = std::move(done)]() mutable {
    auto device = self->find(host);
    if (self->stopped || !device) {
      if (done) done(WorkResult{.error = fmt::format("no device {}", host)});
      return;
    }
    asio::co_spawn(self->io, Impl::run_work(self, device, std::move(work), std::move(done)), asio::detached);
  });
}

// An out-of-turn read, e.g. after a command. Its `read_turn` is now, so a scheduled turn within
// the next interval lets it serve that turn.
void Core::read_now(const std::string& host) {
  asio::post(impl_->io, [self = impl_, host] {
    auto device = self->find(host);
    if (self->stopped || !device || device->removed) return;
    // A read that is already waiting gets its turn after the work that asked for this one: it
    // reads what the work left.
    if (device->read_running) return;
    device->read_running = true;
    device->read_turn = Clock::now();
    device->abandoned = false;
    asio::co_spawn(self->io, Impl::read(self, device), asio::detached);
  });
}

// The count for one result kind since the start, across all devices.
std::uint64_t Core::reads(ReadResult result) const { return impl_->counts[static_cast<std::size_t>(result)]; }

std::size_t Core::device_count() const { return impl_->device_total.load(); }

}  // namespace zqtools::serve
