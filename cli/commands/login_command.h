#pragma once
// The login command (menu item "登录"): asks for the e-mail and the hidden
// password on the prompt terminal, logs in to the operator's panel through
// the core and stores the session with the panel's address and kind. Then
// it prepares the account for use: the node fetch, the replacement of any
// engine left from earlier runs by a fresh standby engine, and, when the
// operator's settings ask for it, a delay test.
//
// The e-mail reaches the log only masked, the password never. A prompt
// that cannot run (no terminal) ends the command silently; a refused login
// prints one line and stores nothing, and so do settings that name no panel
// (kNoProviderAddressLine when no settings address is configured either).
// The login counts only once its session is stored: a store that cannot be
// written ends the command with one line naming the store and the reason.
// What follows a stored login never undoes it. Blocks the calling thread on
// the prompts and the core.

#include <functional>
#include <string>

#include "cli/commands/delay_test_command.h"
#include "cli/commands/fetch_nodes_command.h"
#include "cli/engine/engine_stop.h"
#include "cli/terminal/prompt_terminal.h"
#include "core/settings/app_settings.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

// The two steps after a stored login that other parts of the front end
// carry out. An empty member skips its step.
struct LoginFollowUps {
  // Fetches the account's node list into the store, reporting its own
  // outcome; gets the stored session JSON.
  std::function<void(QueltCore&, const std::string& data_dir, const AppSettings&,
                     const std::string& session_json)>
      fetch_nodes = &fetch_and_cache_nodes;
  // The delay test, run only when the settings switch both delay tests and
  // the automatic test after a login on, and not after a standby engine
  // that failed to start (it would only start that engine again).
  std::function<void(QueltCore&, const std::string& data_dir, const AppSettings&)> delay_test =
      [](QueltCore& core, const std::string& data_dir, const AppSettings& settings) {
        run_delay_test(core, data_dir, settings);
      };
};

struct LoginOptions {
  // The terminal the two prompts read from and draw on.
  std::function<PromptResult<PromptTerminal>()> open_terminal = &PromptTerminal::open_controlling;
  // How engines of earlier runs are stopped and the standby engine's binary
  // found; every pause goes through its sleep.
  EngineStopOptions engine{};
  LoginFollowUps follow_ups{};
};

void cmd_login(QueltCore& core, const std::string& data_dir, const AppSettings& settings);
void cmd_login(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
               const LoginOptions& options);

}  // namespace quelt::cli
