#include "gui/device_reader.hpp"

// GCC 12 mistakes the matched operator new/delete of asio::awaitable frames for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <string_view>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools::gui {

struct DeviceLoop::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<quorixlib::requests::AsyncSession> session;
  std::thread thread;
};

DeviceLoop::DeviceLoop() : impl_(std::make_unique<Impl>()) {
  impl_->session =
      std::make_unique<quorixlib::requests::AsyncSession>(quorixlib::requests::get_session(impl_->io.get_executor()));
  impl_->thread = std::thread([&io = impl_->io] {
    // A handler that throws must not end every view's reads.
    while (!io.stopped()) {
      try {
        io.run();
      } catch (...) {
      }
    }
  });
}

DeviceLoop::~DeviceLoop() {
  // Nothing on the loop blocks, so it ends at once; requests still running are dropped with it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->session->close();
  impl_->session.reset();
}

asio::io_context& DeviceLoop::context() { return impl_->io; }

quorixlib::requests::AsyncSession& DeviceLoop::session() { return *impl_->session; }

namespace {

using Clock = std::chrono::steady_clock;
using quorixlib::Document;
using quorixlib::Hook;

QString status_qtext(const std::string& text) { return QString::fromStdString(text); }

// A value as the list shows it: texts as they are, numbers and lists as JSON writes them,
// nothing for an absent value.
QString status_value_text(const Document& value) {
  if (value.is_string()) return status_qtext(value.get<std::string>());
  if (value.is_null()) return {};
  return status_qtext(value.dump(-1, ' ', false, Document::error_handler_t::replace));
}

QString status_field(const Document& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? status_qtext(it->get<std::string>()) : QString();
}

// The number after `prefix` in `key` ("pwmDuty2" with "pwmDuty" gives 2), when the rest is digits.
std::optional<int> number_after_prefix(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  int number = 0;
  const auto rest = key.substr(prefix.size());
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return number;
}

// The failure in words: the library's message, with the failure behind it where that adds
// something ("Timed out (the time limit ran out)").
QString failure_reason(const std::exception& error) {
  QString reason = QString::fromUtf8(error.what());
  if (const auto* quorix = dynamic_cast<const quorixlib::QuorixError*>(&error); quorix && quorix->cause()) {
    try {
      std::rethrow_exception(quorix->cause());
    } catch (const std::exception& cause) {
      const QString detail = QString::fromUtf8(cause.what());
      if (!detail.isEmpty() && !reason.contains(detail)) reason += QStringLiteral(" (%1)").arg(detail);
    } catch (...) {
    }
  }
  return reason;
}

// What the model object and its versions tell, kept from the probe.
struct Identity {
  QString model;
  QString hardware_version;
  QString software_version;
};

DeviceState state_of(const quorixlib::DeviceModel& device, const Identity& identity, const Document& document) {
  DeviceState state;
  state.model = identity.model;
  // The status carries the versions too, and is newer than the probe (after a flash).
  state.hardware_version = status_field(document, "hardware_version");
  if (state.hardware_version.isEmpty()) state.hardware_version = identity.hardware_version;
  state.software_version = status_field(document, "software_version");
  if (state.software_version.isEmpty()) state.software_version = identity.software_version;
  state.name = status_field(document, "hostname");
  if (state.name.isEmpty()) state.name = status_field(document, "deviceName");
  state.entries.reserve(static_cast<qsizetype>(document.size()));
  for (const auto& [key, value] : document.items()) state.entries.emplace_back(status_qtext(key), status_value_text(value));

  const auto& model_class = device.get_class();
  if (model_class.supplies(Hook::set_out)) {
    // The fourth generation counts its outputs from 1, the others from 0; the library takes the
    // numbers of the status's keys in both.
    const int first = model_class.is_a(quorixlib::ZQ_HW_40::model_class()) ? 1 : 0;
    int count = device.class_info().extras.value("number_of_outputs", -1);
    if (const auto* plug = dynamic_cast<const quorixlib::ZQ_HW_20_PS*>(&device); plug && plug->is_5_socket_ps())
      count = 5;
    for (int index = first; count < 0 || index < first + count; ++index) {
      const std::string key = "out" + std::to_string(index);
      const auto it = document.find(key);
      if (it == document.end() || !it->is_number()) {
        if (count < 0) break;  // without a count, the outputs are those the status lists
        continue;
      }
      QString label = QStringLiteral("Output %1").arg(index);
      QString name = status_field(document, (key + "_name").c_str());
      if (name.isEmpty()) name = status_field(document, (key + "Name").c_str());
      // Fourth-generation devices name every output "Output N" unless told otherwise: that name
      // says nothing the label does not.
      if (!name.trimmed().isEmpty() && name.trimmed().compare(label, Qt::CaseInsensitive) != 0)
        label += QStringLiteral(": ") + name;
      state.outputs.push_back({index, label, it->get<double>() != 0});
    }
  }
  if (model_class.supplies(Hook::set_pwm_duty)) {
    // The channels are those the status reports: "pwmDuty0" ... on the boards, "outDuty2" ...
    // for the outputs of the energy monitor that run as PWM.
    for (const auto& [key, value] : document.items()) {
      if (!value.is_number()) continue;
      std::optional<int> index;
      QString label;
      if ((index = number_after_prefix(key, "pwmDuty")))
        label = QStringLiteral("PWM %1 duty (%)").arg(*index);
      else if ((index = number_after_prefix(key, "outDuty")))
        label = QStringLiteral("Output %1 duty (%)").arg(*index);
      else
        continue;
      state.duties.push_back({*index, label, value.get<double>(), value.is_number_float() ? 1 : 0});
    }
  }
  state.can_restart = model_class.supplies(Hook::restart);
  return state;
}

}  // namespace

