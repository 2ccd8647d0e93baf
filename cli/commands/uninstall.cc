/*
 * Carries out the uninstall steps in a fixed order. It first stops the core's engine and any
 * background engine, then deletes the completion file and strips wrapper lines from the start-up
 * files in each home. After that it offers to remove the data directory and removes the program
 * and its library with rm. Each step helper prints its own outcome and returns false on failure,
 * and cmd_uninstall combines the results so that every step still runs. UninstallSettings supplies
 * every path and the hooks for the core stop, the home lookup and the answer stream, so the only
 * outside state read here is HOME and SUDO_USER.
 */
#include "cli/commands/uninstall.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "cli/commands/startup_file_cleanup.h"
#include "cli/engine/launch_paths.h"
#include "cli/shell/proxy_marker.h"
#include "cli/shell/wrapper_lines.h"
#include "cli/terminal/console_output.h"
#include "core/engine_binary_search.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// Each home is checked for these names in this order; a missing file gives an empty cleanup and
// prints nothing.
constexpr const char* kStartupFiles[] = {".bashrc", ".zshrc", ".profile", ".bash_profile"};

// Deletes a file that exists; false after reporting a failure.
bool delete_file(const std::filesystem::path& path, const std::string& done_line) {
  // A missing completion file counts as already gone, so running uninstall a second time does not
  // fail here.
  if (!fs::exists(path)) return true;
  if (auto removed = fs::remove_file(path); !removed) {
    print_err(fmt::format("  ⚠️  删除失败 {}: {} (可能需要 sudo)\n", path.string(),
                          removed.error().message()));
    return false;
  }
  print_out(done_line);
  return true;
}

// An empty variable is treated like an unset one, so HOME= never gives an empty home path.
std::optional<std::string> usable_env(const char* name) {
  auto value = sys::environment_text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Example: under sudo with HOME=/root and SUDO_USER=alice whose home is /home/alice, both homes
// are cleaned. A sudo user's home equal to the first entry is not added twice, and SUDO_USER=root
// is ignored.
std::vector<std::filesystem::path> home_directories(const UninstallSettings& settings) {
  std::vector<std::filesystem::path> homes;
  if (auto home = usable_env("HOME")) homes.emplace_back(*home);
  const auto sudo_user = usable_env("SUDO_USER");
  if (sudo_user && *sudo_user != "root" && settings.home_of_user) {
    const auto home = settings.home_of_user(*sudo_user);
    if (home && !home->empty() && (homes.empty() || *home != homes.front())) homes.push_back(*home);
  }
  return homes;
}

bool clean_startup_files(const UninstallSettings& settings) {
  const std::string& program = settings.program_name;
  bool ok = true;
  for (const auto& home : home_directories(settings)) {
    for (const char* name : kStartupFiles) {
      const auto file = home / name;
      const auto cleaned = clean_startup_file(home, name, program);
      // A refused or failed rewrite marks the run unfinished, but the remaining files and homes
      // are still processed.
      if (!cleaned) {
        print_err(fmt::format(
            "  ⚠️  {} 里的 wrapper 行未能删除: {} — 请手动删掉含 `{}` "
            "的那一行\n",
            file.string(), cleaned.error(), wrapper_marker(program)));
        ok = false;
        continue;
      }
      if (cleaned->removed > 0) {
        print_out(fmt::format("  ✅ 已从 {} 移除 shell wrapper\n", file.string()));
      }
      // Kept lines that mention the wrapper are only reported; they do not make the run fail.
      for (const std::size_t line : cleaned->left_lines) {
        print_out(
            fmt::format("  ⚠️  {}:{} 含 `{}` 但不是单独的 wrapper 行，已保留；"
                        "不再需要请手动编辑这一行\n",
                        file.string(), line, wrapper_marker(program)));
      }
    }
  }
  return ok;
}

// Reads up to the newline or end of input. A null stream or an immediate end of input gives an
// empty answer, which counts as no.
std::string read_answer(std::FILE* in) {
  std::string line;
  if (in == nullptr) return line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in))
    line.push_back(static_cast<char>(c));
  return line;
}

// The question names the engine the connect hint had the user put in the
// data directory, as the removal takes it too.
std::string data_removal_question(const std::filesystem::path& dir) {
  const auto engine = engine_install_path(dir.string());
  // The is_symlink test keeps a dangling link at the engine path named, which fs::exists alone
  // would miss.
  if (!fs::exists(engine) && !fs::is_symlink(engine)) {
    return fmt::format("  是否删除配置和日志 ({})? [y/N] ", dir.string());
  }
  return fmt::format("  是否删除配置和日志 ({}, 含引擎 {})? [y/N] ", dir.string(),
                     engine.lexically_relative(dir).string());
}

