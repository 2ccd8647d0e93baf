#pragma once
// The `heartbeat` subcommand: reports this device once, for the stored
// login, to the operator's device-guard endpoint and tells by text and exit
// code whether the account may use it. Asks nothing; needs no terminal.
//
// This build carries the start-up and the login check; the report itself
// waits for the core's device guard.

#include <string>

namespace quelt::cli {

// The process's exit code: 0 reported (or the device guard not configured),
// 1 the core cannot start, no login is stored, or the report cannot be made
// or read, 2 the device is restricted.
int cmd_heartbeat(const std::string& data_dir);

}  // namespace quelt::cli
