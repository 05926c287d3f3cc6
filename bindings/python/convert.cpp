/*
 * Converts values between Python objects and the library's ordered JSON documents, and checks each
 * argument that arrives from Python. to_python walks a document recursively, decoding every string
 * and key as UTF-8 with bad bytes replaced. command_value and command_index take a single value or
 * one flat list or tuple, and pass each item through one_value or whole_number. Each *_arg helper
 * checks the Python type first, raising TypeError through type_error, then the range or content,
 * raising ValueError that names the argument and shows a shortened repr. wrap_doc reflows
 * docstrings and stores the results for the whole process behind a mutex.
 */
#include "convert.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>

namespace quorixpy {
namespace {

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

[[noreturn]] void type_error(const char* name, const char* wanted, py::handle got) {
  throw py::type_error(std::string(name) + " must be " + wanted + ", not " + type_name(got));
}

// A repr for error messages, cut to at most 60 characters: a 100-character repr keeps its first 57
// characters and gains "...", 60 in all.
std::string shown(py::handle object) {
  std::string text = py::str(py::repr(object));
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// An int as a whole number of the library (64 bits).
Json whole_number(py::handle object, const char* name) {
  int overflow = 0;
  // For an int beyond 64 bits this sets overflow to 1 or -1 and returns -1 with no Python error
  // pending.
  const long long number = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  if (overflow != 0)
    throw py::value_error(std::string(name) + " " + shown(object) + " is out of range (64-bit whole numbers only)");
  // -1 is also a real value, so only a pending Python error marks it as a failure.
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  return Json(static_cast<std::int64_t>(number));
}

bool is_sequence(py::handle object) { return PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()); }

Json one_value(py::handle object, const char* name) {
  PyObject* o = object.ptr();
  if (o == Py_None) return Json();
  // Bool is tested before int because Python's bool is a subclass of int; True becomes the number
  // 1 and False the number 0, never a JSON boolean.
  if (PyBool_Check(o)) return Json(o == Py_True ? 1 : 0);
  if (PyLong_Check(o)) return whole_number(object, name);
  if (PyFloat_Check(o)) return Json(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return Json(object.cast<std::string>());
  // type_error is noreturn, so no return is needed after it.
  type_error(name, "an int, float, str, bool or None, or a list of them", object);
}

}  // namespace

py::object to_python(const Json& value) {
  switch (value.type()) {
    // nlohmann's discarded marker, left by a failed parse, is shown as None as well.
    case Json::value_t::null:
    case Json::value_t::discarded:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      // reinterpret_steal takes over the new reference that the C call returns, so the py::object
      // alone releases it.
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return py::reinterpret_steal<py::object>(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Device texts are meant to be UTF-8; a stray byte must not make the whole read fail.
      PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      if (s == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(s);
    }
    case Json::value_t::array: {
      // The list is created at full length and filled by index; each element is converted
      // recursively.
      py::list list(value.size());
      std::size_t i = 0;
      for (const auto& element : value) list[i++] = to_python(element);
      return list;
    }
    case Json::value_t::object: {
      py::dict dict;
      // ordered_json yields keys in insertion order, so the dict keeps the document's key order.
      for (const auto& [key, element] : value.items()) {
        PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
        if (k == nullptr) throw py::error_already_set();
        // Holds the decoded key so that it is released after PyDict_SetItem, which takes its own
        // references to key and value.
        const py::object owned_key = py::reinterpret_steal<py::object>(k);
        // The temporary from to_python(element) lives to the end of this full expression, so its
        // pointer stays valid during the insert.
        if (PyDict_SetItem(dict.ptr(), k, to_python(element).ptr()) != 0) throw py::error_already_set();
      }
      return dict;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  return py::none();
}

// Only one level of nesting: (1, "a", None) becomes [1, "a", null], while [[1]] is a TypeError. An
// empty list gives an empty array, unlike command_index.
Json command_value(py::handle object, const char* name) {
  if (!is_sequence(object)) return one_value(object, name);
  Json list = Json::array();
  for (py::handle element : object) {
    if (is_sequence(element)) type_error(name, "a value or a flat list of values", element);
    list.push_back(one_value(element, name));
  }
  return list;
}

// Bool is refused here even though it is an int: [3, 5] becomes [3, 5], True is a TypeError, and
// [] is a ValueError.
Json command_index(py::handle object, const char* name) {
  auto one = [name](py::handle element) {
    if (!PyLong_Check(element.ptr()) || PyBool_Check(element.ptr()))
      type_error(name, "an int or a list of ints", element);
    return whole_number(element, name);
  };
  if (!is_sequence(object)) return one(object);
  Json list = Json::array();
  for (py::handle element : object) list.push_back(one(element));
  if (list.empty()) throw py::value_error(std::string(name) + " must not be an empty list");
  return list;
}

std::string text_arg(py::handle object, const char* name) {
  if (!PyUnicode_Check(object.ptr())) type_error(name, "a str", object);
  Py_ssize_t size = 0;
  // This fails on a str holding lone surrogates, which cannot be encoded as UTF-8; the pending
  // Python error is rethrown as it stands.
  const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  std::string text(data, static_cast<std::size_t>(size));
  // An embedded NUL is refused: "a\0b" raises ValueError.
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string(name) + " must not contain a NUL character");
  return text;
}

std::optional<std::string> optional_text_arg(py::handle object, const char* name) {
  if (object.is_none()) return std::nullopt;
  return text_arg(object, name);
}

std::string path_arg(py::handle object, const char* name) {
  // The __fspath__ test looks at the type, as the os.PathLike protocol does; an instance attribute
  // of that name does not count.
  if (!PyUnicode_Check(object.ptr()) && !PyBytes_Check(object.ptr()) &&
      !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), "__fspath__"))
    type_error(name, "a str, bytes or os.PathLike", object);
  // Returns a new reference to a str or bytes, or null with the error that __fspath__ raised.
  PyObject* path = PyOS_FSPath(object.ptr());
  if (path == nullptr) throw py::error_already_set();
  const py::object owned = py::reinterpret_steal<py::object>(path);
  // A bytes path is returned exactly as given, apart from the NUL check.
  if (PyBytes_Check(path)) {
    std::string bytes(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
    if (bytes.find('\0') != std::string::npos)
      throw py::value_error(std::string(name) + " must not contain a NUL byte");
    return bytes;
  }
  // The file system's own encoding (surrogates for undecodable bytes included).
  PyObject* encoded = PyUnicode_EncodeFSDefault(path);
  if (encoded == nullptr) throw py::error_already_set();
  const py::object owned_bytes = py::reinterpret_steal<py::object>(encoded);
  std::string bytes(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  if (bytes.find('\0') != std::string::npos)
    throw py::value_error(std::string(name) + " must not contain a NUL character");
  return bytes;
}

long long int_arg(py::handle object, const char* name, long long low, long long high) {
  if (!PyLong_Check(object.ptr()) || PyBool_Check(object.ptr())) type_error(name, "an int", object);
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Overflow is tested in the same condition as the range, so a huge int gets the same message:
  // port_arg(70000) gives "port must lie between 1 and 65535, not 70000".
  if (overflow != 0 || number < low || number > high)
    throw py::value_error(std::string(name) + " must lie between " + std::to_string(low) + " and " +
                          std::to_string(high) + ", not " + shown(object));
  return number;
}

int port_arg(py::handle object, const char* name) { return static_cast<int>(int_arg(object, name, 1, 65535)); }

double seconds_arg(py::handle object, const char* name, double low, double high) {
  if (PyBool_Check(object.ptr()) || !(PyLong_Check(object.ptr()) || PyFloat_Check(object.ptr())))
    type_error(name, "a number of seconds (int or float)", object);
  // This also takes an int; an int too large for a double raises OverflowError, which is cleared
  // and reported as the ValueError below.
  const double value = PyFloat_AsDouble(object.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(name) + " " + shown(object) + " is out of range");
  }
  // isfinite turns away inf and nan; nan would pass both comparisons, since any comparison with
  // nan is false.
  if (!std::isfinite(value) || value < low || value > high)
    throw py::value_error(std::string(name) + " must lie between " + py::str(py::float_(low)).cast<std::string>() +
                          " and " + py::str(py::float_(high)).cast<std::string>() + " seconds, not " + shown(object));
  return value;
}

bool bool_arg(py::handle object, const char* name) {
  // Strict: 1 and 0 are TypeErrors, not bools.
  if (!PyBool_Check(object.ptr())) type_error(name, "a bool", object);
  return object.ptr() == Py_True;
}

std::optional<std::vector<std::string>> text_list_arg(py::handle object, const char* name) {
  if (object.is_none()) return std::nullopt;
  // Sets and frozensets are accepted as well, in their iteration order; an empty collection gives
  // an empty vector, not nullopt.
  if (!is_sequence(object) && !PySet_Check(object.ptr()) && !PyFrozenSet_Check(object.ptr()))
    type_error(name, "a list of str or None", object);
  std::vector<std::string> texts;
  // An element that is not a str raises a TypeError that names the whole list argument.
  for (py::handle element : object) texts.push_back(text_arg(element, name));
  return texts;
}

py::object callable_arg(py::handle object, const char* name) {
  if (object.is_none()) return py::none();
  if (!PyCallable_Check(object.ptr())) type_error(name, "callable or None", object);
  // Borrowing adds a reference, so the returned object keeps the callable alive on its own.
  return py::reinterpret_borrow<py::object>(object);
}

// Splits the text at each blank line ("\n\n"). The first paragraph is copied as it stands; each
// later one is split on whitespace and refilled greedily. At column 70, a 6-letter word needs
// 70+1+6=77>76 and so starts a new line. A word longer than 76 characters stands alone on its
// line.
const char* wrap_doc(std::string_view text) {
  constexpr std::size_t kWidth = 76;
  std::string wrapped;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find("\n\n", start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    if (!first) wrapped += "\n\n";
    if (first) {
      wrapped += paragraph;
    } else {
      std::istringstream words{std::string(paragraph)};
      std::size_t column = 0;
      for (std::string word; words >> word;) {
        if (column > 0 && column + 1 + word.size() > kWidth) {
          wrapped += '\n';
          column = 0;
        } else if (column > 0) {
          wrapped += ' ';
          ++column;
        }
        wrapped += word;
        column += word.size();
      }
    }
    first = false;
    // This ends the loop after the last paragraph. A text ending in "\n\n" yields one last empty
    // paragraph, so the result still ends in "\n\n".
    if (end == text.size()) break;
    start = end + 2;
  }
  // Docstrings are kept by pointer: never freed.
  static auto* kept = new std::deque<std::string>;
  static std::mutex lock;
  std::lock_guard guard(lock);
  return kept->emplace_back(std::move(wrapped)).c_str();
}

}  // namespace quorixpy
