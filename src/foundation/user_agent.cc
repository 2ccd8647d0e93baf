/*
 * Builds the User-Agent from the identity cells. A non-blank custom template wins, with each
 * version placeholder filled; otherwise a name taken from the app id is joined with the version.
 * The setters store into the cells and then log effective_user_agent, which reads the cells again.
 * The rest are independent helpers: private IPv4 ranges, secret masking and short SHA-256
 * fingerprints.
 */
#include "foundation/user_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/hex_text.h"
#include "platform/ascii_text.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core";
constexpr std::string_view kPlaceholder = "{version}";

// Copies the string while the guard from lock_recover lives, which is only until the end of this
// statement, so a caller never holds two cells at once.
std::string copy_cell(Cell<std::string>& cell, std::string_view name) {
  return *lock_recover(cell, name);
}

// Both the placeholder fill and the default agent use this, so a blank version gives "0.0.0"
// either way.
std::string_view version_text(std::string_view version) {
  const std::string_view trimmed = unicode::trim(version);
  return trimmed.empty() ? std::string_view("0.0.0") : trimmed;
}

}  // namespace

std::string fill_version_placeholder(std::string_view tmpl, std::string_view version) {
  // ifind ignores ASCII case, so "{VERSION}" matches too; with no match the template comes back
  // untouched and the version is never read.
  std::size_t at = ascii::ifind(tmpl, kPlaceholder);
  if (at == std::string_view::npos) return std::string(tmpl);
  const std::string_view filled = version_text(version);
  std::string out;
  std::size_t from = 0;
  // Copies the text before each match, then the filled version, then resumes after the match: "ua
  // {version}/{Version}" with " 2.1 " gives "ua 2.1/2.1".
  for (; at != std::string_view::npos; at = ascii::ifind(tmpl, kPlaceholder, from)) {
    out += tmpl.substr(from, at - from);
    out += filled;
    from = at + kPlaceholder.size();
  }
  out += tmpl.substr(from);
  return out;
}

std::string default_user_agent(std::string_view app_id, std::string_view version) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  // dot falls back to the size when no dot remains, which ends the loop; empty pieces from
  // doubled, leading or trailing dots are skipped, so "a..b." gives a and b and an empty id gives
  // none.
  while (from <= app_id.size()) {
    const std::size_t dot = std::min(app_id.find('.', from), app_id.size());
    if (dot > from) pieces.push_back(app_id.substr(from, dot - from));
    from = dot + 1;
  }
  std::string_view name = "App";
  // "com.example.app" gives "example"; a lone piece such as "cli" is used as it is.
  if (pieces.size() >= 2) {
    name = pieces[pieces.size() - 2];
  } else if (pieces.size() == 1) {
    name = pieces[0];
  }
  return fmt::format("{}/{}", name, version_text(version));
}

std::string effective_user_agent(AppIdentity& identity) {
  const std::string custom = copy_cell(identity.custom_user_agent, "custom_user_agent");
  const std::string_view trimmed = unicode::trim(custom);
  if (!trimmed.empty()) {
    return fill_version_placeholder(trimmed, copy_cell(identity.app_version, "app_version"));
  }
  const std::string app_id = copy_cell(identity.app_id, "app_id");
  return default_user_agent(app_id, copy_cell(identity.app_version, "app_version"));
}

void set_app_identity(AppIdentity& identity, std::string app_id, std::string version) {
  // The derived agent and the logged copies are taken before the moves below empty app_id and
  // version.
  const std::string derived = default_user_agent(app_id, version);
  const std::string logged_id = app_id;
  const std::string logged_version = version;
  *lock_recover(identity.app_id, "app_id") = std::move(app_id);
  *lock_recover(identity.app_version, "app_version") = std::move(version);
  log::info(kTarget,
            fmt::format("[QueltCore] set_app_identity 完成 app_id={} app_version={} "
                        "derived_ua={} effective={}",
                        logged_id, logged_version, derived, effective_user_agent(identity)));
}

void set_custom_user_agent(AppIdentity& identity, std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  std::string previous;
  {
    auto stored = lock_recover(identity.custom_user_agent, "custom_user_agent");
    // An unchanged value returns here without logging.
    if (*stored == trimmed) return;
    previous = std::exchange(*stored, std::string(trimmed));
  }
  // Logged only after the block has closed, because effective_user_agent takes the same cell
  // again.
  log::info(kTarget, fmt::format("[QueltCore] customUserAgent 更新: {} -> {}（生效 UA={}）",
                                 previous, trimmed, effective_user_agent(identity)));
}

bool is_private_ipv4(std::array<std::uint8_t, 4> octets) {
  const std::uint8_t a = octets[0];
  const std::uint8_t b = octets[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

std::string mask_secret(std::string_view text) {
  const std::size_t chars = unicode::char_count(text);
  // Counted by unicode::char_count, not in bytes: "abcdefghij" gives "abcd***ghij", and a text of
  // exactly 8 characters gives only "***".
  if (chars <= 8) return "***";
  // The last four characters start after the first chars - 4 of them.
  const std::size_t tail_start = unicode::truncate_chars(text, chars - 4).size();
  return fmt::format("{}***{}", unicode::truncate_chars(text, 4), text.substr(tail_start));
}

namespace {

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  auto digest = crypto::sha256(text);
  if (!digest) return {};
  // The raw digest is cut to the prefix before hex encoding, so 16 bytes become 32 digits.
  return lower_hex(std::string_view(*digest).substr(0, bytes));
}

}  // namespace

std::string sha256_hex16(std::string_view text) { return sha256_hex_prefix(text, 16); }

std::string sha256_hex8(std::string_view text) { return sha256_hex_prefix(text, 8); }

}  // namespace quelt
