#pragma once
// The program proper: everything after the front executable's own steps
// (SIGPIPE back to default, QUELT_DETACH set, `proxy-port` answered; see
// main.cc). Sets up telemetry, runs the subcommand named by the first
// argument, or the interactive session for any other word or none.
//
// Every ending, quitting the menu included, goes through exit_with_code;
// the int result only fits the library's exported entry.

namespace quelt::cli {

int run_program(int argc, char** argv);

}  // namespace quelt::cli
