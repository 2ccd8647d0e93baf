#pragma once
// Fakes shared by the panel tests: a telemetry adapter that records what the
// request core leaves on the scope, and the address of a dead loopback port.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "panel/panel_error.h"
#include "panel/panel_telemetry.h"
#include "platform/json.h"

namespace quelt::panel {

// A JSON document the test holds to be well-formed.
inline json::Value parse(std::string_view text) { return *json::parse(text); }

// Failures print as their display text in test output.
inline void PrintTo(const PanelError& error, std::ostream* os) { *os << to_string(error); }

}  // namespace quelt::panel

namespace quelt::panel::testing {

class FakeTelemetry : public PanelTelemetry {
 public:
  struct Record {
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::pair<std::string, std::string>> extras;  // values as compact JSON
    std::vector<std::string> breadcrumbs;                     // "category|type|level|message"
  };

  void set_tag(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    record_.tags.emplace_back(name, value);
  }
  void set_extra(std::string_view name, const json::Value& value) override {
    std::lock_guard lock(mu_);
    record_.extras.emplace_back(name, json::dump(value));
  }
  void add_breadcrumb(std::string_view category, std::string_view type, std::string_view message,
                      BreadcrumbLevel level) override {
    std::lock_guard lock(mu_);
    record_.breadcrumbs.push_back(std::string(category) + "|" + std::string(type) + "|" +
                                  (level == BreadcrumbLevel::Error ? "error" : "warning") + "|" +
                                  std::string(message));
  }
  Record record() const {
    std::lock_guard lock(mu_);
    return record_;
  }

 private:
  mutable std::mutex mu_;
  Record record_;
};

// Installs a FakeTelemetry for the life of the object.
class ScopedTelemetry {
 public:
  ScopedTelemetry() : fake_(std::make_shared<FakeTelemetry>()) { set_panel_telemetry(fake_); }
  ~ScopedTelemetry() { set_panel_telemetry(nullptr); }
  FakeTelemetry& operator*() const { return *fake_; }
  FakeTelemetry* operator->() const { return fake_.get(); }

 private:
  std::shared_ptr<FakeTelemetry> fake_;
};

}  // namespace quelt::panel::testing
