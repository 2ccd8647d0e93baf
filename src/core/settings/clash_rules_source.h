#pragma once
// One operator rule template of the remote app settings (an item of
// `clashRulesUrls`); the core's cached_clash_rules cell holds them in the
// settings' order for the remote rule refresh. The settings reader
// normalises the texts, so `mode` and `priority` hold one of two words.

#include <string>

namespace quelt {

struct ClashRulesSource {
  // Address of the template document; never empty once read.
  std::string url{};
  std::string name{};
  // "merge", or "replace": the template drops what earlier ones gave.
  std::string mode{"merge"};
  // "high", or "low": the template's rules go after every high one.
  std::string priority{"high"};

  bool operator==(const ClashRulesSource&) const = default;
};

}  // namespace quelt
