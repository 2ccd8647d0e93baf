#pragma once
// The SSPanel subscription entries of the remote app settings, held by the
// core. (The SSPanel panel settings are panel::SSPanelMetronConfig.)

#include <string>

namespace quelt {

// One SSPanel subscription setting: three texts.
struct SspanelSubscriptionEntry {
  std::string name{};
  std::string kind{};
  std::string value{};
};

}  // namespace quelt
