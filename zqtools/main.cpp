#include <iostream>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  // Any argument at all, even an empty one, means the command line.
  if (argc > 1) return zqtools::cli(argc, argv);
  // The window arrives later; until then the bare program shows its help.
  const char* help[] = {argv[0], "--help"};
  return zqtools::cli(2, help);
}
