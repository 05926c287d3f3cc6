#include "flash_binding.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "convert.hpp"
#include "log_bridge.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/flash.hpp"

namespace quorixpy {
namespace {

// One run's state, touched only on the calling thread (with the GIL held).
struct FlashRun {
  py::object progress;
  py::object cancel;
  // Set by the first progress report of an attempt: data is on its way, and
  // stopping now would leave the device without firmware.
  bool transferring = false;
  bool progress_failed = false;
  // The first exception raised by a callback or by a signal handler
  // (KeyboardInterrupt); raised once the flash has ended.
  std::unique_ptr<py::error_already_set> error;

  void keep(py::error_already_set& e) {
    if (!error) error = std::make_unique<py::error_already_set>(std::move(e));
  }

  // Before any data is sent: Ctrl-C (a pending KeyboardInterrupt), a failed
  // callback and the user's cancel callback each stop the run.
  bool wants_to_stop() {
    if (error) return true;
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set interrupted;
      keep(interrupted);
      return true;
    }
    if (cancel.is_none()) return false;
    try {
      // Any object: Python's truth value decides.
      const int stop = PyObject_IsTrue(cancel().ptr());
      if (stop < 0) throw py::error_already_set();
      return stop == 1;
    } catch (py::error_already_set& e) {
      keep(e);
      return true;
    }
  }
};

}  // namespace

void add_flash(py::module_& m) {
  m.def(
      "run_flash",
      [](py::object host, py::object file, py::object port, py::object schema, py::object username, py::object password,
         py::object progress, py::object cancel) {
        const std::string where = text_arg(host, "host");
        const std::string firmware = path_arg(file, "file");
        const int to_port = port_arg(port);
        const std::string scheme = text_arg(schema, "schema");
        const std::string user = text_arg(username, "username");
        const std::string secret = text_arg(password, "password");
        FlashRun run;
        run.progress = callable_arg(progress, "progress");
        run.cancel = callable_arg(cancel, "cancel");

        auto on_progress = [&run](std::uint64_t done, std::uint64_t total, double percent, const std::string& unit) {
          py::gil_scoped_acquire gil;
          drain_logs();
          if (!run.transferring) {
            // The last moment before data flows (the HTTP way reports 0 bytes
            // before it sends; the TFTP way never asks its cancel callback
            // again once blocks go out).
            if (run.wants_to_stop()) throw quorixlib::QuorixFlashError("Flash canceled by user");
            run.transferring = true;
          }
          if (run.progress.is_none() || run.progress_failed) return;
          try {
            run.progress(done, total, percent, unit);
          } catch (py::error_already_set& e) {
            // The transfer goes on (stopping it halfway would leave the
            // device without firmware); the error is raised at its end.
            run.progress_failed = true;
            run.keep(e);
          }
        };
        auto on_cancel = [&run]() -> bool {
          py::gil_scoped_acquire gil;
          drain_logs();
          run.transferring = false;  // asked before each attempt: nothing flows now
          if (!run.wants_to_stop()) return false;
          return true;
        };
        bool flashed = false;
        {
          py::gil_scoped_release release;
          flashed = quorixlib::run_flash(firmware, where, to_port, scheme, user, secret, on_progress, on_cancel);
        }
        drain_logs();
        if (run.error) {
          std::unique_ptr<py::error_already_set> error = std::move(run.error);
          throw py::error_already_set(*error);
        }
        return flashed;
      },
      py::arg("host"), py::arg("file"), py::arg("port") = 80, py::arg("schema") = "http", py::arg("username") = "",
      py::arg("password") = "", py::arg("progress") = py::none(), py::arg("cancel") = py::none(),
      wrap_doc(
          "run_flash(host, file, port=80, schema='http', username='', password='', progress=None, cancel=None) -> "
          "bool\n\n"
          "Write the firmware file onto the device at host: by HTTP upload and save-and-restart for the devices that "
          "take it, else through the bootloader by TFTP. True when the firmware was sent; False when the file is not "
          "a readable file, the run was cancelled, or the device could not be reached (the reason is logged under "
          "'quorixlib.flash').\n\n"
          "progress(done, total, percent, unit) is called for every TFTP block (unit 'packet') or HTTP block "
          "(unit 'B'); cancel() is asked before each TFTP attempt and before the first block goes out, and stops "
          "the run when it returns a true value. Both are called on the calling thread with the GIL held.\n\n"
          "Ctrl-C (KeyboardInterrupt) before the transfer has started cancels the flash and is then raised; during "
          "the transfer it is held until the transfer ends (stopping halfway would leave the device without "
          "firmware), as is an exception raised by progress. An exception raised by cancel cancels the flash and is "
          "raised."));
}

}  // namespace quorixpy
