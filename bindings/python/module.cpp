// The Python module quorixlib: the device library of ZQTools for Python
// programs. Everything that waits for the network releases the GIL.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "flash_binding.hpp"
#include "log_bridge.hpp"
#include "models.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/discovery.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/version.hpp"

namespace {

namespace py = pybind11;
using quorixpy::drain_logs;
using quorixpy::wrap_doc;

// Module docstring, set as m.doc() below; its examples must match the defaults and names bound in
// PYBIND11_MODULE, so a change to a binding's signature means a change here too.
constexpr const char* kModuleDoc = R"(quorixlib: find, identify, read, switch and flash solvane network controllers.

The device library of ZQTools for Python: the ZQ boards (hardware 2.0 to
4.0), the Plugrid sockets, the DC/DC converter, the ovPDU and the ZQ Energy
Monitor, over UDP discovery, HTTP(S) and TFTP.

    import quorixlib

    for record in quorixlib.discover(time_limit=3):       # every local network
        print(record["ip_address"], record["model"], record["software_version"])

    device = quorixlib.connect("192.168.1.50")            # a ZQ_HW_35, ZQ_HW_40, ...
    state = device.get_all()                              # one dict, device order kept
    print(state["boardTemp"], state["out0"])
    device.set_out(0, 1)                                  # switch output 0 on

    quorixlib.run_flash("192.168.1.50", "nb35_1.60.bin",
                        progress=lambda done, total, percent, unit: print(f"{percent:.0f} %"))

Reading many devices at once: every call that waits for a device releases
the GIL, so a thread pool (or asyncio.to_thread) reads devices in parallel.
One hundred devices from 16 threads:

    from concurrent.futures import ThreadPoolExecutor
    import quorixlib

    hosts = [f"10.0.0.{n}" for n in range(1, 101)]

    def read(host):
        try:
            return host, quorixlib.connect(host).get_all()
        except quorixlib.QuorixError as error:
            return host, error

    with ThreadPoolExecutor(max_workers=16) as pool:
        for host, state in pool.map(read, hosts):
            print(host, state if isinstance(state, Exception) else state.get("software_version"))

    # or, in a coroutine:  await asyncio.to_thread(device.get_all)

Errors: QuorixError is the root; QuorixRequestError and its children
(QuorixRequestTimeout, QuorixRequestConnectionError > QuorixRequestSSLError,
QuorixRequestHTTPError > QuorixRequestUnauthenticated, QuorixRequestNotFound,
QuorixRequestInternalServerError) for failed requests, QuorixUnsupported for an
operation the model lacks, QuorixFlashError for a cancelled transfer,
QuorixDocumentError and QuorixValueError (also a ValueError). Wrong argument
types raise TypeError, impossible numbers ValueError.

Documents are plain dicts in the device's order, numbers int or float.
Log records go to the logging module under "quorixlib" and
"quorixlib.<component>" (flash, discovery, http, tftp, firmware, models).

Network safety: discover() without addresses broadcasts on every local
network; pass addresses (and a port) to keep it to the ones you mean.
)";

// Converts each record through its to_json form, keeping run_discovery's order and any duplicates
// (one device seen by two listeners gives two dicts); no records give an empty list.
py::object record_list(const std::vector<quorixlib::DeviceRecord>& records) {
  py::list list;
  for (const auto& r : records) list.append(quorixpy::to_python(r.to_json()));
  return list;
}

// (True, value) or (False, message).
template <class T, class Convert>
py::tuple firmware_result(const quorixlib::FirmwareResult<T>& result, Convert convert) {
  // convert runs only on success, so it never sees an unset value; e.g. a failed lookup gives
  // (False, "message text") with the message passed through unchanged.
  if (result.ok) return py::make_tuple(true, convert(result.value));
  return py::make_tuple(false, result.message);
}

// Scope guard: its destructor calls drain_logs on every exit from a binding, normal return or
// exception alike.
struct Drain {
  ~Drain() { drain_logs(); }
};

}  // namespace

