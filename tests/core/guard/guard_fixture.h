#pragma once
// A core whose device guard talks only to local servers: a public IP
// service answering "1.2.3.4", a report endpoint at "/rp/app.quelt" (plain
// path, body encrypted under the storage key), a movable Unix clock, a 5 ms
// pause between cycles and fingerprint files under a temporary root holding
// "etc/machine-id".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/core_fixture.h"
#include "core/guard/app_manage.h"
#include "core/health/public_ip.h"
#include "core/quelt_core.h"
#include "foundation/storage_crypto.h"
#include "platform/json.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::guard_testing {

inline constexpr std::int64_t kStartUnix = 1'800'000'000;

class GuardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ip_server_.answer("GET", "/ip", testing::Answer::text(200, "1.2.3.4\n"));
    write_fingerprint_file("etc/machine-id", "machine-1\n");
    core_ = env_.create([this](CoreOptions& options) { adjust(options); });
    ASSERT_TRUE(core_);
  }

  // The guard options every core of the fixture gets.
  void adjust(CoreOptions& options) {
    options.guard.unix_now = [this] { return clock_.load(); };
    options.guard.cycle_wait = std::chrono::milliseconds(5);
    options.guard.ip_providers = {{"local", ip_server_.url("/ip"), &parse_plain_ip}};
    options.guard.fingerprint_root = fingerprint_root();
  }

  std::filesystem::path fingerprint_root() const { return env_.dir().path() / "root"; }
  void write_fingerprint_file(const std::string& relative, const std::string& content) {
    const auto path = fingerprint_root() / relative;
    std::filesystem::create_directories(path.parent_path());
    testing::write_text_file(path, content);
  }

  // The appManage object with a report to the fixture's endpoint.
  std::string config_json(const std::string& extra = "") const {
    return R"({"enabled":true,"reportUrl":")" + report_.url("/") +
           R"(","reportPrefix":"rp","encryption":{"encryptionPath":false,"encryptionParam":true})" +
           extra + "}";
  }
  // The endpoint's answer carrying `verdict` (JSON), encrypted.
  static testing::Answer verdict_answer(std::string_view verdict) {
    return testing::Answer::text(200, encrypt_for_storage(verdict).value());
  }
  // The JSON body of the endpoint's request number `index`, decrypted.
  json::Value sent_body(std::size_t index) const {
    return json::parse(decrypt_for_storage(report_.requests().at(index).body))
        .value_or(json::Value());
  }
  std::expected<std::string, CoreError> start(const std::string& config) {
    return start_app_manage(*core_, "app.quelt", "1.2.3", config);
  }
  void log_in() {
    *lock_recover(core_->cached_user_info, "cached_user_info") =
        R"({"token":"t","panel_url":"https://panel.example","email":"a@b.c"})";
  }
  DeviceGuardState& guard() { return env_.statics().device_guard; }
  std::string status() { return app_manage_status_json(*core_); }

  // Polls `done` for up to ten seconds.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  testing::EnvGuard tz_{"TZ", "UTC"};
  testing::EnvGuard lang_{"LANG", "C.UTF-8"};
  std::atomic<std::int64_t> clock_{kStartUnix};
  testing::HttpServer ip_server_;
  testing::HttpServer report_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

}  // namespace quelt::guard_testing
