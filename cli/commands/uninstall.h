#pragma once
// `uninstall`: stops the engine (with the proxy marker once the engine is
// seen gone, as a disconnect does), deletes the bash completion, the shell
// wrapper lines in the start-up files of the user (and of the user behind
// sudo), the data directory when the user agrees (the question names the
// engine put there, which goes with it), and the program and its library.
// No step stops the run: each reports its outcome and the next one runs;
// after any failure the closing line is a warning instead of the success
// line.
//
// Only what is ours goes: every name comes from the program's own file
// (never from argv[0], so `exec -a tool` cannot take a bin/tool with it),
// an engine binary beside the program is the user's and stays, and in a
// start-up file only the documented wrapper line standing on its own is
// removed (startup_file_cleanup.h); other lines that mention it are pointed
// out for the user to edit.
//
// Every system path comes from the settings, so tests run it inside a
// temporary directory.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/engine/engine_stop.h"
#include "platform/own_program.h"

namespace quelt::cli {

struct UninstallSettings {
  std::string program_name{};
  std::filesystem::path data_dir{};
  // The directory of the program and of the program library beside it.
  std::filesystem::path program_dir{};
  std::filesystem::path completion_dir = "/etc/bash_completion.d";
  // The core's own engine stop (create the core, stop, release); unset: skipped.
  std::function<void()> stop_core_engine{};
  // The home directory of a user from the user database; empty when unknown.
  std::function<std::optional<std::filesystem::path>(const std::string& user)> home_of_user =
      home_from_user_database;
  EngineStopOptions stop{};
  // Where the yes/no answer is read from.
  std::FILE* answers = stdin;

  static std::optional<std::filesystem::path> home_from_user_database(const std::string& user);
  // For the program file `self` (/usr/local/bin/quelt-cli when unknown):
  // its name and directory, and the data directory "{home}/.{name}".
  static UninstallSettings of_program(const std::optional<process::ProgramFile>& self,
                                      const char* home);
};

// True when every step succeeded (the process then ends with 0, else 1).
[[nodiscard]] bool cmd_uninstall(const UninstallSettings& settings);

}  // namespace quelt::cli
