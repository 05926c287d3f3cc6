// The window program that `zqtools` without arguments starts.
#include "gui/run_window.hpp"

int main(int argc, char** argv) { return zqtools::gui::run_window(argc, argv); }
