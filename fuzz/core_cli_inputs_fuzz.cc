// Texts the front end gets from outside and hands to the core: a published
// version, a downloaded signature file, a node-list result and a stored
// preferences file. Any text must give a value, never a crash or a hang.
//
// Input: the first byte picks the reader; the rest is the text. For
// versions, the text is split at its first newline into the two versions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/cli_support.h"
#include "core/ui_prefs.h"
#include "core/update_signature.h"
#include "core/version_compare.h"
#include "fuzz/fuzz_target.h"

namespace quelt::fuzz::core_cli_inputs_fuzz {

// RFC 8032 section 7.1, test 1 public key.
constexpr unsigned char kKey[32] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// A private directory for the preferences file, removed at exit.
class PrefsDir {
 public:
  PrefsDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelt-fuzz-prefs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~PrefsDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& prefs_dir() {
  static const PrefsDir dir;
  return dir.path();
}

}  // namespace quelt::fuzz::core_cli_inputs_fuzz

QUELT_FUZZ_TARGET(core_cli_inputs_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const std::size_t newline = text.find('\n');
      const std::string_view a = text.substr(0, newline);
      const std::string_view b =
          newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
      (void)quelt::compare_versions(a, b);
      break;
    }
    case 1:
      (void)quelt::verify_update_signature(
          "package", text, std::string_view(reinterpret_cast<const char*>(kKey), sizeof kKey));
      break;
    case 2:
      (void)quelt::read_failed_source_names(text);
      break;
    case 3: {
      {
        std::ofstream out(quelt::ui_prefs_path(prefs_dir()), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      quelt::Cell<quelt::EngineSession> session;
      quelt::restore_ui_prefs(prefs_dir(), session);
      break;
    }
  }
  return 0;
}
