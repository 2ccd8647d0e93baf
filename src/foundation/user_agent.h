#pragma once
// The User-Agent of every request the core sends to a panel, a subscription
// source or a configuration endpoint: derived from the application identity
// the front end declares at start-up, unless the operator's remote settings
// prescribe a template. Also three small helpers that live beside it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/named_lock.h"

namespace quelt {

// The identity cells of the core object, each taken through lock_recover
// under its field name ("app_id", "app_version", "custom_user_agent"). All
// start empty. The core owns one and passes it by reference; any thread may
// use it.
struct AppIdentity {
  Cell<std::string> app_id;
  Cell<std::string> app_version;
  Cell<std::string> custom_user_agent;  // the remote settings' template
};

// The custom template, trimmed, with its version placeholder filled, when it
// is not blank; otherwise default_user_agent of the identity. The cells are
// copied one at a time, never two held at once.
[[nodiscard]] std::string effective_user_agent(AppIdentity& identity);

// Every "{version}" (ASCII case ignored) replaced by the trimmed version, or
// "0.0.0" when that is empty; a template without it comes back unchanged.
[[nodiscard]] std::string fill_version_placeholder(std::string_view tmpl, std::string_view version);

// "{name}/{version}": the name is the next-to-last non-empty piece of the id
// split at ".", the only piece when there is one, "App" when there is none
// ("cli.linux.x" gives "linux"); the version is trimmed, "0.0.0" when empty.
[[nodiscard]] std::string default_user_agent(std::string_view app_id, std::string_view version);

// Stores both values as given and logs the derived and effective User-Agent
// at INFO.
void set_app_identity(AppIdentity& identity, std::string app_id, std::string version);

// Stores the trimmed text unless it is already stored, then logs the old and
// new value with the effective User-Agent at INFO. An empty text makes the
// default User-Agent effective again.
void set_custom_user_agent(AppIdentity& identity, std::string_view text);

// 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16.
[[nodiscard]] bool is_private_ipv4(std::array<std::uint8_t, 4> octets);

// "{first 4}***{last 4}" (characters) for a text of more than 8
// characters, "***" otherwise.
[[nodiscard]] std::string mask_secret(std::string_view text);

// The first 16 bytes of the SHA-256 of the text, as 32 lower-case hex
// digits; empty in the unlikely case the digest cannot be computed.
[[nodiscard]] std::string sha256_hex16(std::string_view text);

// The first 8 bytes of the SHA-256 of the text, as 16 lower-case hex
// digits: the short fingerprints of cache owners and panel identities.
[[nodiscard]] std::string sha256_hex8(std::string_view text);

}  // namespace quelt