bool offer_data_removal(const UninstallSettings& settings) {
  const auto& dir = settings.data_dir;
  if (!fs::exists(dir)) return true;
  print_out(data_removal_question(dir));
  std::fflush(stdout);
  const std::string line = read_answer(settings.answers);
  const auto answer = unicode::trim(line);
  // Only a trimmed y or Y removes the directory; anything else, "yes" included, keeps it.
  if (answer != "y" && answer != "Y") {
    print_out(fmt::format("  保留 {}\n", dir.string()));
    return true;
  }
  std::error_code error;
  // The error_code overload keeps a filesystem failure from throwing, so it is reported like the
  // other steps.
  std::filesystem::remove_all(dir, error);
  if (error) {
    print_err(fmt::format("  ⚠️  删除失败 {}: {} (可能需要 sudo)\n", dir.string(),
                          error.message()));
    return false;
  }
  print_out(fmt::format("  ✅ 已删除 {}\n", dir.string()));
  return true;
}

// The program and its library are removed with rm, so a failure can name
// rm's exit code.
bool remove_program_file(const std::filesystem::path& path) {
  if (!fs::exists(path)) return true;
  // A spawn failure, a non-zero exit and an unknown exit all fail the step; -1 stands for a
  // missing exit code in the message.
  auto child = process::spawn({"rm", "-f", path.string()});
  if (!child) {
    print_err(fmt::format("  ⚠️  删除失败 {}: {} — 请手动执行 sudo rm -f {}\n",
                          path.string(), child.error().message(), path.string()));
    return false;
  }
  auto status = child->wait();
  if (!status || !status->success()) {
    const int code = status ? status->code().value_or(-1) : -1;
    print_err(
        fmt::format("  ⚠️  删除失败 {} (rm 退出码 {}): 请手动执行 sudo rm -f {}\n",
                    path.string(), code, path.string()));
    return false;
  }
  print_out(fmt::format("  ✅ 已删除 {}\n", path.string()));
  return true;
}

}  // namespace

std::optional<std::filesystem::path> UninstallSettings::home_from_user_database(
    const std::string& user) {
  // sysconf can return -1 when there is no fixed limit, and a 16384-byte buffer is used then. A
  // lookup error, an unknown user or an entry without a home gives no home.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

UninstallSettings UninstallSettings::of_program(const std::optional<process::ProgramFile>& self,
                                                const char* home) {
  // Without a known program file the name is kDefaultProgramName and the directory is
  // /usr/local/bin.
  UninstallSettings settings{.program_name = self ? self->name : kDefaultProgramName,
                             .program_dir = self ? self->dir : "/usr/local/bin"};
  char data_dir[kPathCapacity];
  data_dir_of(home, settings.program_name.c_str(), data_dir);  // empty past any usable length
  settings.data_dir = data_dir;
  return settings;
}

bool cmd_uninstall(const UninstallSettings& settings) {
  const std::string& program = settings.program_name;
  print_out(fmt::format("\n  {} 卸载\n\n  ⏹️  停止代理引擎...\n", program));
  std::fflush(stdout);
  // Runs first when set, and its result is not checked; the background engine stop that follows
  // decides whether the engine counts as stopped.
  if (settings.stop_core_engine) settings.stop_core_engine();

  bool ok = true;
  if (auto stopped = stop_background_engine(settings.data_dir, settings.stop); !stopped) {
    print_err(fmt::format("  ⚠️  引擎进程仍在运行，请手动执行: {}\n",
                          stopped.error().manual_kill_command));
    ok = false;
  } else if (*stopped == EngineStopped::Unverified) {
    print_engine_stop_unverified(settings.data_dir);
    ok = false;
  } else {
    print_out("  ✅ 引擎已停止\n");
    // With the engine gone the marker names a port nobody serves: a shell
    // running the wrapper drops the proxy variables once it is gone, also
    // when the data directory stays.
    remove_proxy_marker(settings.data_dir);
  }

  // With &= on a bool, ok stays false once any step fails, while each later step still runs.
  ok &= delete_file(settings.completion_dir / program, "  ✅ 已删除 bash 补全\n");
  ok &= clean_startup_files(settings);
  ok &= offer_data_removal(settings);
  ok &= remove_program_file(settings.program_dir / program);
  ok &= remove_program_file(settings.program_dir / kProgramLibraryName);

  if (ok) {
    print_out("\n  ✅ 卸载完成！\n\n");
  } else {
    print_err("\n  ⚠️  卸载未全部完成，请按上面的提示手动处理\n\n");
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace quelt::cli
