// The front end's settings store and proxy marker are files any process of
// the user can write: a damaged or hostile one must read as a record (or
// port) or be refused, and every record read must write out and read back
// as itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/cli_config.h"
#include "cli/shell/marker_probe.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(cli_store_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::uint16_t port = quelt::cli::parse_marker_port(text.data(), text.size());
  (void)port;

  auto config = quelt::cli::parse_cli_config(text);
  if (!config) return 0;
  if (config->port == 0 || config->api_port == 0) __builtin_trap();
  auto again = quelt::cli::parse_cli_config(quelt::cli::cli_config_json(*config));
  if (!again || *again != *config) __builtin_trap();
  return 0;
}
