#pragma once
// SSPanel records held by the core: the panel configuration stored by the
// SSPanel set-up, and the subscription entries of the remote app settings.
// The panel-access subsystem extends them.

#include <string>

namespace quelt {

struct SspanelConfig {
  std::string base_url{};
};

// One SSPanel subscription setting: three texts.
struct SspanelSubscriptionEntry {
  std::string name{};
  std::string kind{};
  std::string value{};
};

}  // namespace quelt
