#pragma once
// The windows and budgets of the remote rule refresh. The defaults are the
// program's; tests shrink or move them through CoreOptions::remote_rules.

#include <chrono>

namespace quelt {

struct RemoteRuleTimings {
  // A cached body younger than this is reused without a request.
  std::chrono::milliseconds freshness_window{std::chrono::hours(6)};
  // No download starts once this much of a refresh has passed.
  std::chrono::milliseconds refresh_budget{std::chrono::seconds(45)};
  // An operator template not yet downloaded by this process is fetched
  // anyway once its cached body is this old.
  std::chrono::milliseconds first_fetch_after{std::chrono::seconds(60)};
  // Whole-request limits of one download: the usual one, and the shorter
  // one of a forced download that has a cached body to fall back on.
  std::chrono::seconds download_timeout{15};
  std::chrono::seconds forced_download_timeout{6};
};

}  // namespace quelt
