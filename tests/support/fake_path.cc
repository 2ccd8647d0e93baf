/*
 * Creates a temporary directory, puts it first on PATH through an EnvGuard, and writes executable
 * scripts into it.
 */
#include "support/fake_path.h"

#include <cstdlib>
#include <string>

namespace quelt::testing {
namespace {

std::string path_with_first(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  std::string path = dir.native();
  if (old != nullptr && *old != '\0') path += std::string(":") + old;
  return path;
}

}  // namespace

// dir_ is declared before path_guard_, so it already exists when its path is read here. With no
// PATH, or an empty one, PATH becomes just the directory.
FakePath::FakePath() : dir_(), path_guard_("PATH", path_with_first(dir_.path())) {}

std::filesystem::path FakePath::add_script(std::string_view name, std::string_view text) {
  std::filesystem::path script = dir_ / name;
  write_text_file(script, text);
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  return script;
}

}  // namespace quelt::testing
