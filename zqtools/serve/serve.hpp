#pragma once
// The `serve` command: a service that reads every device on a schedule and
// offers what it read over HTTP (Prometheus metrics, a JSON device list).
#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `serve` command; its exit status goes to `status`.
void add_serve_command(CLI::App& app, int& status);
}  // namespace zqtools
