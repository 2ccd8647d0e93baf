/*
 * Copies a program and gives the copy file capabilities by running setcap. Instead of doing so it
 * returns a reason when this process is not root, setcap cannot be found, the copy or the mode
 * change fails, or setcap exits unsuccessfully.
 */
#include "support/file_capabilities.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/process.h"

namespace quelt::testing {

std::expected<void, std::string> copy_with_capabilities(const std::filesystem::path& program,
                                                        const std::filesystem::path& copy,
                                                        std::string_view capabilities) {
  // An effective UID of 0 is required before anything is copied.
  if (::geteuid() != 0) return std::unexpected("setting file capabilities needs root");
  // setcap lives in sbin, which an ordinary PATH may leave out.
  const char* path = std::getenv("PATH");
  // The sbin directories go after the caller's PATH, so a setcap found earlier on PATH still comes
  // first.
  const std::optional<std::filesystem::path> setcap = process::find_in_path(
      "setcap", std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  if (!setcap) return std::unexpected("setcap is not installed (libcap2-bin)");
  std::error_code error;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) return std::unexpected("copying " + program.string() + ": " + error.message());
  // Mode 0755: rwx for the owner, r-x for group and others.
  std::filesystem::permissions(
      copy,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec,
      error);
  if (error) return std::unexpected("making " + copy.string() + " executable: " + error.message());
  // setcap gets no stdin and at most 30 seconds. When it exits unsuccessfully, its stderr becomes
  // the reason.
  const auto ran = process::run({setcap->string(), std::string(capabilities), copy.string()},
                                {.stdin_mode = process::Stdio::null()}, std::chrono::seconds(30));
  if (!ran) return std::unexpected("running setcap: " + ran.error().message());
  if (!ran->status.success()) return std::unexpected("setcap refused: " + ran->err);
  return {};
}

}  // namespace quelt::testing
