/*
 * Downloads extra subscription sources for the extra-subscription merge. Every download goes
 * through fetch_source_with_timeout, which runs the subscription fetcher as a runtime task under
 * the core's extra_source_deadline. fetch_and_log_source wraps that call with a closing log line
 * and turns the result into a node list by way of the per-source result JSON. Operator sources are
 * fetched one per call. User entries are split into inline ones, parsed in place, and network
 * ones, which are spawned together, joined in request order and matched back to the entries in the
 * same order. source_fetch_callbacks binds both paths to one core.
 */
#include "core/sources/source_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/quelt_core.h"
#include "core/session/fetch_result_nodes.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "subscription/header_info.h"
#include "subscription/node_list_parse.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::source_fetch";

// Loopback only; callers pass a non-zero port, since each of them checks for 0 before calling.
std::string local_proxy_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The node objects of a download, read back from its per-source result
// JSON: what every caller counts and merges.
NodeList nodes_of_result(const subscription::SubscriptionFetchResult& result) {
  // Goes through the same result JSON that the merge reads, so the counts logged here match the
  // nodes that are merged.
  return parse_nodes_from_fetch_result(source_fetch_result_json(result));
}

// Which log line a download ends with.
enum class SourceKind { Operator, UserEntry };

// One download with its closing log line; an operator source's line also
// counts the headers it sent.
SourceFetchOutcome fetch_and_log_source(QueltCore& core, SourceDownload download, SourceKind kind,
                                        std::stop_token stop = {}) {
  // The timer, the route, the header count and the redacted URL are all taken before `download` is
  // moved into the fetch.
  const auto start = runtime::Clock::now();
  const bool via_proxy = download.proxy.has_value();
  const std::size_t header_count = download.headers.size();
  const std::string shown_url = redact_sensitive(download.url).str();
  auto fetched = fetch_source_with_timeout(core, std::move(download), std::move(stop));
  if (!fetched) {
    log::warn(kTarget, "[三方订阅] 单源拉取失败",
              {{"url", shown_url},
               {"via_proxy", via_proxy},
               {"elapsed_ms", runtime::elapsed_ms(start)},
               {"error", fetched.error()}});
    return std::unexpected(std::move(fetched.error()));
  }
  NodeList nodes = nodes_of_result(*fetched);
  std::vector<log::Field> fields = {{"url", shown_url}, {"via_proxy", via_proxy}};
  // The header count is logged only for operator sources; user entries are sent without custom
  // headers.
  if (kind == SourceKind::Operator) fields.emplace_back("headers", header_count);
  fields.emplace_back("nodes", nodes.size());
  fields.emplace_back("elapsed_ms", runtime::elapsed_ms(start));
  log::info(kTarget, "[三方订阅] 单源拉取完成", std::move(fields));
  return nodes;
}

// Starts every download before awaiting any; the outcomes follow the
// requests whatever order the tasks end in.
std::vector<SourceFetchOutcome> spawn_source_fetch_tasks(
    QueltCore& core, std::span<const SourceFetchRequest> requests, const std::string& user_agent,
    const std::optional<std::string>& proxy) {
  // All tasks are spawned before any is joined, so the downloads overlap. Joining in vector order
  // keeps outcome k aligned with request k, whichever task ends first.
  std::vector<runtime::Task<SourceFetchOutcome>> tasks;
  tasks.reserve(requests.size());
  for (const SourceFetchRequest& request : requests) {
    // Every request that asks for the proxy shares the single route decided by the caller; the
    // others go direct.
    SourceDownload download{.url = request.url,
                            .user_agent = user_agent,
                            .proxy = request.use_proxy ? proxy : std::nullopt};
    // `download` is captured by value because the loop's local dies before the task runs. `core`
    // is captured by reference, which is sound because every task is joined before this function
    // returns.
    tasks.push_back(core.runtime().spawn([&core, download](std::stop_token stop) {
      return fetch_and_log_source(core, download, SourceKind::UserEntry, std::move(stop));
    }));
  }
  std::vector<SourceFetchOutcome> outcomes;
  outcomes.reserve(tasks.size());
  for (runtime::Task<SourceFetchOutcome>& task : tasks) {
    // A task that fails to produce a value still yields an error outcome in its position, so the
    // later outcomes do not shift.
    auto joined = task.join();
    if (joined) {
      outcomes.push_back(std::move(*joined));
    } else {
      outcomes.push_back(
          std::unexpected(fmt::format("拉取任务异常: {}", joined.error().message())));
    }
  }
  return outcomes;
}