struct DeviceReader::State : std::enable_shared_from_this<DeviceReader::State> {
  struct Command {
    enum class Kind { set_out, set_pwm_duty, restart } kind;
    int index = 0;
    Document value;
    QString what;
  };

  State(DeviceLoop& loop, DeviceTarget target, std::chrono::milliseconds interval, Sink sink)
      : loop(loop), target(std::move(target)), interval(interval), sink(std::move(sink)), wake(loop.context()) {}

  // Everything below is used on the loop's thread only.
  DeviceLoop& loop;
  DeviceTarget target;
  std::chrono::milliseconds interval;
  Sink sink;
  asio::steady_timer wake;
  asio::cancellation_signal stop_signal;
  std::deque<Command> commands;
  std::shared_ptr<quorixlib::DeviceModel> model;
  Identity identity;
  Clock::time_point next_read{};
  // The device is to be identified again before the next read (it was silent).
  bool identify_again = false;
  // The versions the status gave at the last read with this model object: when they change,
  // the device is not the one identified (new firmware, or another device at the address).
  std::optional<std::pair<QString, QString>> seen_versions;
  bool commands_held = false;  // a flash of the device runs
  bool waiting_for_login = false;
  bool stopped = false;

  void start() {
    ++loop.running_;
    asio::co_spawn(loop.context(), run(),
                   asio::bind_cancellation_slot(stop_signal.slot(), [self = shared_from_this()](std::exception_ptr) {
                     --self->loop.running_;
                   }));
  }

  void halt() {
    if (stopped) return;
    stopped = true;
    // Qt's "emit" keyword would swallow the name of Asio's member function.
#pragma push_macro("emit")
#undef emit
    stop_signal.emit(asio::cancellation_type::terminal);
#pragma pop_macro("emit")
    wake.cancel();
  }

  void push(Command command) {
    if (stopped) return;
    commands.push_back(std::move(command));
    wake.cancel();
  }

