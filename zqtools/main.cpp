#include "cli/cli.hpp"
#include "common/window_launch.hpp"

int main(int argc, char** argv) {
  // Any argument at all, even an empty one, means the command line.
  if (argc > 1) return zqtools::cli(argc, argv);
#ifdef ZQ_WITH_GUI
  return zqtools::launch_window();
#else
  // A build without the window shows the help instead.
  const char* help[] = {argv[0], "--help"};
  return zqtools::cli(2, help);
#endif
}
