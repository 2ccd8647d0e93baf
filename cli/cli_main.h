#pragma once
// The program proper: everything after the front executable's own steps
// (SIGPIPE back to default, QUELT_DETACH set, `proxy-port` answered; see
// main.cc). Sets up telemetry, runs the subcommand named by the first
// argument, or the interactive session for any other word or none.
//
// Ends the process itself for every exit code but 0; returns 0 for the
// caller to return from main.

namespace quelt::cli {

int run_program(int argc, char** argv);

}  // namespace quelt::cli
