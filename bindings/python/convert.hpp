#pragma once
// Values between Python and the library: documents become plain dicts (key
// order kept, whole numbers as int, fractional ones as float), and every
// argument is checked here, so that a wrong type or an impossible number ends
// in a TypeError or ValueError that names the argument, never in a crash.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorixpy {

namespace py = pybind11;
using Json = nlohmann::ordered_json;

// A document or any value of one as Python objects (needs the GIL).
py::object to_python(const Json& value);

// An index or a value of a command: int, float, str, bool (as 0 or 1), None,
// or a list or tuple of them. Anything else is a TypeError, an int beyond 64
// bits a ValueError.
Json command_value(py::handle object, const char* name);
// An index: an int or a list or tuple of ints.
Json command_index(py::handle object, const char* name);

// A text argument (str only; None is a TypeError unless allowed).
std::string text_arg(py::handle object, const char* name);
std::optional<std::string> optional_text_arg(py::handle object, const char* name);
// A file-system path: str, bytes or os.PathLike.
std::string path_arg(py::handle object, const char* name);
// A whole number between low and high (bool refused).
long long int_arg(py::handle object, const char* name, long long low, long long high);
// A port number, 1 to 65535.
int port_arg(py::handle object, const char* name = "port");
// A number of seconds between low and high (int or float, finite).
double seconds_arg(py::handle object, const char* name, double low, double high);
bool bool_arg(py::handle object, const char* name);
// None, or a list/tuple/set of str.
std::optional<std::vector<std::string>> text_list_arg(py::handle object, const char* name);
// None or a callable.
py::object callable_arg(py::handle object, const char* name);

// A docstring as help() shows it well: its first paragraph (the signature) as
// written, the others flowed into lines of at most 76 characters. The text
// lives as long as the process.
const char* wrap_doc(std::string_view text);

}  // namespace quorixpy
