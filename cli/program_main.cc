// The one symbol the private shared library exports: the front executable
// looks it up by name after loading the library.

#include "cli/cli_main.h"

extern "C" __attribute__((visibility("default"))) int quelt_program_main(int argc, char** argv) {
  return quelt::cli::run_program(argc, argv);
}
