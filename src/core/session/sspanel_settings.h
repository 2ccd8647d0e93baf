#pragma once
// Where an SSPanel panel publishes subscription documents, as the remote app
// settings give it; held by the core for the subscription candidates. (The
// SSPanel panel settings themselves are panel::SSPanelMetronConfig.)

#include <string>
#include <vector>

namespace quelt {

// One subscription host: the candidate URL is built from these three texts.
struct SspanelSubscriptionSource {
  std::string domain{};
  std::string path{};
  std::string params{};
  bool operator==(const SspanelSubscriptionSource&) const = default;
};

struct SspanelSubscriptionConfig {
  std::vector<SspanelSubscriptionSource> sources{};
  bool enabled = false;
  bool operator==(const SspanelSubscriptionConfig&) const = default;
};

}  // namespace quelt
