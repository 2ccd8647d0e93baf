/*
 * Builds the program name and the data directory path into fixed, caller-owned buffers using only
 * C string calls, with no allocation. program_name_of picks the last usable component of argument
 * 0, and data_dir_of joins a home directory, "/." and that name through concat, as join_path does
 * with "/". Each writer either fills `out` whole or leaves it empty and returns false.
 */
#include "cli/engine/launch_paths.h"

#include <cstdlib>
#include <cstring>

#include "cli/terminal/plain_text.h"

namespace quelt::cli {
namespace {

// Needs room for the NUL as well: 4095 bytes of text fit and 4096 do not, in which case `out`
// becomes an empty string.
bool concat(char (&out)[kPathCapacity], const char* a, const char* b, const char* c) {
  const std::size_t la = std::strlen(a);
  const std::size_t lb = std::strlen(b);
  const std::size_t lc = std::strlen(c);
  if (la + lb + lc >= kPathCapacity) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb);
  std::memcpy(out + la + lb, c, lc);
  out[la + lb + lc] = '\0';
  return true;
}

}  // namespace

void program_name_of(const char* argv0, char (&out)[kPathCapacity]) {
  // The last component that is neither empty nor ".", as a path library's
  // "file name" sees it: "a/b/" and "a/b/." name b, "a/.." and "/" name nothing.
  const char* last = nullptr;
  std::size_t last_size = 0;
  // Example: for "a/b/." the loop sees a, b and "."; it skips "." so `last` stays at b. A null
  // argv0 is read as "" and leaves `last` null.
  for (const char* p = argv0 != nullptr ? argv0 : ""; *p != '\0';) {
    const char* slash = std::strchr(p, '/');
    const std::size_t size =
        slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    if (size > 0 && !(size == 1 && p[0] == '.')) {
      last = p;
      last_size = size;
    }
    p += size;
    if (*p == '/') ++p;
  }
  // ".." is refused only as the last usable component, so "a/.." falls back to the default name;
  // `last_size` must leave a byte for the NUL.
  const bool usable = last != nullptr && !(last_size == 2 && last[0] == '.' && last[1] == '.') &&
                      last_size < kPathCapacity;
  if (!usable) {
    std::memcpy(out, kDefaultProgramName, sizeof kDefaultProgramName);
    return;
  }
  std::memcpy(out, last, last_size);
  out[last_size] = '\0';
}

const char* home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_utf8_bytes(home, std::strlen(home))) return "/root";
  return home;
}

bool data_dir_of(const char* home, const char* argv0, char (&out)[kPathCapacity]) {
  char name[kPathCapacity];
  // The name always fits because program_name_of falls back, so only the join can fail.
  program_name_of(argv0, name);
  return concat(out, home, "/.", name);
}

bool join_path(const char* dir, const char* name, char (&out)[kPathCapacity]) {
  return concat(out, dir, "/", name);
}

}  // namespace quelt::cli