// An entry without a dedupe setting is deduplicated.
bool entry_dedupe(const UserSubEntryFfi& entry) { return entry.dedupe.value_or(true); }

}  // namespace

std::string source_fetch_result_json(const subscription::SubscriptionFetchResult& result) {
  // An ordered object, so the keys come out as nodes_json, header_info, node_count.
  json::OrderedValue object = json::OrderedValue::object();
  object["nodes_json"] = result.nodes_json;
  object["header_info"] = subscription::header_info_to_json(result.header_info);
  object["node_count"] = result.node_count;
  return json::dump(object);
}

std::expected<subscription::SubscriptionFetchResult, std::string> fetch_source_with_timeout(
    QueltCore& core, SourceDownload download, std::stop_token stop) {
  // The task owns the download: after the deadline it is left to notice
  // its stop on its own.
  auto outcome = core.runtime().with_timeout(
      core.options().extra_source_deadline,
      [download = std::move(download)](std::stop_token cancel) {
        const subscription::SubscriptionFetcher fetcher;
        return fetcher.fetch(download.url, download.user_agent, download.headers, download.proxy,
                             std::nullopt, std::move(cancel));
      },
      std::move(stop));
  if (!outcome) {
    if (outcome.error().kind == runtime::TaskError::Kind::TimedOut) {
      return std::unexpected(std::string("拉取超时"));
    }
    return std::unexpected(fmt::format("拉取任务异常: {}", outcome.error().message()));
  }
  // The fetcher ran to completion but failed; its own error text is passed on.
  if (!*outcome) return std::unexpected(outcome->error().text());
  return std::move(**outcome);
}

std::optional<std::string> fetch_proxy_for_source(QueltCore& core) {
  // The host's injected port takes precedence; the engine is consulted only when that port is 0.
  const std::uint16_t injected = *lock_recover(core.external_proxy_port, "external_proxy_port");
  if (injected != 0) {
    log::info(kTarget, "[三方订阅] 经壳注入的本机端口拉取", {{"port", injected}});
    return local_proxy_url(injected);
  }
  const bool running = core.read_engine()->state().kind == engine::EngineState::Kind::Running;
  if (!running) {
    log::warn(kTarget, "[三方订阅] useProxyOnFetch 已开启但引擎未运行，本次直连");
    return std::nullopt;
  }
  const std::uint16_t mixed_port = lock_recover(core.session, "session")->mixed_port;
  if (mixed_port == 0) {
    log::warn(kTarget, "[三方订阅] useProxyOnFetch 已开启但混合端口为 0，本次直连");
    return std::nullopt;
  }
  log::info(kTarget, "[三方订阅] 经本机混合端口拉取", {{"port", mixed_port}});
  return local_proxy_url(mixed_port);
}

SourceFetchOutcome fetch_extra_source(QueltCore& core, const ExtraSourceRequest& request) {
  // The route is decided on each call, and only when the request asks for the proxy. Headers with
  // an empty name are dropped, while an empty value is still sent.
  SourceDownload download{.url = request.url, .user_agent = effective_user_agent(core.identity)};
  for (const CustomHeader& header : request.headers) {
    if (!header.key.empty()) download.headers.push_back({header.key, header.value});
  }
  if (request.use_proxy) download.proxy = fetch_proxy_for_source(core);
  return fetch_and_log_source(core, std::move(download), SourceKind::Operator);
}

std::vector<SourceFetchOutcome> fetch_user_subs_parallel(
    QueltCore& core, std::span<const SourceFetchRequest> requests) {
  // An empty request list decides no route, writes no log and returns no outcomes.
  if (requests.empty()) return {};
  const std::string user_agent = effective_user_agent(core.identity);
  // The route is looked up once, and only when at least one request asks for it, so all-direct
  // batches never query the engine.
  const auto proxied = static_cast<std::size_t>(std::count_if(
      requests.begin(), requests.end(), [](const SourceFetchRequest& r) { return r.use_proxy; }));
  const std::optional<std::string> proxy =
      proxied != 0 ? fetch_proxy_for_source(core) : std::nullopt;
  log::info(kTarget, "[三方订阅] 并行拉取用户订阅",
            {{"sources", requests.size()}, {"via_proxy", proxied}});

  const auto start = runtime::Clock::now();
  std::vector<SourceFetchOutcome> outcomes =
      spawn_source_fetch_tasks(core, requests, user_agent, proxy);
  const auto failed = static_cast<std::size_t>(std::count_if(
      outcomes.begin(), outcomes.end(), [](const SourceFetchOutcome& o) { return !o; }));
  log::info(kTarget, "[三方订阅] 并行拉取结束",
            {{"sources", outcomes.size()},
             {"failed", failed},
             {"elapsed_ms", runtime::elapsed_ms(start)}});
  return outcomes;
}

