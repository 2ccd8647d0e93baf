/*
 * Chooses the panel API endpoint the core starts with. choose_api_endpoint copies the list under
 * the api_endpoints lock and returns early when the list has fewer than two entries, a current
 * endpoint exists, or it runs on a runtime thread. It then tries the encrypted cache file;
 * otherwise it probes every endpoint at once on the runtime and passes the latencies to
 * pick_endpoint, which weighs failure marks under the lock. The winner becomes current and is
 * saved with the wall-clock seconds. The lock is never held during file access or probes.
 */
#include "core/settings/api_endpoint_choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/data_root.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unicode.h"
#include "platform/url_resolve.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::api_endpoint";

using Latency = std::optional<std::uint64_t>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

enum class ProbeOutcome { Reachable, RedirectLoop, ServerError };

std::string_view probe_outcome_name(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::RedirectLoop:
      return "RedirectLoop";
    case ProbeOutcome::ServerError:
      return "ServerError";
    case ProbeOutcome::Reachable:
      break;
  }
  return "Reachable";
}

// Only tab and bytes 0x20 to 0x7e pass. A Location containing any other byte is not checked for a
// loop, so that response counts as reachable unless it is a 5xx.
bool is_visible_header_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// A 3xx whose Location names the URL that answered.
bool redirects_to_itself(const http::HttpResponse& response) {
  if (response.status < 300 || response.status > 399) return false;
  const auto location = response.header("Location");
  if (!location || !is_visible_header_text(*location)) return false;
  const auto target = url::resolve_url(response.final_url, *location, url::Fragment::Drop);
  const auto self = url::normalize_url(response.final_url, url::Fragment::Drop);
  return target && self && *target == *self;
}

// Every other status counts as an answer, including 4xx and redirects elsewhere: 404 is Reachable,
// 503 is ServerError, and a 301 to the same URL is RedirectLoop.
ProbeOutcome classify_probe(const http::HttpResponse& response) {
  if (redirects_to_itself(response)) return ProbeOutcome::RedirectLoop;
  if (response.status >= 500 && response.status <= 599) return ProbeOutcome::ServerError;
  return ProbeOutcome::Reachable;
}

Latency probe_api_endpoint(http::HttpClient& client, const std::string& url, const SteadyNow& now,
                           std::stop_token stop) {
  // The clock is read before the request is built and again after it returns, so the latency
  // includes connecting. For example, 123.9 ms elapsed gives 123, because duration_cast truncates.
  const auto start = now();
  http::HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kApiEndpointProbeTimeout);
  request.connect_timeout = request.timeout.value();
  // Manual redirects make a 3xx itself the answer, which is how a self-redirect can be seen; the
  // zero body limit means no body is read.
  request.redirects = http::RedirectPolicy::manual();
  request.max_body_bytes = 0;
  request.cancel = std::move(stop);
  auto response = client.send(request);
  if (!response) {
    log::debug(kTarget, fmt::format("[ApiEndpoint] {} 探测失败: {}", redact_sensitive(url).view(),
                                    response.error().message));
    return std::nullopt;
  }
  const ProbeOutcome outcome = classify_probe(*response);
  if (outcome != ProbeOutcome::Reachable) {
    log::debug(kTarget,
               fmt::format("[ApiEndpoint] {} 探测得 HTTP {} {}", redact_sensitive(url).view(),
                           response->status, probe_outcome_name(outcome)));
    return std::nullopt;
  }
  const auto elapsed = now() - start;
  // A clock reading earlier than the start counts as 0 ms instead of failing the probe.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::filesystem::path cache_path(const QueltCore& core) {
  return std::filesystem::path(resolve_data_root(core.data_dir())) / kApiEndpointCacheFileName;
}

