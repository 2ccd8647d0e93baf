#pragma once
// One line of the kind a log preview shows, carrying every sort of secret a
// reply or a subscription may hold: three passwords and two UUIDs in node
// records and a YAML field, a free token=…, a panel subscription URL with a
// ?token= query (slashes escaped as PHP panels write them) and a proxy URL
// with user info. Tests of every log site that shows documents check that
// none of the secrets survives the site's redaction.

#include <string>
#include <string_view>
#include <vector>

namespace quelt::testing {

inline constexpr std::string_view kSecretLine =
    R"([{"name":"a","password":"pw-1","uuid":"uu-1"},{"Password":"pw-2","uuid":"uu-2"}])"
    R"( password: pw-3; token=tk-1 https:\/\/p.example\/s?token=tk-2 socks5://user:pw-4@h:1)";

inline constexpr std::string_view kSecrets[] = {"pw-1", "pw-2", "pw-3", "uu-1",
                                                "uu-2", "tk-1", "tk-2", "pw-4"};

// The secrets that appear in `text`.
inline std::vector<std::string> secrets_in(std::string_view text) {
  std::vector<std::string> shown;
  for (std::string_view secret : kSecrets) {
    if (text.find(secret) != std::string_view::npos) shown.emplace_back(secret);
  }
  return shown;
}

}  // namespace quelt::testing
