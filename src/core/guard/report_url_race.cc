#include "core/guard/report_url_race.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/redact.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "resilience/local_proxy_client.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_manage";

// Where the probes hand in the first answering URL. Only one is ever taken,
// so a later success has nowhere to go.
class RaceInbox {
 public:
  explicit RaceInbox(std::size_t probes) : probes_left_(probes) {}

  // False when a winner was taken already or the race is over.
  bool offer(const std::string& url) {
    std::lock_guard lock(mu_);
    if (closed_ || winner_) return false;
    winner_ = url;
    cv_.notify_all();
    return true;
  }
  void probe_done() {
    std::lock_guard lock(mu_);
    --probes_left_;
    cv_.notify_all();
  }
  // The winner, or none once every probe ended empty-handed, the deadline
  // passed or `stop` came. Closes the inbox.
  std::optional<std::string> take(runtime::Clock::time_point deadline,
                                  const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline,
                   [this] { return winner_.has_value() || probes_left_ == 0; });
    closed_ = true;
    return winner_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t probes_left_;            // guarded by mu_
  std::optional<std::string> winner_;  // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

void probe_report_url(const std::string& url, resilience::LocalProxyClient& client,
                      RaceInbox& inbox, std::stop_token stop) {
  std::string probe_url = url;
  while (probe_url.ends_with('/')) probe_url.pop_back();
  probe_url += '/';
  http::HttpRequest request;
  request.method = "HEAD";
  request.url = probe_url;
  request.cancel = std::move(stop);
  auto answer = client.send(std::move(request));
  if (!answer) {
    log::debug(kTarget, fmt::format("[AppManage] select_fastest_url HEAD 失败 url={} err={}",
                                    redact_sensitive(url).view(), answer.error().message));
    return;
  }
  if (!inbox.offer(url)) {
    log::debug(
        kTarget,
        fmt::format("[AppManage] select_fastest_url tx 发送失败（其他 URL 已胜出）: url={} err={}",
                    redact_sensitive(url).view(), "channel closed"));
  }
}

}  // namespace

std::string select_fastest_url(runtime::Runtime& runtime, const std::vector<std::string>& urls,
                               std::chrono::milliseconds deadline, std::stop_token stop) {
  if (urls.size() < 2) return urls.empty() ? std::string() : urls.front();
  auto client = resilience::local_proxy_client(0, 3, 2);
  if (!client) {
    log::error(kTarget, fmt::format("[AppManage] 竞速 http client 构建失败，回退首个 URL: {}",
                                    client.error().message));
    return urls.front();
  }
  auto inbox = std::make_shared<RaceInbox>(urls.size());
  for (const std::string& url : urls) {
    // The task handle is dropped: a probe outlives the race by at most its
    // own request limit.
    (void)runtime.spawn([inbox, url, client = *client](std::stop_token probe_stop) {
      probe_report_url(url, *client, *inbox, std::move(probe_stop));
      inbox->probe_done();
    });
  }
  if (auto winner = inbox->take(runtime::Clock::now() + deadline, stop)) return std::move(*winner);
  log::warn(kTarget, "[AppManage] ⚠️ 所有 URL 均超时，回退到首个",
            {{"url", redact_sensitive(urls.front()).view()}});
  return urls.front();
}

}  // namespace quelt