std::uint64_t unix_seconds(const QueltCore& core) {
  const auto since = core.options().engine_clocks.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The cached endpoint when the record is fresh and names a listed one.
std::optional<std::string> cached_endpoint(const QueltCore& core,
                                           const std::vector<std::string>& endpoints) {
  // A record that is unreadable, not UTF-8, or malformed after decryption yields none, which leads
  // to probing. A saved_at_secs later than now counts as age 0. For example, a record saved at
  // 1000 stays fresh up to now = 87399 and is stale from 87400.
  const auto text = fs::read_file(cache_path(core), kApiEndpointCacheMaxBytes);
  if (!text || !json::is_utf8(*text)) return std::nullopt;
  const auto record = json::parse(decrypt_for_storage(*text));
  if (!record || !record->is_object()) return std::nullopt;
  const json::Value* url = json::member(*record, "url");
  const auto saved_at = json::non_negative_integer(json::member(*record, "saved_at_secs"));
  if (url == nullptr || !url->is_string() || !saved_at) return std::nullopt;
  const std::uint64_t now = unix_seconds(core);
  const std::uint64_t age = now > *saved_at ? now - *saved_at : 0;
  if (age >= kApiEndpointCacheFreshSecs) return std::nullopt;
  const auto& chosen = url->get_ref<const std::string&>();
  // The URL must still be in the list as exact text, so an edited list invalidates an old choice.
  if (std::find(endpoints.begin(), endpoints.end(), chosen) == endpoints.end()) return std::nullopt;
  return chosen;
}

void save_choice(const QueltCore& core, const std::string& url) {
  json::OrderedValue record = json::OrderedValue::object();
  record["url"] = url;
  record["saved_at_secs"] = unix_seconds(core);
  auto encrypted = encrypt_for_storage(json::dump(record));
  // Failures are only logged, because the choice is already current in memory.
  if (!encrypted) {
    log::warn(kTarget, fmt::format("[ApiEndpoint] 选优结果加密失败: {}", encrypted.error()));
    return;
  }
  if (auto written = fs::write_file_atomic(cache_path(core), *encrypted); !written) {
    log::warn(kTarget,
              fmt::format("[ApiEndpoint] 选优结果持久化失败: {}", written.error().message()));
  }
}

// The fastest reachable endpoint, passing over those with a fresh failure
// mark unless every one has one; expired marks are removed on the way.
std::optional<std::string> pick_endpoint(QueltCore& core, const std::vector<std::string>& endpoints,
                                         const std::vector<Latency>& latencies) {
  // The lock is held for the whole pick, so reading and erasing marks see one state. For example,
  // with latencies A 80, B 40 and C none, and B marked 2 minutes ago, the only candidate is A and
  // A wins. If A is marked too, the candidates fall back to A and B, and B wins.
  auto state = lock_recover(core.api_endpoints, "api_endpoints");
  const std::uint64_t now_ms = core.endpoint_clock.now_ms();
  std::vector<std::size_t> reachable;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    if (latencies[i]) reachable.push_back(i);
  }
  if (reachable.empty()) return std::nullopt;
  std::vector<std::size_t> candidates;
  for (const std::size_t i : reachable) {
    const auto mark = state->failures.find(endpoints[i]);
    if (mark == state->failures.end()) {
      candidates.push_back(i);
      continue;
    }
    const std::uint64_t age = now_ms > mark->second ? now_ms - mark->second : 0;
    if (age >= kApiEndpointFailureWindowMs) {
      state->failures.erase(mark);
      candidates.push_back(i);
    }
  }
  if (candidates.empty()) {
    log::info(kTarget, "[ApiEndpoint] 全部端点近期均故障过，忽略标记按延迟选");
    candidates = reachable;
  }
  std::size_t best = candidates.front();
  // The strict less-than keeps the earlier list position when two latencies tie.
  for (const std::size_t i : candidates) {
    if (*latencies[i] < *latencies[best]) best = i;
  }
  return endpoints[best];
}

}  // namespace

std::vector<Latency> probe_api_endpoints(runtime::Runtime& runtime,
                                         const std::vector<std::string>& endpoints,
                                         const SteadyNow& monotonic_now, std::stop_token stop) {
  // One client is shared by every task through the shared_ptr, which each task keeps alive. Each
  // task carries its own index, so results arriving in any order still fill the right slot.
  auto client = std::make_shared<http::HttpClient>();
  std::vector<Latency> latencies(endpoints.size());
  runtime::JoinSet<std::pair<std::size_t, Latency>> probes(runtime);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    probes.spawn([client, url = endpoints[i], i, monotonic_now](std::stop_token task_stop) {
      return std::pair(i, probe_api_endpoint(*client, url, monotonic_now, std::move(task_stop)));
    });
  }
  while (!probes.empty()) {
    auto next = probes.join_next(stop);
    // Stops at the first join that yields no result at any level. Slots not yet filled stay none,
    // and pick_endpoint treats them as unreachable.
    if (!next || !*next || !**next) break;
    const auto& [index, latency] = ***next;
    latencies[index] = latency;
  }
  return latencies;
}

void choose_api_endpoint(QueltCore& core) {
  std::vector<std::string> endpoints;
  bool has_current = false;
  {
    auto state = lock_recover(core.api_endpoints, "api_endpoints");
    endpoints = state->endpoints;
    has_current = state->current.has_value();
  }
  if (endpoints.size() < 2 || has_current) return;
  if (core.runtime().is_runtime_thread()) {
    log::debug(kTarget, "[ApiEndpoint] 处于异步上下文，跳过启动探测（轮换仍生效）");
    return;
  }
  // A cache hit does not rewrite the file, so the day of freshness counts from the probe that
  // stored it.
  if (auto cached = cached_endpoint(core, endpoints)) {
    log::info(kTarget,
              fmt::format("[ApiEndpoint] 命中缓存端点: {}", redact_sensitive(*cached).view()));
    lock_recover(core.api_endpoints, "api_endpoints")->current = std::move(*cached);
    return;
  }
  log::info(kTarget, fmt::format("[ApiEndpoint] 开始并行探测 {} 个端点", endpoints.size()));
  const SteadyNow now = [&core] { return core.monotonic_now(); };
  auto probed = core.runtime().block_on([&](std::stop_token stop) {
    return probe_api_endpoints(core.runtime(), endpoints, now, std::move(stop));
  });
  // If block_on fails, every endpoint counts as unreachable and the warning below is logged.
  const std::vector<Latency> latencies =
      probed ? std::move(*probed) : std::vector<Latency>(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    log::info(kTarget,
              fmt::format("[ApiEndpoint] {} 延迟={}", redact_sensitive(endpoints[i]).view(),
                          latencies[i] ? fmt::format("{}ms", *latencies[i]) : "不可达"));
  }
  const auto chosen = pick_endpoint(core, endpoints, latencies);
  if (!chosen) {
    log::warn(kTarget,
              "[ApiEndpoint] ⚠️ 全部端点探测失败，交由请求期轮换逐个尝试");
    return;
  }
  log::info(kTarget, fmt::format("[ApiEndpoint] ✅ 选中 {}", redact_sensitive(*chosen).view()));
  // The endpoint is made current before saving, so a failed save never undoes the choice.
  lock_recover(core.api_endpoints, "api_endpoints")->current = *chosen;
  save_choice(core, *chosen);
}

}  // namespace quelt
