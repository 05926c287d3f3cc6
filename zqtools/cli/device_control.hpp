#pragma once
// `status` reads a device through its model object; `set` switches it.
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace zqtools {

// Adds the `status` and `set` commands; their exit status goes to `status`.
void add_device_control_commands(CLI::App& app, int& status);

// A processed document as the commands print it: one JSON object (keys in
// order, null for absent values), or one "name  value" line per entry with
// the names aligned.
std::string document_text(const nlohmann::ordered_json& document, bool json);

}  // namespace zqtools