UserSubFetchReport fetch_user_sub_entries(QueltCore& core,
                                          const std::vector<UserSubEntryFfi>& entries) {
  // `enabled` keeps every enabled entry in order, and `requests` holds only the non-inline ones in
  // that same order. For example, entries [A inline, B url, C url] give the requests [B, C].
  std::vector<const UserSubEntryFfi*> enabled;
  std::vector<SourceFetchRequest> requests;
  for (const UserSubEntryFfi& entry : entries) {
    if (!entry.enabled) continue;
    enabled.push_back(&entry);
    if (entry.kind != "inline") {
      requests.push_back({.url = entry.url, .use_proxy = entry.use_proxy_on_fetch.value_or(false)});
    }
  }
  std::vector<SourceFetchOutcome> outcomes = fetch_user_subs_parallel(core, requests);

  UserSubFetchReport report;
  std::size_t next_outcome = 0;
  for (const UserSubEntryFfi* entry : enabled) {
    ++report.attempted;
    const bool is_inline = entry->kind == "inline";
    // Inline entries carry their document in `url` and are parsed here. Network entries take the
    // next outcome in turn, so in [A inline, B, C] B gets outcomes[0] and C gets outcomes[1]. A
    // missing outcome becomes an error rather than an out-of-range read.
    SourceFetchOutcome outcome =
        is_inline ? subscription::parse_subscription_to_json(entry->url)
        : next_outcome < outcomes.size()
            ? std::move(outcomes[next_outcome++])
            : SourceFetchOutcome(std::unexpected(std::string("拉取结果缺位")));
    // A failed fetch counts in both fetch_failed and failed_sources but gets no fetched_counts
    // entry and no batch.
    if (!outcome) {
      ++report.fetch_failed;
      ++report.failed_sources;
      report.failed_source_names.push_back(entry->name);
      log::warn(kTarget, "[三方订阅] 用户条目取节点失败",
                {{"entry_id", entry->id},
                 {"inline", is_inline},
                 {"error", outcome.error()},
                 {"failed_sources", report.failed_sources}});
      continue;
    }
    // Zero nodes is not a fetch failure, but it still counts in failed_sources; it gets a fetched
    // count of 0 and no batch.
    if (outcome->empty()) {
      ++report.failed_sources;
      report.failed_source_names.push_back(entry->name);
      report.fetched_counts.push_back({.id = entry->id, .count = 0});
      log::warn(kTarget, "[三方订阅] 用户条目取到 0 节点，计入 failed_sources",
                {{"entry_id", entry->id},
                 {"inline", is_inline},
                 {"failed_sources", report.failed_sources}});
      continue;
    }
    const std::size_t fetched = outcome->size();
    // filter_info_nodes applies the entry's name prefix and id. The reported count is the number
    // kept after filtering, not the number fetched.
    NodeList kept = filter_info_nodes(
        std::move(*outcome), {.name_prefix = entry->name_prefix, .subscription_id = entry->id});
    report.fetched_counts.push_back(
        {.id = entry->id, .count = static_cast<std::uint32_t>(kept.size())});
    log::info(kTarget, "[三方订阅] 用户条目已就绪",
              {{"entry_id", entry->id},
               {"inline", is_inline},
               {"fetched", fetched},
               {"kept", kept.size()},
               {"filtered", fetched - kept.size()},
               {"dedupe", entry_dedupe(*entry)},
               {"prefix_len", entry->name_prefix.size()}});
    report.batches.push_back({.dedupe = entry_dedupe(*entry), .nodes = std::move(kept)});
  }
  return report;
}

// Both callbacks hold `core` by reference, so the core must outlive the returned callbacks.
ExtraSourceFetch source_fetch_callbacks(QueltCore& core) {
  return {
      .operator_source =
          [&core](const ExtraSourceRequest& request) { return fetch_extra_source(core, request); },
      .user_entries =
          [&core](const std::vector<UserSubEntryFfi>& entries) {
            return fetch_user_sub_entries(core, entries);
          }};
}

}  // namespace quelt