  asio::awaitable<void> run() {
    while (!stopped) {
      if (!commands.empty()) {
        Command command = std::move(commands.front());
        commands.pop_front();
        DeviceReport report = co_await run_command(std::move(command));
        if (stopped) break;
        sink(std::move(report));
        continue;
      }
      const auto now = Clock::now();
      if (!waiting_for_login && now >= next_read) {
        next_read = now + interval;
        DeviceReport report = co_await read();
        if (stopped) break;
        sink(std::move(report));
        continue;
      }
      wake.expires_at(waiting_for_login ? Clock::time_point::max() : next_read);
      asio::error_code woken;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
  }

  // The version probe: the device's model object and its versions. False (with `report` made)
  // when the device fits no known model.
  asio::awaitable<bool> identify(DeviceReport& report) {
    // The probe finds the scheme and port under which the device answers, and its model. Named
    // before the co_await: GCC 12 destroys an aggregate temporary of a co_await expression twice.
    quorixlib::VersionOptions options{.port = target.port,
                                      .schema = target.schema,
                                      .username = target.username,
                                      .password = target.password,
                                      .with_device = true,
                                      .silent = false};
    auto info = co_await quorixlib::async_get_version(target.host, std::move(options), &loop.session());
    if (!info) throw quorixlib::QuorixRequestError("No answer");
    identify_again = false;
    seen_versions.reset();
    if (!info->device_model || !*info->device_model) {
      // Whatever answered before is not there: no command goes to it.
      model.reset();
      report.kind = DeviceReport::Kind::unknown_model;
      report.hardware_version = QString::fromStdString(info->hardware_version().value_or(""));
      report.software_version = QString::fromStdString(info->software_version().value_or(""));
      report.reason = QStringLiteral("The device answered, but its versions (hardware %1, software %2) fit no "
                                     "known model.")
                          .arg(QString::fromStdString(info->hardware_version().value_or("none")),
                               QString::fromStdString(info->software_version().value_or("none")));
      co_return false;
    }
    model = *info->device_model;
    identity.model = info->contains("model") && (*info)["model"].is_string()
                         ? status_qtext((*info)["model"].get<std::string>())
                         : status_qtext(std::string(model->class_name()));
    identity.hardware_version = status_qtext(info->hardware_version().value_or(""));
    identity.software_version = status_qtext(info->software_version().value_or(""));
    co_return true;
  }

  asio::awaitable<DeviceReport> read() {
    DeviceReport report;
    report.at = std::chrono::system_clock::now();
    try {
      // A second pass only when the first found other versions than the model object was made
      // for: the device is identified again and read under its new model.
      for (int pass = 0; pass < 2; ++pass) {
        if (!model || identify_again) {
          const bool known = co_await identify(report);
          if (!known) co_return report;
        }
        // Each document may take about one read interval (2 to 3 s) and is not asked again: the
        // next read is the retry, and a device that went silent shows as such within that time.
        const double seconds = std::chrono::duration<double>(interval).count();
        quorixlib::GetOptions options{
            .remove_mapped_keys = true, .timeout = std::clamp(seconds, 2.0, 3.0), .retries = 0};
        // A login may drop `model` while the read waits; the read keeps its own.
        const auto device = model;
        const Document document = co_await device->async_get_all(std::move(options));
        const std::pair versions{status_field(document, "hardware_version"),
                                 status_field(document, "software_version")};
        if (pass == 0 && device == model && seen_versions && versions != *seen_versions) {
          identify_again = true;
          continue;
        }
        if (device == model) seen_versions = versions;
        report.kind = DeviceReport::Kind::reading;
        report.state = state_of(*device, identity, document);
        break;
      }
    } catch (const quorixlib::QuorixRequestUnauthenticated& error) {
      report.kind = DeviceReport::Kind::login_needed;
      report.reason = failure_reason(error);
      waiting_for_login = true;
    } catch (const std::exception& error) {
      report.kind = DeviceReport::Kind::no_answer;
      report.reason = failure_reason(error);
      // While it was silent, it may have been flashed or replaced.
      identify_again = true;
    }
    co_return report;
  }

  asio::awaitable<DeviceReport> run_command(Command command) {
    DeviceReport report;
    report.at = std::chrono::system_clock::now();
    report.command = command.what;
    report.index = command.index;
    report.subject = command.kind == Command::Kind::set_out        ? DeviceReport::Subject::output
                     : command.kind == Command::Kind::set_pwm_duty ? DeviceReport::Subject::duty
                                                                   : DeviceReport::Subject::restart;
    std::optional<QString> failure;
    try {
      if (commands_held) throw std::runtime_error("the device is being flashed");
      if (!model) throw std::runtime_error("the device has not answered yet");
      const auto device = model;  // as in read()
      quorixlib::Value index = command.index;  // named, as above
      switch (command.kind) {
        case Command::Kind::set_out:
          co_await device->async_set_out(std::move(index), command.value);
          break;
        case Command::Kind::set_pwm_duty:
          co_await device->async_set_pwm_duty(std::move(index), command.value);
          break;
        case Command::Kind::restart:
          co_await device->async_restart();
          break;
      }
    } catch (const std::exception& error) {
      failure = failure_reason(error);
    }
    if (failure) {
      report.kind = DeviceReport::Kind::command_failed;
      report.reason = *failure;
      co_return report;
    }
    if (command.kind == Command::Kind::restart) {
      // A restarting device does not answer for a while; the next read shows when it is back.
      report.kind = DeviceReport::Kind::command_done;
      next_read = Clock::now() + interval;
      co_return report;
    }
    // What the device reports after the command, not what was asked.
    DeviceReport after = co_await read();
    next_read = Clock::now() + interval;
    after.command = report.command;
    after.subject = report.subject;
    after.index = report.index;
    co_return after;
  }
};

DeviceReader::DeviceReader(DeviceLoop& loop, DeviceTarget target, std::chrono::milliseconds interval, Sink sink)
    : state_(std::make_shared<State>(loop, std::move(target), interval, std::move(sink))) {
  asio::post(loop.context(), [state = state_] { state->start(); });
}

DeviceReader::~DeviceReader() { stop(); }

void DeviceReader::set_out(int index, int value, const QString& what) {
  asio::post(state_->loop.context(), [state = state_, index, value, what] {
    state->push({State::Command::Kind::set_out, index, value, what});
  });
}

void DeviceReader::set_pwm_duty(int index, double value, bool whole, const QString& what) {
  // A whole percent travels as a whole number: "pwmd=050", not "pwmd=050.0".
  Document sent = whole ? Document(static_cast<long long>(std::llround(value))) : Document(value);
  asio::post(state_->loop.context(), [state = state_, index, sent = std::move(sent), what] {
    state->push({State::Command::Kind::set_pwm_duty, index, sent, what});
  });
}

void DeviceReader::restart(const QString& what) {
  asio::post(state_->loop.context(),
             [state = state_, what] { state->push({State::Command::Kind::restart, 0, nullptr, what}); });
}

void DeviceReader::hold_commands(bool hold) {
  asio::post(state_->loop.context(), [state = state_, hold] { state->commands_held = hold; });
}

void DeviceReader::login(const std::string& username, const std::string& password) {
  asio::post(state_->loop.context(), [state = state_, username, password] {
    if (state->stopped) return;
    state->target.username = username;
    state->target.password = password;
    // The model object keeps the login it was made with: identify the device again.
    state->model.reset();
    state->waiting_for_login = false;
    state->next_read = Clock::now();
    state->wake.cancel();
  });
}

void DeviceReader::stop() {
  asio::post(state_->loop.context(), [state = state_] { state->halt(); });
}

}  // namespace zqtools::gui
