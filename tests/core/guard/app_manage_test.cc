/*
 * Runs the app management heartbeat loop on a guard fixture core. It checks the status documents
 * returned by start, stop and status, the guard's running flag and generation counter, and the
 * logs the loop writes. Each start bumps the generation, and a loop whose generation is no longer
 * current exits by itself; that is how a second start retires the first. Logout and releasing the
 * core also end the loop. Log lines from the loop thread appear later, so tests wait for them with
 * eventually.
 */
#include "core/guard/app_manage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_creation.h"
#include "core/guard/guard_fixture.h"
#include "core/session/logout.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using Hosts = std::vector<std::string>;

class AppManage : public guard_testing::GuardFixture {
 protected:
  Hosts heartbeat_domains() { return *lock_recover(core_->heartbeat_domains, "heartbeat_domains"); }
  std::string fingerprint() {
    return *lock_recover(core_->hardware_fingerprint, "hardware_fingerprint");
  }
};

TEST_F(AppManage, AnswersItsStatusDocuments) {
  // Before any start the status is idle, and a stop with nothing running leaves it idle.
  EXPECT_EQ(status(), R"({"status":"idle"})");
  EXPECT_EQ(stop_app_manage(*core_), R"({"status":"not_running"})");
  EXPECT_EQ(status(), R"({"status":"idle"})");
  // An explicit enabled false answers disabled without starting anything.
  EXPECT_EQ(start(R"({"enabled":false})"), R"({"status":"disabled"})");

  const std::string no_section = R"({"reason":"no appManage in config","status":"disabled"})";
  // The app config needs a deviceLimit object. No such member, an array, or text that is not JSON
  // each give the disabled answer with a reason, which the status helper recognises.
  for (const char* app_config : {R"({"apiSettings":{}})", R"({"deviceLimit":[1]})", "oops"}) {
    auto answer = app_manage_start_from_app_config(*core_, app_config, "app.quelt", "1.2.3");
    EXPECT_EQ(answer, no_section);
    EXPECT_TRUE(app_manage_status_is_disabled(*answer));
  }
  EXPECT_FALSE(guard().running.load());

  // Wrapping the fixture config under deviceLimit starts the loop as generation 1.
  EXPECT_EQ(app_manage_start_from_app_config(*core_, R"({"deviceLimit":)" + config_json() + "}",
                                             "app.quelt", "1.2.3"),
            R"({"status":"started"})");
  EXPECT_EQ(status(), R"({"allowed":true,"status":"running"})");
  EXPECT_TRUE(guard().running.load());
  EXPECT_EQ(guard().generation.load(), 1u);

  testing::LogCapture logs;
  EXPECT_EQ(stop_app_manage(*core_), R"({"status":"stopped"})");
  EXPECT_EQ(status(), R"({"status":"stopped"})");
  EXPECT_FALSE(guard().running.load());
  // The stop line comes from the loop thread, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return logs.contains("[AppManage] 已停止 (代次 1)"); }));
}

