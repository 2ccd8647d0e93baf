/*
 * Sends envelopes over HTTP from one worker thread. send_envelope appends to a bounded queue under
 * mu_. The jthread worker pops one envelope at a time, marks itself busy and posts it. Rate-limit
 * answers move hold_until_ forward, and both enqueueing and posting check it. flush waits on cv_
 * until the queue is empty and the worker is idle. shutdown flushes, clears the queue and stops
 * the worker through its stop token.
 */
#include "log/sentry_transport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace quelt::sentry {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Used when a 429 answer carries no usable Retry-After.
constexpr std::chrono::seconds kDefaultHoldBack{60};
// The collector answers with an event id; only the headers are used.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Fractions ("2.5") count as their whole seconds plus one.
  const std::size_t point = text.find('.');
  // Only leading and trailing spaces are trimmed. For example, " 2.5 " gives whole "2" plus one,
  // which is 3 s. "", ".5" and "abc" give nullopt.
  std::string_view whole = text.substr(0, point);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  // This also rejects trailing text such as "12s". Digits after the point are not examined.
  if (ec != std::errc() || end != whole.data() + whole.size() || whole.empty()) return std::nullopt;
  if (point != std::string_view::npos) ++value;
  // The result is capped at 86400 seconds.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(value, 86400)));
}

// Empty parts are kept, so "a,,b" gives a, "", b, and "" gives one empty part. fields[0] therefore
// always exists.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The longest hold-back among the entries of an X-Sentry-Rate-Limits header
// ("60:error;transaction:organization, 2700::organization") that cover error
// events: an empty category list covers every category.
std::optional<std::chrono::seconds> rate_limit_hold(std::string_view header) {
  // Example: "60:error;transaction:organization, 2700::organization". The first entry covers
  // errors through "error". The second entry's category list is "", which covers everything. The
  // maximum is 2700 s.
  std::optional<std::chrono::seconds> hold;
  for (std::string_view entry : split(header, ',')) {
    std::vector<std::string_view> fields = split(entry, ':');
    auto seconds = parse_seconds(fields[0]);
    if (!seconds) continue;
    // An entry with no second field covers every category.
    bool covers = fields.size() < 2;
    if (!covers) {
      for (std::string_view category : split(fields[1], ';')) {
        if (category.empty() || category == "error" || category == "default") covers = true;
      }
    }
    if (covers) hold = std::max(hold.value_or(*seconds), *seconds);
  }
  return hold;
}

class HttpTransport final : public Transport {
 public:
  // url_ and auth_ are computed once. worker_ is declared last, so its thread starts after the
  // other members exist.
  HttpTransport(const Dsn& dsn, HttpTransportOptions options)
      : url_(dsn.envelope_url()),
        auth_(dsn.auth_header(options.client_name)),
        options_(std::move(options)),
        worker_([this](std::stop_token stop) { run(stop); }) {}

  // A zero timeout means the destructor does not wait for the queue to drain.
  ~HttpTransport() override { shutdown(std::chrono::milliseconds(0)); }

  void send_envelope(std::string envelope) override {
    {
      std::lock_guard lock(mu_);
      // The envelope is dropped silently when stopped, when the queue is full or while a hold is
      // in force.
      if (stopped_ || queue_.size() >= options_.queue_limit || held_back(SteadyClock::now())) {
        return;
      }
      queue_.push_back(std::move(envelope));
    }
    // notify_all wakes both the worker and any flush waiters.
    cv_.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // busy_ is in the predicate so that an envelope already popped but still being posted counts
    // as pending.
    return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
  }

  void shutdown(std::chrono::milliseconds timeout) override {
    // The exchange lets only the first caller proceed; later calls return at once.
    if (shut_down_.exchange(true)) return;
    flush(timeout);
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Emptying the queue makes the worker's wait predicate false, so its stop-aware wait returns
      // false and the thread ends.
      queue_.clear();
    }
    // Stopping the worker also aborts a request under way (its stop token).
    worker_.request_stop();
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  bool held_back(SteadyClock::time_point now) const { return now < hold_until_; }

  void run(std::stop_token stop) {
    for (;;) {
      std::string envelope;
      {
        std::unique_lock lock(mu_);
        // This stop-token wait returns false only when stop is requested and the queue is empty.
        if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        envelope = std::move(queue_.front());
        queue_.pop_front();
        // busy_ is set under the same lock as the pop, so flush never sees an empty, idle state
        // while a send is still due.
        busy_ = true;
      }
      // Posting happens outside mu_, so senders and flush are not blocked by the network.
      post(envelope, stop);
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }
  }

  void post(const std::string& envelope, std::stop_token stop) {
    {
      std::lock_guard lock(mu_);
      // The hold is checked again here, so envelopes queued before a rate-limit answer are dropped
      // at send time.
      if (held_back(SteadyClock::now())) return;
    }
    http::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"X-Sentry-Auth", auth_},
                       {"Content-Type", "application/x-sentry-envelope"},
                       {"User-Agent", options_.client_name}};
    request.body = envelope;
    request.timeout = options_.request_timeout;
    request.proxy = std::nullopt;  // always straight to the collector
    request.redirects = http::RedirectPolicy::follow(0);
    request.cancel = stop;
    request.max_body_bytes = kMaxReplyBytes;
    auto response = client_.send(request);
    // A failed request leaves no trace: no retry and no hold.
    if (!response) return;

    std::optional<std::chrono::seconds> hold;
    // The rate-limits header takes precedence; Retry-After is consulted only when it gives no
    // covering entry and the status is 429.
    if (auto limits = response->header("X-Sentry-Rate-Limits")) hold = rate_limit_hold(*limits);
    if (!hold && response->status == 429) {
      auto retry_after = response->header("Retry-After");
      // A missing or unparsable Retry-After falls back to 60 s.
      hold = retry_after ? parse_seconds(*retry_after) : std::nullopt;
      if (!hold) hold = kDefaultHoldBack;
    }
    if (hold) {
      std::lock_guard lock(mu_);
      // max keeps a shorter new hold from cutting an existing one short.
      hold_until_ = std::max(hold_until_, SteadyClock::now() + *hold);
    }
  }

  // Constant after construction.
  const std::string url_;
  const std::string auth_;
  const HttpTransportOptions options_;
  http::HttpClient client_;  // used by the worker thread only

  std::mutex mu_;
  // condition_variable_any is needed because the worker waits with a std::stop_token.
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;         // guarded by mu_
  bool busy_ = false;                     // guarded by mu_: the worker is sending one
  bool stopped_ = false;                  // guarded by mu_
  SteadyClock::time_point hold_until_{};  // guarded by mu_
  // This is atomic and separate from mu_, so the idempotence check in shutdown needs no lock.
  std::atomic<bool> shut_down_{false};

  std::jthread worker_;  // last: starts after everything above exists
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const Dsn& dsn, HttpTransportOptions options) {
  return std::make_unique<HttpTransport>(dsn, std::move(options));
}

}  // namespace quelt::sentry