// Runs once, at import of _quorixlib; each step adds attributes to m in this order.
PYBIND11_MODULE(_quorixlib, m) {
  // Each docstring begins with its own signature line, in Python's terms.
  py::options options;
  // Without this, pybind11 would prepend its own generated signature, naming every parameter as a
  // bare object, ahead of each docstring's signature line.
  options.disable_function_signatures();
  m.doc() = kModuleDoc;
  quorixpy::install_log_bridge();
  quorixpy::add_errors(m);

  // Copied into std::string so both names are bound as a Python str.
  m.attr("VERSION") = std::string(quorixlib::VERSION);
  m.attr("__version__") = std::string(quorixlib::VERSION);
  m.attr("ZQ_UDP_PORT") = quorixlib::ZQ_UDP_PORT;
  m.attr("DEFAULT_TIMEOUT") = quorixlib::requests::DEFAULT_TIMEOUT;

  quorixpy::add_models(m);
  quorixpy::add_flash(m);

  m.def(
      "discover",
      [](py::object time_limit, py::object addresses, py::object port) {
        // 0 and 3600 are the bounds handed to seconds_arg for time_limit.
        const double limit = quorixpy::seconds_arg(time_limit, "time_limit", 0, 3600);
        if (PyUnicode_Check(addresses.ptr()))
          throw py::type_error("addresses must be a list of str or None, not a single str (write [\"" +
                               addresses.cast<std::string>() + "\"])");
        const auto list = quorixpy::text_list_arg(addresses, "addresses");
        // port_arg's int is narrowed to std::uint16_t for run_discovery.
        const auto udp_port = static_cast<std::uint16_t>(quorixpy::port_arg(port));
        // Declared after the argument checks, so a call rejected for its arguments drains nothing;
        // declared before the release scope, so drain_logs runs with the GIL held again.
        Drain drain;
        std::vector<quorixlib::DeviceRecord> records;
        {
          // Every Python object was converted above, because nothing inside this scope may touch
          // Python while the GIL is released.
          py::gil_scoped_release release;
          records = quorixlib::run_discovery(limit, udp_port, list);
        }
        // Builds the Python list only after the GIL is back, since py::list and append need it.
        return record_list(records);
      },
      py::arg("time_limit") = 3.0, py::arg("addresses") = py::none(), py::arg("port") = quorixlib::ZQ_UDP_PORT,
      wrap_doc(
          "discover(time_limit=3.0, addresses=None, port=30403) -> list[dict]\n\n"
          "Broadcast the discovery request from each local IPv4 address (addresses: the ones to use; None: every "
          "address of an interface with a gateway, link-local ones left out) and collect the answers for time_limit "
          "seconds. One dict per answer: ip_address, name, mac_address, software_version, hardware_version, the "
          "model's descriptor (model, family, fw_tag, fw_url, fw_changelog, fw_update_method, extras) and "
          "local_address (the address it answered). A device that answers two listeners is listed twice. Raises "
          "OSError when a listener cannot be bound (the port in use)."));

  m.def(
      "check_for_latest_firmware",
      [](py::object fw_url) {
        // None is accepted and reaches the library as an empty optional; the docstring gives None
        // as the case of a model without firmware on the server.
        const auto url = quorixpy::optional_text_arg(fw_url, "fw_url");
        Drain drain;
        quorixlib::LatestFirmwareCheck result;
        {
          py::gil_scoped_release release;
          // result is assigned inside the release scope and read only after it, so
          // firmware_result's Python tuple is built with the GIL held.
          result = quorixlib::check_for_latest_firmware(url);
        }
        // A generic lambda, since to_python takes the record as the library returns it.
        return firmware_result(result, [](const auto& record) { return quorixpy::to_python(record); });
      },
      py::arg("fw_url"),
      wrap_doc(
          "check_for_latest_firmware(fw_url) -> tuple[bool, dict | str]\n\n"
          "(True, record) with the firmware server's latest-firmware record (name, url, description, date) at fw_url, "
          "or (False, message). fw_url None: the model has no firmware on the server."));
  m.def(
      "get_latest_firmware",
      [](py::object host, py::object port, py::object schema, py::object username, py::object password,
         py::object firmware_directory) {
        // All six arguments become plain C++ values before the GIL is released; a bad one raises
        // before any network or file work starts.
        const std::string where = quorixpy::text_arg(host, "host");
        const int to_port = quorixpy::port_arg(port);
        const std::string scheme = quorixpy::text_arg(schema, "schema");
        const std::string user = quorixpy::text_arg(username, "username");
        const std::string secret = quorixpy::text_arg(password, "password");
        const std::string directory = quorixpy::path_arg(firmware_directory, "firmware_directory");
        Drain drain;
        quorixlib::LatestFirmware result;
        {
          py::gil_scoped_release release;
          result = quorixlib::get_latest_firmware(where, to_port, scheme, user, secret, directory);
        }
        // Only info.data reaches Python; the docstring says that dict carries 'path' and 'new_sw'.
        return firmware_result(result,
                               [](const quorixlib::VersionInfo& info) { return quorixpy::to_python(info.data); });
      },
      py::arg("host"), py::arg("port") = 80, py::arg("schema") = "http", py::arg("username") = "",
      py::arg("password") = "", py::arg("firmware_directory") = "firmwares",
      wrap_doc(
          "get_latest_firmware(host, port=80, schema='http', username='', password='', firmware_directory='firmwares') "
          "-> tuple[bool, dict | str]\n\n"
          "Identify the device, look up its model's latest firmware and make sure the file is in firmware_directory "
          "(downloaded unless a file of that name is there). (True, version info with 'path' and 'new_sw' added) or "
          "(False, message). Raises OSError when the directory or the file cannot be written."));
  m.def(
      "download_firmware",
      [](py::object download_url, py::object save_location) {
        const std::string url = quorixpy::text_arg(download_url, "download_url");
        const std::string where = quorixpy::path_arg(save_location, "save_location");
        // Here release is declared after drain, so it is destroyed first: the GIL is taken back
        // before drain_logs runs, and the bool is cast to Python after both.
        Drain drain;
        py::gil_scoped_release release;
        return quorixlib::download_firmware(url, where);
      },
      py::arg("download_url"), py::arg("save_location"),
      wrap_doc("download_firmware(download_url, save_location) -> bool\n\n"
               "Download the file to save_location (its directory created as needed). False when the request failed; "
               "raises OSError when the file cannot be written."));

  // Neither releases the GIL nor drains logs, since it waits for no device; how level is read, as
  // a logging level or its name, is left to quorixpy::set_log_level.
  m.def(
      "set_log_level", [](py::object level) { quorixpy::set_log_level(level); }, py::arg("level"),
      wrap_doc(
          "set_log_level(level)\n\n"
          "How much the library logs (default INFO): a logging level (logging.DEBUG, ...) or its name. Records then "
          "pass through the logging module's own levels and handlers."));
}