TEST_F(AppManage, ABrokenOrIncompleteConfigurationFailsTheStart) {
  *lock_recover(core_->heartbeat_domains, "heartbeat_domains") = {"old.example"};
  testing::LogCapture logs;
  auto not_json = start(R"({"enabled":true,"encryption":{"key":"secret-key")");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code, "config_parse_failed");
  // The parse failure is logged without the config text, so the key never appears in the log.
  EXPECT_FALSE(logs.contains("secret-key"));

  // An IPv4-only report URL yields no heartbeat host. The start fails and the old domains remain,
  // yet the interval of 20 has already been stored.
  auto ipv4_only =
      start(R"({"enabled":true,"reportUrl":"http://10.0.0.1/hb","intervalSeconds":20})");
  ASSERT_FALSE(ipv4_only);
  EXPECT_EQ(ipv4_only.error().code, "config_parse_failed");
  EXPECT_EQ(heartbeat_domains(), Hosts{"old.example"});
  EXPECT_EQ(guard().interval_secs.load(), 20u);

  // Without reportPrefix the start fails, yet the hosts of both URLs have already replaced the
  // domains.
  auto no_prefix =
      start(R"({"enabled":true,"reportUrl":["https://host:8443/x","HTTPS://Hb.Example.com/x"]})");
  ASSERT_FALSE(no_prefix);
  EXPECT_EQ(no_prefix.error().code, "config_parse_failed");
  EXPECT_EQ(heartbeat_domains(), (Hosts{"host", "hb.example.com"}));

  // The empty URL fails the start too; no loop runs and the status stays idle.
  auto empty_url = start(R"({"enabled":true,"reportUrl":"","reportPrefix":"rp"})");
  ASSERT_FALSE(empty_url);
  EXPECT_EQ(empty_url.error().code, "config_parse_failed");
  EXPECT_FALSE(guard().running.load());
  EXPECT_EQ(status(), R"({"status":"idle"})");
  // Each of the four failed starts logged one internal error line.
  EXPECT_EQ(logs.find("internal error").size(), 4u);
}

TEST_F(AppManage, FindsTheFingerprintInItsOrder) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;
    std::string fingerprint;
  };
  // Rows run in turn and their files persist between rows, while the cached fingerprint is cleared
  // each time so it is worked out again. The first row resolves to machine-1 ahead of br-lan.
  // Later rows skip a blank machine id, an all-zero or empty address and a 5000-byte file, falling
  // through br-lan, eth0 and wan in that order.
  const Row rows[] = {
      {{{"sys/class/net/br-lan/address", "aa:aa:aa:aa:aa:aa\n"}}, "machine-1"},
      {{{"etc/machine-id", " \n"},
        {"sys/class/net/br-lan/address", "00:00:00:00:00:00\n"},
        {"sys/class/net/eth0/address", "bb:bb:bb:bb:bb:bb\n"}},
       "bb:bb:bb:bb:bb:bb"},
      {{{"sys/class/net/br-lan/address", "aa:aa:aa:aa:aa:aa\n"}}, "aa:aa:aa:aa:aa:aa"},
      {{{"sys/class/net/br-lan/address", ""},
        {"sys/class/net/eth0/address", std::string(5000, 'e')},
        {"sys/class/net/wan/address", "cc:cc:cc:cc:cc:cc"}},
       "cc:cc:cc:cc:cc:cc"},
  };
  for (const Row& row : rows) {
    for (const auto& [path, content] : row.files) write_fingerprint_file(path, content);
    *lock_recover(core_->hardware_fingerprint, "hardware_fingerprint") = "";
    ASSERT_EQ(start(config_json()), R"({"status":"started"})");
    EXPECT_EQ(fingerprint(), row.fingerprint);
  }

  // With no source files left, the existing fingerprint of a single space stays as it is, and a
  // WARN says heartbeats will be refused.
  std::filesystem::remove_all(fingerprint_root());
  *lock_recover(core_->hardware_fingerprint, "hardware_fingerprint") = " ";
  testing::LogCapture logs;
  EXPECT_EQ(start(config_json()), R"({"status":"started"})");
  EXPECT_EQ(fingerprint(), " ");
  EXPECT_TRUE(
      logs.contains("WARN proxy_ffi::quelt_core::app_manage: [AppManage] "
                    "hardware_fingerprint 不可用 → 心跳将被拒发"));
}

TEST_F(AppManage, LogoutStopsAStartedLoop) {
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  (void)panel_logout(*core_);
  EXPECT_FALSE(guard().running.load());
  EXPECT_EQ(status(), R"({"status":"stopped"})");
}

TEST_F(AppManage, ASecondStartRetiresTheFirstLoop) {
  testing::LogCapture logs;
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  // The second start retires generation 1, whose loop logs its exit against current generation 2.
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  EXPECT_TRUE(
      eventually([&] { return logs.contains("[AppManage] 僵尸任务退出 (代次 1 vs 当前 2)"); }));
  EXPECT_TRUE(guard().running.load());
  EXPECT_EQ(guard().generation.load(), 2u);
  EXPECT_EQ(stop_app_manage(*core_), R"({"status":"stopped"})");
  EXPECT_TRUE(eventually([&] { return logs.contains("[AppManage] 已停止 (代次 2)"); }));
}

TEST_F(AppManage, AReleasedCoreEndsTheLoop) {
  CoreOptions options = env_.options();
  adjust(options);
  // The test builds a core of its own with the fixture's adjusted options, so it can release that
  // core while the loop runs.
  auto own = create_quelt_core(env_.data_dir().string(), false, "", "", std::move(options));
  ASSERT_TRUE(own);
  CoreHandle core = std::move(*own);
  testing::LogCapture logs;
  ASSERT_EQ(start_app_manage(*core, "app.quelt", "1.2.3", config_json()),
            R"({"status":"started"})");
  // Wait until the loop reaches its heartbeat wait before releasing.
  ASSERT_TRUE(eventually([&] { return logs.contains("[AppManage] ⏳ 心跳等待"); }));
  // Releasing ends the loop before it returns, because the stopped line is checked without
  // waiting.
  release_core(core);
  EXPECT_FALSE(guard().running.load());
  EXPECT_TRUE(logs.contains("[AppManage] 已停止 (代次 1)"));
}

}  // namespace
}  // namespace quelt
