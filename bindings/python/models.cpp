/*
 * Exposes the library's device model classes to Python, together with the module functions that
 * identify a device and build model objects. The constructors and module functions here pass each
 * new model object through guarded, which pairs it with a mutex registered in a process-wide lock
 * table. without_gil looks that mutex up, so calls on one object from several threads take turns
 * while the GIL is released. Python arguments are converted while the GIL is still held, the
 * library call then runs without it, and queued log records are drained once the GIL is back, on
 * success or on failure. Classes are bound in inheritance order, and DEVICE_MODELS is then rebuilt
 * in the library's catalogue order.
 */
#include "models.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "log_bridge.hpp"
#include "quorixlib/version_probe.hpp"

namespace quorixpy {
namespace {

using quorixlib::DeviceModel;
using quorixlib::Document;

// Object -> its lock. Entries live exactly as long as their object.
class LockTable {
 public:
  // operator[] replaces any entry left at the same address instead of keeping the old mutex
  // pointer.
  void add(const DeviceModel* model, std::mutex* lock) {
    std::unique_lock guard(mutex_);
    locks_[model] = lock;
  }
  // Erasing a key that is not there does nothing, so removing twice has no effect.
  void remove(const DeviceModel* model) {
    std::unique_lock guard(mutex_);
    locks_.erase(model);
  }
  // The shared lock lets lookups from many threads run side by side; only add and remove exclude
  // them. nullptr means the object was not registered through guarded.
  std::mutex* find(const DeviceModel* model) const {
    std::shared_lock guard(mutex_);
    const auto it = locks_.find(model);
    return it == locks_.end() ? nullptr : it->second;
  }

