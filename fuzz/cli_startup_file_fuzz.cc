// A shell start-up file is the user's own text: any content must come back
// with whole lines taken out and nothing else changed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/shell/wrapper_lines.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(cli_startup_file_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = quelt::cli::take_out_wrapper_lines(text, "qc");
  if (lines.removed == 0 && lines.kept != text) __builtin_trap();
  // Each removed line held at least the wrapper command itself.
  constexpr std::size_t kWrapperSize = sizeof("eval \"$(qc shell-init)\"") - 1;
  if (text.size() < lines.kept.size() + lines.removed * kWrapperSize) __builtin_trap();
  for (std::size_t i = 1; i < lines.left_lines.size(); ++i) {
    if (lines.left_lines[i] <= lines.left_lines[i - 1]) __builtin_trap();
  }
  return 0;
}
