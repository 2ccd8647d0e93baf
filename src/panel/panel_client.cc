#include "panel/panel_client.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quelt::panel {
namespace {

// The hand-over between the bounded call and its worker.
struct Pending {
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<PanelResult<std::vector<ServerRate>>> result;  // guarded by mu
};

}  // namespace

const PanelProvider& PanelClient::provider() const {
  return std::visit([](const auto& client) -> const PanelProvider& { return client; }, client_);
}

PanelResult<std::vector<ServerRate>> PanelClient::fetch_server_rates_bounded(
    const Session& session, std::stop_token stop, std::chrono::milliseconds budget) const {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto pending = std::make_shared<Pending>();
  // The worker owns copies of what it reads, so nothing it touches can go
  // away while it finishes after being abandoned.
  std::jthread worker([client = *this, session, pending](std::stop_token worker_stop) {
    auto result = client.fetch_server_rates(session, std::move(worker_stop));
    std::lock_guard lock(pending->mu);
    pending->result = std::move(result);
    pending->done_cv.notify_all();
  });
  std::stop_callback forward(stop, [&worker] { worker.request_stop(); });

  std::unique_lock lock(pending->mu);
  for (;;) {
    // A finished operation wins, even when the deadline passed meanwhile.
    if (pending->result) return std::move(*pending->result);
    if (std::chrono::steady_clock::now() >= deadline) break;
    pending->done_cv.wait_until(lock, deadline);
  }
  lock.unlock();
  // Abandon: the stop aborts the request at once; the jthread joins on
  // destruction and its result is dropped.
  worker.request_stop();
  return std::unexpected(PanelError::network(FailureKind::of(FailureKind::Kind::Timeout)));
}

}  // namespace quelt::panel