 private:
  // mutable so that the const find can still take the shared lock.
  mutable std::shared_mutex mutex_;
  std::unordered_map<const DeviceModel*, std::mutex*> locks_;
};

LockTable& lock_table() {
  // Never destroyed: objects may outlive static destruction at exit.
  static auto* table = new LockTable;
  return *table;
}

// The owner behind each aliased shared_ptr returned by guarded, so that the model and its mutex
// live and die together.
struct Guarded {
  std::mutex lock;
  std::shared_ptr<DeviceModel> model;
  // The destructor body runs before the members are destroyed, so the table entry is erased while
  // the model and the mutex it points to still exist.
  ~Guarded() {
    if (model) lock_table().remove(model.get());
  }
};

// Runs f without the GIL, holding the object's lock; the result is converted
// by the caller once the GIL is back.
template <class F>
auto without_gil(const DeviceModel& model, F&& f) {
  // The GIL is released first, so a thread blocked on the object's lock does not hold it and other
  // Python threads keep running. Locals are destroyed in reverse order, so the object's lock is
  // released before the GIL is taken back.
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> hold;
  // Objects that never went through guarded have no entry, and f then runs without a lock.
  if (std::mutex* lock = lock_table().find(&model)) hold = std::unique_lock(*lock);
  return f();
}

template <class F>
py::object document_call(const DeviceModel& model, F&& f) {
  // Its destructor drains on every exit, a thrown library error included. It is declared first, so
  // it is destroyed last, after without_gil has taken the GIL back, which drain_logs needs.
  struct Drain {
    ~Drain() { drain_logs(); }
  } drain;
  Document result = without_gil(model, std::forward<F>(f));
  // Building Python objects needs the GIL, so the conversion happens here rather than inside f.
  return to_python(result);
}

// The seconds each of n runs of f takes.
template <class F>
std::vector<double> timed(long long n, F&& f) {
  std::vector<double> seconds;
  for (long long i = 0; i < n; ++i) {
    // steady_clock, so that clock adjustments cannot skew a run; each entry is one run's elapsed
    // time in seconds, e.g. 0.0123 for 12.3 ms.
    const auto start = std::chrono::steady_clock::now();
    f();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

py::list seconds_list(const std::vector<double>& seconds) {
  // This is called with the GIL held after the timed runs, so records logged during them reach
  // logging before the list is returned.
  drain_logs();
  py::list list;
  for (double s : seconds) list.append(s);
  return list;
}

// The object a method is called on. A model object made without its __init__ (cls.__new__(cls))
// has no C++ object behind it: refused instead of read.
template <class Model>
Model& initialised(py::handle self) {
  // Type names as Python shows them to users: without the extension's module.
  auto name_of = [](PyTypeObject* type) {
    // tp_name carries the module path: 'pkg.ZQ_HW_35' gives 'ZQ_HW_35'. With no dot, rfind returns
    // npos, npos + 1 wraps to 0, and the whole name is kept.
    const std::string_view name = type->tp_name;
    return std::string(name.substr(name.rfind('.') + 1));
  };
  // An unbound method called on some other object, e.g. DeviceModel.get(42, '/x'), fails here with
  // both type names in the message.
  if (!py::isinstance<Model>(self))
    throw py::type_error("expected a " + name_of(py::detail::get_type_info(typeid(Model))->type) + " object, not " +
                         name_of(Py_TYPE(self.ptr())));
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  // The holder is the shared_ptr that pybind11 builds in __init__; without it the instance has no
  // DeviceModel to point at.
  if (!instance->get_value_and_holder().holder_constructed())
    throw py::type_error("the " + name_of(Py_TYPE(self.ptr())) +
                         " object is not initialised: create it with its class (ZQ_HW_35(host)), connect() or "
                         "get_device()");
  return self.cast<Model&>();
}

// Python's repr of the text, quotes and escapes included: abc shows as 'abc'.
std::string show_text(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

quorixlib::ModelSettings settings_from(py::handle host, py::handle schema, py::handle port, py::handle username,
                                       py::handle password, py::handle hardware_version, py::handle software_version) {
  // Each converter raises on a wrong type or range before the model is created.
  quorixlib::ModelSettings s;
  s.host = text_arg(host, "host");
  s.schema = text_arg(schema, "schema");
  s.port = port_arg(port);
  s.username = text_arg(username, "username");
  s.password = text_arg(password, "password");
  s.hardware_version = text_arg(hardware_version, "hardware_version");
  s.software_version = text_arg(software_version, "software_version");
  return s;
}

template <class Model, class Base>
py::class_<Model, Base, std::shared_ptr<Model>> add_model(py::module_& m, const char* name, const char* doc,
                                                          py::list& order) {
  py::class_<Model, Base, std::shared_ptr<Model>> cls(m, name, doc);
  cls.def(py::init([](py::object host, py::object schema, py::object port, py::object username, py::object password,
                      py::object hardware_version, py::object software_version) {
            const auto settings =
                settings_from(host, schema, port, username, password, hardware_version, software_version);
            // The library's own class entry builds the object. guarded then gives it a lock entry,
            // and the cast back to Model yields the holder type this class declares.
            std::shared_ptr<DeviceModel> made = Model::model_class().create(settings);
            return std::static_pointer_cast<Model>(guarded(std::move(made)));
          }),
          py::arg("host"), py::arg("schema") = "http", py::arg("port") = 80, py::arg("username") = "",
          py::arg("password") = "", py::arg("hardware_version") = "", py::arg("software_version") = "",
          wrap_doc(std::string(name) +
                   "(host, schema='http', port=80, username='', password='', hardware_version='', "
                   "software_version='')\n\n"
                   "A model object for the device at host, created as given (nothing is sent). connect() finds "
                   "the class by asking the device."));
  // The descriptor: the map form as `info`, and each of its fields.
  const Json info = Model::info().to_json();
  // These are class attributes, so ZQ_HW_35.info and each descriptor field, e.g. ZQ_HW_35.family,
  // can be read without creating an object.
  cls.attr("info") = to_python(info);
  for (const auto& [key, value] : info.items()) cls.attr(key.c_str()) = to_python(value);
  cls.def_static(
      "check_version",
      [](py::object hardware_version, py::object software_version) {
        // Static: the answer depends only on the two versions, each of which optional_text_arg
        // lets be None.
        return Model::check_version(optional_text_arg(hardware_version, "hardware_version"),
                                    optional_text_arg(software_version, "software_version"));
      },
      py::arg("hardware_version"), py::arg("software_version"),
      wrap_doc("check_version(hardware_version, software_version) -> bool\n\n"
               "True when the two versions (str or None) belong to this model."));
  // add_models later reads this list to build DEVICE_MODELS by class name.
  order.append(cls);
  return cls;
}

}  // namespace

std::shared_ptr<DeviceModel> guarded(std::shared_ptr<DeviceModel> model) {
  // A null model passes through unchanged and gets no table entry.
  if (!model) return model;
  auto holder = std::make_shared<Guarded>();
  holder->model = std::move(model);
  lock_table().add(holder->model.get(), &holder->lock);
  DeviceModel* raw = holder->model.get();
  // Aliasing constructor: the pointer points at the model but owns the Guarded holder. Dropping
  // the last copy runs ~Guarded, which removes the table entry, then frees the model and its
  // mutex.
  return std::shared_ptr<DeviceModel>(std::move(holder), raw);
}

void add_models(py::module_& m) {
  // Bound before any model class, because pybind11 needs a base type to be registered before
  // classes derive from it.
  py::class_<DeviceModel, std::shared_ptr<DeviceModel>> base(
      m, "DeviceModel",
      wrap_doc(
          "One device at one address: the base of the thirteen model classes.\n\n"
          "Every operation is blocking and releases the GIL while it waits for the device, so several threads can "
          "read several devices at once. One object may be shared between threads; its calls then take turns.\n\n"
          "An operation that the object's model lacks raises QuorixUnsupported before anything is sent. Request "
          "failures raise the QuorixRequestError family; a value a command cannot carry raises QuorixValueError."));

  // The connection settings, read-only (the password is not shown).
  auto setting = [](auto DeviceModel::*field) {
    // Generic over the field's type, so one helper serves the string fields and the int port;
    // initialised makes an uninitialised object raise instead of being read.
    return [field](py::handle self) { return initialised<DeviceModel>(self).*field; };
  };
  base.def_property_readonly("host", setting(&DeviceModel::host))
      .def_property_readonly("schema", setting(&DeviceModel::schema))
      .def_property_readonly("port", setting(&DeviceModel::port))
      .def_property_readonly("username", setting(&DeviceModel::username))
      .def_property_readonly("hardware_version", setting(&DeviceModel::hardware_version))
      .def_property_readonly("software_version", setting(&DeviceModel::software_version))
      .def_property_readonly(
          "context",
          [](py::handle self) {
            const auto& d = initialised<DeviceModel>(self);
            // Goes through document_call, so the copy is taken under the object's lock and not
            // while another thread's call on the same object is running.
            return document_call(d, [&d] { return d._context; });
          },
          "What the documents read so far taught the object (output negation, ...); a copy.")
      .def("__repr__", [](py::handle self) {
        const auto& d = initialised<DeviceModel>(self);
        // For example <ZQ_HW_35 host='dev' schema='http' port=80 hardware_version='3.5'
        // software_version=''>; the password is left out.
        return "<" + std::string(d.class_name()) + " host=" + show_text(d.host) + " schema=" + show_text(d.schema) +
               " port=" + std::to_string(d.port) + " hardware_version=" + show_text(d.hardware_version) +
               " software_version=" + show_text(d.software_version) + ">";
      });

  base.def(
      "get",
      [](py::handle self, py::object path, py::object skip_keys, py::object remove_mapped_keys, py::object timeout,
         py::object retries) {
        auto& d = initialised<DeviceModel>(self);
        quorixlib::GetOptions options;
        // All Python arguments are read here with the GIL held; the lambda below touches only C++
        // values.
        const std::string where = text_arg(path, "path");
        // None leaves skip_keys at its default; a list becomes the key set.
        if (auto keys = text_list_arg(skip_keys, "skip_keys"))
          options.skip_keys = quorixlib::KeySet(keys->begin(), keys->end());
        options.remove_mapped_keys = bool_arg(remove_mapped_keys, "remove_mapped_keys");
        // None keeps the client's default. Otherwise timeout must lie between 0.001 and 3600
        // seconds and retries between 0 and 10, so a value out of range raises before any request
        // is made.
        if (!timeout.is_none()) options.timeout = seconds_arg(timeout, "timeout", 0.001, 3600);
        if (!retries.is_none()) options.retries = static_cast<int>(int_arg(retries, "retries", 0, 10));
        // Capturing by reference works because document_call runs the lambda before this frame
        // ends.
        return document_call(d, [&] { return d.get(where, options); });
      },
      py::arg("path"), py::arg("skip_keys") = py::none(), py::arg("remove_mapped_keys") = false,
      py::arg("timeout") = py::none(), py::arg("retries") = py::none(),
      wrap_doc(
          "get(path, skip_keys=None, remove_mapped_keys=False, timeout=None, retries=None) -> dict\n\n"
          "GET one document (path and query, e.g. '/st2.xml') and return it processed: the device's own keys beside "
          "the unified names of the model's key table, and '_ping' (ms). skip_keys: device keys to leave alone; "
          "remove_mapped_keys: drop device keys that got a unified name. timeout (s) and retries override the "
          "client's defaults (3 s, 1 retry)."));
  base.def(
      "get_all",
      [](py::handle self, py::object remove_mapped_keys) {
        auto& d = initialised<DeviceModel>(self);
        const bool remove = bool_arg(remove_mapped_keys, "remove_mapped_keys");
        return document_call(d, [&] { return d.get_all(remove); });
      },
      py::arg("remove_mapped_keys") = false,
      wrap_doc("get_all(remove_mapped_keys=False) -> dict\n\n"
               "Read every status document of the model, one after another, merged into one dict in order (a later "
               "document's key replaces an earlier one's)."));

  // The commands that take an index and a value.
  struct Command {
    const char* name;
    // A pointer to member, so the loop below can bind each entry through the same two-argument
    // lambda.
    Document (DeviceModel::*call)(const quorixlib::Value&, const quorixlib::Value&);
    const char* doc;
  };
  static const Command commands[] = {
      {"set_out", &DeviceModel::set_out,
       wrap_doc(
           "set_out(index, value=None) -> dict\n\nSwitch output(s): value 0 (off) or 1 (on), a list matching a list of "
           "indices, or None to toggle. Returns the device's answer, processed.")},
      {"set_pwm", &DeviceModel::set_pwm,
       wrap_doc("set_pwm(index, value=None) -> dict\n\nSwitch PWM channel(s) on (1) or off (0).")},
      {"set_pwm_duty", &DeviceModel::set_pwm_duty,
       wrap_doc("set_pwm_duty(index, value) -> dict\n\nSet the duty of PWM channel(s) in percent, 0 to 100.")},
      {"set_pwm_freq", &DeviceModel::set_pwm_freq,
       wrap_doc("set_pwm_freq(index, value) -> dict\n\nSet the PWM frequency in Hz.")},
      {"set_var", &DeviceModel::set_var, wrap_doc("set_var(index, value) -> dict\n\nSet variable(s) to 0 or 1.")},
      {"set_ds", &DeviceModel::set_ds,
       wrap_doc(
           "set_ds(index, value=None) -> dict\n\nAssign a DS temperature sensor to a position (the value, where the "
           "model takes one, is the sensor's ID in hex digits).")},
  };
  for (const auto& c : commands) {
    // Copied into the lambda, so each bound method keeps its own member pointer.
    const auto call = c.call;
    base.def(
        c.name,
        [call](py::handle self, py::object index, py::object value) {
          auto& d = initialised<DeviceModel>(self);
          // Index and value become Json while the GIL is held; a None value is passed on, and the
          // library decides what it means, e.g. toggle for set_out.
          const Json i = command_index(index, "index");
          const Json v = command_value(value, "value");
          return document_call(d, [&] { return (d.*call)(i, v); });
        },
        py::arg("index"), py::arg("value") = py::none(), c.doc);
  }
  base.def(
      "set_analog_input",
      [](py::handle self, py::object index, py::object sensor, py::object calibration, py::object multiplier) {
        auto& d = initialised<DeviceModel>(self);
        const Json i = command_index(index, "index");
        const Json s = command_value(sensor, "sensor");
        const Json c = command_value(calibration, "calibration");
        const Json mu = command_value(multiplier, "multiplier");
        return document_call(d, [&] { return d.set_analog_input(i, s, c, mu); });
      },
      py::arg("index"), py::arg("sensor"), py::arg("calibration") = py::none(), py::arg("multiplier") = py::none(),
      wrap_doc("set_analog_input(index, sensor, calibration=None, multiplier=None) -> dict\n\n"
               "Sensor type, and optionally calibration and multiplier, of analog input(s) (third generation)."));
  base.def(
      "set_out_level",
      [](py::handle self, py::object value) {
        auto& d = initialised<DeviceModel>(self);
        const Json v = command_value(value, "value");
        return document_call(d, [&] { return d.set_out_level(v); });
      },
      py::arg("value"),
      wrap_doc("set_out_level(value) -> dict\n\nThe level of the 0 to 10 V output in volts (ZQ Energy Monitor)."));
  base.def(
      "restart",
      [](py::handle self) {
        auto& d = initialised<DeviceModel>(self);
        return document_call(d, [&] { return d.restart(); });
      },
      wrap_doc("restart() -> dict\n\nRestart the device."));
  base.def(
      "reset_to_defaults",
      [](py::handle self) {
        auto& d = initialised<DeviceModel>(self);
        return document_call(d, [&] { return d.reset_to_defaults(); });
      },
      wrap_doc("reset_to_defaults() -> dict\n\nReset the device's settings to their defaults."));
  base.def(
      "get_ds_id",
      [](py::handle self) -> py::object {
        auto& d = initialised<DeviceModel>(self);
        // get_ds_id returns an optional string, not a Document, so it calls without_gil directly.
        // It keeps its own Drain, declared first so that logs are drained after the GIL is back.
        struct Drain {
          ~Drain() { drain_logs(); }
        } drain;
        const auto id = without_gil(d, [&] { return d.get_ds_id(); });
        // An empty optional becomes None; otherwise the ID is returned as a str.
        if (!id) return py::none();
        return py::str(*id);
      },
      wrap_doc("get_ds_id() -> str | None\n\nThe ID of the DS sensor the device has just detected; None when none."));

  // add_model fills this in the order of the calls below, which follows inheritance, not the
  // catalogue.
  py::list order;
  using namespace quorixlib;
  // Each base is bound before its subclasses, e.g. ZQ_HW_20_PS before ZQ_HW_20 and ZQ_HW_25_PS,
  // because pybind11 needs the base type registered first.
  auto plugrid_v1 = add_model<ZQ_HW_20_PS, DeviceModel>(m, "ZQ_HW_20_PS",
                                                        "Plugrid v1 (ZQ2.0): second generation, XML documents.", order);
  add_model<ZQ_HW_20, ZQ_HW_20_PS>(m, "ZQ_HW_20", "ZQ HW 2.0: second generation, one PWM channel.", order);
  add_model<ZQ_HW_25, ZQ_HW_20>(m, "ZQ_HW_25", "ZQ HW 2.5: second generation, four PWM channels.", order);
  add_model<ZQ_HW_25_PS, ZQ_HW_20_PS>(m, "ZQ_HW_25_PS", "Plugrid v2 (ZQ2.5): outputs not inverted.", order);
  add_model<ZQ_HW_30, DeviceModel>(m, "ZQ_HW_30", "ZQ HW 3.0: third generation, JSON documents under /json/.", order);
  add_model<ZQ_HW_35, ZQ_HW_30>(m, "ZQ_HW_35", "ZQ HW 3.5: third generation with event variables.", order);
  add_model<ZQ_HW_39, ZQ_HW_35>(m, "ZQ_HW_39", "ZQ HW 3.9: third generation.", order);
  add_model<ZQ_HW_35_PS, ZQ_HW_35>(m, "ZQ_HW_35_PS", "Plugrid v2 (ZQ3.5): third generation.", order);
  add_model<ZQ_HW_35_DCDC, ZQ_HW_35>(m, "ZQ_HW_35_DCDC", "Converter DC/DC: third generation.", order);
  add_model<ZQ_HW_40, DeviceModel>(m, "ZQ_HW_40", "ZQ HW 4.0: fourth generation, JSON interface under /api/v1/.",
                                   order);
  add_model<OVPDU, ZQ_HW_40>(m, "OVPDU", "ovPDU: seven switched sockets, no PWM channels.", order);
  add_model<ZQ_HW_40_mini, ZQ_HW_40>(m, "ZQ_HW_40_mini", "ZQ HW 4.0 mini: sensors only, no outputs.", order);
  add_model<ZQ_EM, ZQ_HW_40>(m, "ZQ_EM", "ZQ Energy Monitor: three-phase meter with five outputs.", order);
  // Defined on ZQ_HW_20_PS after its subclasses are bound; Python's attribute lookup still finds
  // it from ZQ_HW_20, ZQ_HW_25 and ZQ_HW_25_PS objects.
  plugrid_v1.def(
      "is_5_socket_ps",
      [](py::handle self) {
        // initialised<ZQ_HW_20_PS> accepts those subclasses too, since isinstance follows
        // inheritance.
        const auto& d = initialised<ZQ_HW_20_PS>(self);
        return d.is_5_socket_ps();
      },
      wrap_doc("is_5_socket_ps() -> bool\n\nTrue for the five-socket Plugrid v1 (software 6.12a)."));

  // The catalogue's order: identification takes the first class whose rule holds.
  py::list catalogue;
  // The outer loop sets the order. An entry whose class_name matches no bound class adds nothing.
  for (const auto& entry : DEVICE_MODELS()) {
    for (py::handle cls : order)
      if (cls.attr("__name__").cast<std::string>() == entry.class_name) catalogue.append(cls);
  }
  // A tuple, so Python code cannot reorder the catalogue in place.
  m.attr("DEVICE_MODELS") = py::tuple(catalogue);

  m.def(
      "get_device",
      [](py::object hardware_version, py::object software_version, py::object host, py::object schema, py::object port,
         py::object username, py::object password) -> py::object {
        // Only the versions pick the class; no request is made here.
        const auto hw = optional_text_arg(hardware_version, "hardware_version");
        const auto sw = optional_text_arg(software_version, "software_version");
        auto made = quorixlib::get_device(hw, sw, text_arg(host, "host"), text_arg(schema, "schema"), port_arg(port),
                                          text_arg(username, "username"), text_arg(password, "password"));
        if (!made) return py::none();
        // Wrapped like constructor-made objects, so that its calls take turns through the lock
        // table.
        return py::cast(guarded(std::shared_ptr<DeviceModel>(std::move(made))));
      },
      py::arg("hardware_version"), py::arg("software_version"), py::arg("host"), py::arg("schema") = "http",
      py::arg("port") = 80, py::arg("username") = "", py::arg("password") = "",
      wrap_doc("get_device(hardware_version, software_version, host, schema='http', port=80, username='', password='') "
               "-> DeviceModel | None\n\n"
               "A new object of the first class in DEVICE_MODELS whose rule holds for the two versions; None when no "
               "model fits. Nothing is sent. Note that schema comes before port here, as in the library."));

  m.def(
      "get_device_info",
      [](py::object hardware_version, py::object software_version) {
        // A pure lookup from the two versions, with no device contact, so the GIL is kept.
        return to_python(quorixlib::get_device_info_dict(optional_text_arg(hardware_version, "hardware_version"),
                                                         optional_text_arg(software_version, "software_version")));
      },
      py::arg("hardware_version"), py::arg("software_version"),
      wrap_doc(
          "get_device_info(hardware_version, software_version) -> dict\n\n"
          "The descriptor (model, family, fw_tag, fw_url, fw_changelog, fw_update_method, extras) of the model the "
          "versions identify; model and family '?' when none fits."));
  m.def(
      "detect_version",
      [](py::object software_version) {
        return quorixlib::detect_version(text_arg(software_version, "software_version"));
      },
      py::arg("software_version"),
      wrap_doc("detect_version(software_version) -> str\n\n"
               "The hardware version ('2.0' or '2.5') of a second-generation software version; '' when unknown."));

  // For bench_python: the same get_all timed in C++ inside this process, so that the cost of the
  // Python call (argument checks, the GIL, the dict) is measured apart from the machine's noise; and
  // turning one get_all document into its dict, timed without the network.
  m.def(
      "_time_get_all",
      [](py::handle self, py::object calls) {
        auto& d = initialised<DeviceModel>(self);
        // Between 1 and 100000 runs; int_arg raises outside that range.
        const auto n = int_arg(calls, "calls", 1, 100000);
        std::vector<double> seconds;
        {
          py::gil_scoped_release release;
          // get_all is called directly rather than through without_gil, and its result is
          // discarded; only the time of each call is kept.
          seconds = timed(n, [&] { d.get_all(); });
        }
        return seconds_list(seconds);
      },
      py::arg("model"), py::arg("calls"),
      wrap_doc("_time_get_all(model, calls) -> list[float]\n\nSeconds of each of `calls` get_all calls made in C++ "
               "(for the benchmark)."));
  m.def(
      "_time_conversion",
      [](py::handle self, py::object calls) {
        auto& d = initialised<DeviceModel>(self);
        const auto n = int_arg(calls, "calls", 1, 100000);
        // One document is fetched once under the object's lock. The loop then times only to_python
        // with the GIL held, since the conversion builds Python objects.
        const Document document = without_gil(d, [&] { return d.get_all(); });
        // converted is dropped at the end of each run, so freeing the dict is timed too.
        return seconds_list(timed(n, [&] { py::object converted = to_python(document); }));
      },
      py::arg("model"), py::arg("calls"),
      wrap_doc("_time_conversion(model, calls) -> list[float]\n\nSeconds of each of `calls` conversions of one get_all "
               "document into a dict (for the benchmark)."));

  // get_version and connect share the probe.
  struct Probe {
    static std::optional<quorixlib::VersionInfo> run(py::handle host, py::handle port, py::handle schema,
                                                     py::handle username, py::handle password, bool with_info,
                                                     bool with_device, bool silent) {
      // Arguments are converted before the GIL is released, so a wrong type raises at once and no
      // request is sent.
      const std::string where = text_arg(host, "host");
      quorixlib::VersionOptions options;
      options.port = port_arg(port);
      options.schema = text_arg(schema, "schema");
      options.username = text_arg(username, "username");
      options.password = text_arg(password, "password");
      options.with_info = with_info;
      options.with_device = with_device;
      options.silent = silent;
      // Declared before release, so it is destroyed after it: drain_logs then runs with the GIL
      // taken back, both on success and when get_version throws.
      struct Drain {
        ~Drain() { drain_logs(); }
      } drain;
      py::gil_scoped_release release;
      // No model object exists yet, so no lock from the table is taken.
      return quorixlib::get_version(where, options);
    }
  };
  m.def(
      "get_version",
      [](py::object host, py::object port, py::object schema, py::object username, py::object password,
         py::object with_info, py::object with_device, py::object silent) -> py::object {
        auto info = Probe::run(host, port, schema, username, password, bool_arg(with_info, "with_info"),
                               bool_arg(with_device, "with_device"), bool_arg(silent, "silent"));
        // With silent, the library reports a missing document as an empty result instead of
        // raising.
        if (!info) return py::none();
        py::dict result = to_python(info->data);
        // device_model has two layers. When it is absent (with_device was false), the key is left
        // out; when it is present but null (no model fits), it maps to None.
        if (info->device_model) {
          result["device_model"] =
              *info->device_model ? py::cast(guarded(*info->device_model)) : py::object(py::none());
        }
        return result;
      },
      py::arg("host"), py::arg("port") = 80, py::arg("schema") = "http", py::arg("username") = "",
      py::arg("password") = "", py::arg("with_info") = true, py::arg("with_device") = false, py::arg("silent") = true,
      wrap_doc(
          "get_version(host, port=80, schema='http', username='', password='', with_info=True, with_device=False, "
          "silent=True) -> dict | None\n\n"
          "Identify the device at host with at most two requests: 'hardware_version', 'software_version', "
          "'network_info' (host, schema, port, username, password under which it answered) and, with with_info, "
          "the model's descriptor keys; with with_device also 'device_model' (a model object, or None when no model "
          "fits). None when the device gave no document (with silent; without it the request error is raised). "
          "Note that port comes before schema here, as in the library."));
  m.def(
      "connect",
      [](py::object host, py::object port, py::object schema, py::object username, py::object password) {
        // silent is false, so a request failure raises from get_version itself; the checks below
        // cover an answer that still lacks a model.
        auto info = Probe::run(host, port, schema, username, password, true, true, false);
        if (!info || !info->device_model)
          throw quorixlib::QuorixRequestError("No answer from " + text_arg(host, "host"));
        if (!*info->device_model) {
          // A present version shows quoted, e.g. '3.5'; an empty one shows as none.
          auto shown_version = [](const quorixlib::Version& v) { return v ? "'" + *v + "'" : std::string("none"); };
          throw quorixlib::QuorixUnsupported(text_arg(host, "host") + " fits no known model (hardware version " +
                                             shown_version(info->hardware_version()) + ", software version " +
                                             shown_version(info->software_version()) + ")");
        }
        // Passed through guarded, so that the object joins the lock table like the others.
        return guarded(*info->device_model);
      },
      py::arg("host"), py::arg("port") = 80, py::arg("schema") = "http", py::arg("username") = "",
      py::arg("password") = "",
      wrap_doc("connect(host, port=80, schema='http', username='', password='') -> DeviceModel\n\n"
               "Identify the device as get_version(..., with_device=True) does and return its model object, of the "
               "matching class, reached with the scheme and port under which the device answered. Raises the request "
               "error (QuorixRequestError or a child) when the device does not answer, QuorixUnsupported when it fits "
               "no model."));
}

}  // namespace quorixpy
