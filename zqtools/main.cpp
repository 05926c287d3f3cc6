#include <exception>
#include <iostream>

#include "cli/cli.hpp"
#include "common/window_launch.hpp"
#include "quorixlib/settings.hpp"

int main(int argc, char** argv) {
  // The one place where a failure that nothing else handled ends the
  // program: with its message and status 1, never by terminate().
  try {
    // A setting that cannot be used stops the program before it starts work.
    quorixlib::settings::check();
    // Any argument at all, even an empty one, means the command line.
    if (argc > 1) return zqtools::cli(argc, argv);
#ifdef ZQ_WITH_GUI
    return zqtools::launch_window();
#else
    // A build without the window shows the help instead.
    const char* help[] = {argv[0], "--help"};
    return zqtools::cli(2, help);
#endif
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "error: an unknown failure ended the program" << std::endl;
  }
  return 1;
}
