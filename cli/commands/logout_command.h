#pragma once
// The logout command (menu item "logout"): stops the engine and checks it
// is gone, drops the account's data from the settings store (the
// connection record too) and from the core, removes the proxy marker and
// warns about proxy variables left in the shell. The account data goes
// even when an engine survives; the user then gets the manual kill
// command on standard error. A store that cannot be written keeps the login:
// the command then ends with that, naming the store and the reason, instead
// of its success line.
//
// Blocks the calling thread on the core and on the process checks (at
// worst about 7 s of pauses, through `options.sleep`).

#include <string>

#include "cli/engine/engine_stop.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

void cmd_logout(QueltCore& core, const std::string& data_dir,
                const EngineStopOptions& options = {});

}  // namespace quelt::cli
