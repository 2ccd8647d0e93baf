#pragma once
// What the user is told about the proxy environment of the shell: the hint
// after a connect (how programs in this shell reach the proxy) and the
// warning after a disconnect when the shell still carries proxy variables
// that point to this machine. Both read the process environment; the
// callers print the text on standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::cli {

enum class ProxyMode { SystemProxy, Tun };

// The hint after a connect on `port`. With the shell wrapper loaded in the
// parent shell (_QUELT_WRAPPER set) it is one line; without it, a red box
// with the ways to make the proxy take effect, naming `program_name`.
std::string connected_hint_text(std::uint16_t port, ProxyMode mode, std::string_view program_name);

// The warning, when one of the six proxy variables (http_proxy, https_proxy,
// all_proxy, HTTP_PROXY, HTTPS_PROXY, ALL_PROXY) holds "127.0.0.1" or
// "localhost" and the wrapper has not backed up the shell's own values
// (_QUELT_BAK_HTTP_set unset). Empty otherwise.
std::optional<std::string> stale_proxy_env_warning();

}  // namespace quelt::cli
