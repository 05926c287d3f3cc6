#pragma once

namespace zqtools::gui {
// Opens the main window and runs its event loop until it is closed; 0 then. Without any
// display to open it on, one line on stderr and 1.
int run_window(int argc, char** argv);
}  // namespace zqtools::gui
