/*
 * Creates the module's exception classes and translates the library's C++ exceptions into them.
 * add_errors must run when the module is set up: it builds each class under the quorixlib prefix
 * and stores it in the file-wide classes table, then registers a translator that reads that table
 * whenever an exception crosses into Python. The Python tree matches the C++ tree, for instance
 * QuorixRequestSSLError under QuorixRequestConnectionError under QuorixRequestError under
 * QuorixError. The translator tests the library's types from most to least specific, then turns
 * filesystem and system errors into OSError, and leaves any other exception to pybind11.
 */
#include "errors.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/parsers.hpp"

namespace quorixpy {
namespace py = pybind11;
namespace {

// Owned by the module for the life of the process (never freed: the
// translator may run until the interpreter ends).
struct ErrorClasses {
  // Each field holds the new reference returned by make; all are null until add_errors fills them.
  PyObject* QuorixError;
  PyObject* QuorixUnsupported;
  PyObject* QuorixRequestError;
  PyObject* QuorixRequestTimeout;
  PyObject* QuorixRequestConnectionError;
  PyObject* QuorixRequestSSLError;
  PyObject* QuorixRequestHTTPError;
  PyObject* QuorixRequestUnauthenticated;
  PyObject* QuorixRequestNotFound;
  PyObject* QuorixRequestInternalServerError;
  PyObject* QuorixFlashError;
  PyObject* QuorixDocumentError;
  PyObject* QuorixValueError;
  PyObject* ConversionError;
};
ErrorClasses classes{};

PyObject* make(py::module_& m, const char* name, const char* doc, std::vector<PyObject*> bases) {
  py::tuple base_tuple(bases.size());
  // The tuple holds its own references to the bases, so the borrowed pointers are not consumed.
  for (std::size_t i = 0; i < bases.size(); ++i) base_tuple[i] = py::reinterpret_borrow<py::object>(bases[i]);
  const std::string qualified = std::string("quorixlib.") + name;
  // The qualified name puts the class in module quorixlib; passing no dict leaves the class with
  // no extra attributes.
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base_tuple.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  // The module takes its own reference, so the one returned here still belongs to the classes
  // table.
  m.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;  // the new reference is kept for good
}

// Sets the pending Python error with what() as its message; the pybind11 translator reports an
// exception by leaving an error set.
void raise(PyObject* type, const std::exception& error) { PyErr_SetString(type, error.what()); }

}  // namespace

void add_errors(py::module_& m) {
  auto& c = classes;
  // Each parent is created before its children, because make needs the base objects to exist
  // already.
  c.QuorixError = make(m, "QuorixError", "Root of the library's errors; str(error) is the message for the user.",
                       {PyExc_Exception});
  c.QuorixUnsupported = make(m, "QuorixUnsupported",
                             "An operation that the device's model does not offer (nothing was sent), or a device "
                             "that fits no known model.",
                             {c.QuorixError});
  c.QuorixRequestError =
      make(m, "QuorixRequestError", "Any failed request to a device or to the firmware server.", {c.QuorixError});
  c.QuorixRequestTimeout =
      make(m, "QuorixRequestTimeout", "No connection within the time-out.", {c.QuorixRequestError});
  c.QuorixRequestConnectionError =
      make(m, "QuorixRequestConnectionError",
           "No connection was made, it broke down, or the host name did not resolve.", {c.QuorixRequestError});
  c.QuorixRequestSSLError =
      make(m, "QuorixRequestSSLError", "A TLS or certificate failure.", {c.QuorixRequestConnectionError});
  c.QuorixRequestHTTPError =
      make(m, "QuorixRequestHTTPError", "The server answered with a status of 400 or above.", {c.QuorixRequestError});
  c.QuorixRequestUnauthenticated =
      make(m, "QuorixRequestUnauthenticated", "HTTP 401: wrong or missing credentials.", {c.QuorixRequestHTTPError});
  c.QuorixRequestNotFound = make(m, "QuorixRequestNotFound", "HTTP 404.", {c.QuorixRequestHTTPError});
  c.QuorixRequestInternalServerError =
      make(m, "QuorixRequestInternalServerError", "HTTP 500.", {c.QuorixRequestHTTPError});
  c.QuorixFlashError = make(m, "QuorixFlashError", "A flash transfer ended by its cancel callback.", {c.QuorixError});
  c.QuorixDocumentError =
      make(m, "QuorixDocumentError",
           "A device document that its model cannot read (a list or selector missing or too short).", {c.QuorixError});
  c.QuorixValueError = make(m, "QuorixValueError",
                            "A value that a command cannot carry as given; refused before anything is sent. "
                            "Also a ValueError.",
                            {c.QuorixError, PyExc_ValueError});
  c.ConversionError = make(m, "ConversionError",
                           "A value in a device document that its conversion cannot read; the message names the "
                           "document's path and the key. A ValueError, outside the QuorixError family as in the "
                           "library.",
                           {PyExc_ValueError});

  // Most specific first: a catch of a parent would take its children too.
  py::register_exception_translator([](std::exception_ptr p) {
    using namespace quorixlib;
    // The table is read when an exception is thrown, not when the translator is registered, so all
    // classes are filled by then.
    auto& k = classes;
    try {
      std::rethrow_exception(p);
    } catch (const QuorixRequestSSLError& e) {
      raise(k.QuorixRequestSSLError, e);
    } catch (const QuorixRequestConnectionError& e) {
      raise(k.QuorixRequestConnectionError, e);
    } catch (const QuorixRequestTimeout& e) {
      raise(k.QuorixRequestTimeout, e);
    } catch (const QuorixRequestUnauthenticated& e) {
      raise(k.QuorixRequestUnauthenticated, e);
    } catch (const QuorixRequestNotFound& e) {
      raise(k.QuorixRequestNotFound, e);
    } catch (const QuorixRequestInternalServerError& e) {
      raise(k.QuorixRequestInternalServerError, e);
    } catch (const QuorixRequestHTTPError& e) {
      raise(k.QuorixRequestHTTPError, e);
    } catch (const QuorixRequestError& e) {
      raise(k.QuorixRequestError, e);
    } catch (const QuorixUnsupported& e) {
      raise(k.QuorixUnsupported, e);
    } catch (const QuorixFlashError& e) {
      raise(k.QuorixFlashError, e);
    } catch (const QuorixDocumentError& e) {
      raise(k.QuorixDocumentError, e);
    } catch (const QuorixValueError& e) {
      raise(k.QuorixValueError, e);
    } catch (const QuorixError& e) {
      raise(k.QuorixError, e);
    } catch (const ConversionError& e) {
      raise(k.ConversionError, e);
    } catch (const std::filesystem::filesystem_error& e) {
      // OSError(errno, text, filename): Python picks the subclass (FileNotFoundError, ...).
      py::object error =
          py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code().value(), e.what(), e.path1().string());
      // Raising with the instance's own type keeps the subclass Python chose, such as
      // FileNotFoundError, instead of plain OSError.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (const std::system_error& e) {
      // Only these two categories carry errno values; a code from any other category means nothing
      // as an errno, so it becomes a RuntimeError.
      if (e.code().category() == std::system_category() || e.code().category() == std::generic_category()) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code().value(), e.what());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      } else {
        PyErr_SetString(PyExc_RuntimeError, e.what());
      }
    }
    // Anything else falls through to pybind11's own translation (std::exception: RuntimeError).
  });
}

}  // namespace quorixpy
