#pragma once
// A telemetry slot with an enabled client whose events stay in memory, for
// assertions on tags, extra values, breadcrumbs and messages. Header-only so
// that only tests that use it link the log module.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/telemetry.h"
#include "platform/json.h"

namespace quelt::testing {

class TelemetryRecorder {
 public:
  // Fills the slot with an enabled client that sends nowhere.
  void start() {
    auto sink = sink_;
    ASSERT_TRUE(init_telemetry(
        guard_, "http://key@127.0.0.1:9/1", {.app_id = "cli.linux.test", .version = "0.1.0"},
        [sink](const sentry::ClientOptions&) { return std::make_unique<Transport>(sink); }));
  }

  TelemetryGuard& guard() { return guard_; }

  // The payloads of every event sent so far, oldest first.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    std::lock_guard lock(sink_->mu);
    for (const std::string& envelope : sink_->envelopes) {
      // The payload is the envelope's last line.
      const std::size_t start = envelope.rfind('\n', envelope.size() - 2);
      auto payload = json::parse(envelope.substr(start == std::string::npos ? 0 : start + 1));
      if (payload) out.push_back(*payload);
    }
    return out;
  }

  // The scope as an event captured now carries it (tags, extra, breadcrumbs).
  json::Value scope_snapshot() {
    guard_.capture_message("probe", sentry::Level::Error);
    auto all = events();
    return all.empty() ? json::Value() : all.back();
  }

 private:
  struct Sink {
    mutable std::mutex mu;
    std::vector<std::string> envelopes;  // guarded by mu
  };
  class Transport final : public sentry::Transport {
   public:
    explicit Transport(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
    void send_envelope(std::string envelope) override {
      std::lock_guard lock(sink_->mu);
      sink_->envelopes.push_back(std::move(envelope));
    }
    bool flush(std::chrono::milliseconds) override { return true; }
    void shutdown(std::chrono::milliseconds) override {}

   private:
    std::shared_ptr<Sink> sink_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  TelemetryGuard guard_;
};

}  // namespace quelt::testing
