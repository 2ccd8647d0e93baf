#pragma once
// Where a settings section's own document can be fetched from: an HTTP(S)
// URL, or a domain whose DNS TXT record carries it. Both empty: the section
// has no remote source.

#include <string>

namespace quelt {

struct RemoteSourceRef {
  std::string url{};
  std::string dns{};
  // The fetched text is enciphered for storage and decrypted before use.
  bool encrypted = false;

  [[nodiscard]] bool empty() const { return url.empty() && dns.empty(); }
  bool operator==(const RemoteSourceRef&) const = default;
};

}  // namespace quelt
