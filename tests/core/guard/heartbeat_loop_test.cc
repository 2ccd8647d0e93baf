/*
 * Tests the device guard's heartbeat loop end to end on the guard fixture. start_app_manage
 * launches a loop that waits for a complete login, looks up the public IP, posts a report and
 * folds the endpoint's verdict into the status JSON and the shared guard state. Each test drives
 * the loop by scripting the report and IP servers and moving the fixture's clock, then polls the
 * request count, the captured logs or the status until the expected state shows. The free tests at
 * the end call record_heartbeat_verdict and parse_user_info_cache directly.
 */
#include "core/guard/heartbeat_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/guard/guard_fixture.h"
#include "core/guard/heartbeat_request.h"
#include "engine_double/engine_double_harness.h"
#include "platform/json.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

class HeartbeatLoop : public guard_testing::GuardFixture {
 protected:
  // Every report from the fixture's config lands on this plain path, because config_json leaves
  // path encryption off.
  void answer_reports(Answer answer) { report_.answer("POST", "/rp/app.quelt", std::move(answer)); }
  std::size_t reports() const { return report_.requests().size(); }
  // Waits until at least report_count reports have reached the endpoint, then polls status until
  // it differs from the bare running record that status shows before any verdict is kept. The
  // second wait's result is ignored, so on timeout the bare record comes back and the caller's
  // comparison fails.
  std::string record_after(std::size_t report_count) {
    EXPECT_TRUE(eventually([&] { return reports() >= report_count; }));
    std::string record;
    eventually([&] {
      record = status();
      return record != R"({"allowed":true,"status":"running"})";
    });
    return record;
  }
};

// A token with an empty panel_url and no e-mail is not a login. The loop logs its wait line with
// the three flags on every cycle, and three such lines prove that it keeps cycling. It never
// reaches the IP lookup or the report.
TEST_F(HeartbeatLoop, WaitsForALoginWithoutAnyRequest) {
  testing::LogCapture logs;
  *lock_recover(core_->cached_user_info, "cached_user_info") = R"({"token":"t","panel_url":""})";
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  EXPECT_TRUE(eventually([&] {
    return logs.find(
                   "[AppManage] ⏳ "
                   "心跳等待（token_ok=true/panel_ok=false/email_ok=false），下周期重试")
               .size() >= 3;
  }));
  // The IP lookup comes only after the login check, so the IP server saw no request either.
  EXPECT_TRUE(ip_server_.requests().empty());
  EXPECT_EQ(reports(), 0u);
  // A stop during the login wait is answered at once, and the loop logs a stop line specific to
  // that wait.
  EXPECT_EQ(stop_app_manage(*core_), R"({"status":"stopped"})");
  EXPECT_TRUE(eventually([&] { return logs.contains("[AppManage] 收到停止信号（等待登录中）"); }));
}

TEST_F(HeartbeatLoop, SkipsTheCycleWithoutAPublicIp) {
  // The IP service fails from the start, so no address is ever cached.
  ip_server_.answer("GET", "/ip", Answer::text(503, "busy"));
  log_in();
  testing::LogCapture logs;
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  EXPECT_TRUE(eventually([&] {
    return logs.contains(
        "WARN proxy_ffi::quelt_core::app_manage: [AppManage] 公网 IP "
        "获取失败且无缓存,本轮跳过心跳");
  }));
  EXPECT_EQ(reports(), 0u);
  // The account head is logged without its token and e-mail.
  EXPECT_TRUE(logs.contains("[AppManage] user_info_cache 内容: "));
  // The logged user info leaves out both the e-mail and the token pair, in every captured line.
  EXPECT_FALSE(logs.contains("a@b.c"));
  EXPECT_FALSE(logs.contains(R"("token":"t")"));
}

// A force_block in the verdict wins over allowed:true. The status records allowed false, the block
// time read from the fixture clock (still kStartUnix) and every member of the verdict.
TEST_F(HeartbeatLoop, RecordsAForcedBlockAsBlocked) {
  answer_reports(verdict_answer(
      R"({"allowed":true,"force_block":true,"online_count":3,"device_limit":2,"message":"m","matched_rule":"r"})"));
  log_in();
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  EXPECT_EQ(record_after(1),
            R"({"allowed":false,"blocked_at":1800000000,"device_limit":2,"force_block":true,)"
            R"("matched_rule":"r","message":"m","online_count":3,"status":"running"})");
  // The shared guard state holds the same block time as the status record.
  EXPECT_EQ(guard().blocked_at.load(), 1800000000u);
  // The first report's body, opened with the storage key, carries the fixture service's IP and the
  // logged-in e-mail.
  const json::Value body = sent_body(0);
  EXPECT_EQ(body["client_public_ip"], "1.2.3.4");
  EXPECT_EQ(body["user"]["email"], "a@b.c");
}

// The first verdict blocks at 1800000000, and the answers after it allow. The status then shows
// allowed true with defaults for the absent members, yet it keeps the earlier block time.
TEST_F(HeartbeatLoop, AnAllowedCycleKeepsTheEarlierBlockTime) {
  report_.script("POST", "/rp/app.quelt",
                 {verdict_answer(R"({"allowed":false})"), verdict_answer(R"({"allowed":true})")});
  log_in();
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  ASSERT_TRUE(eventually([&] { return reports() >= 1; }));
  // The clock moves only after the blocking verdict has come back, so a block time rewritten by a
  // later cycle would read 1800000100.
  clock_ += 100;
  // Two reports after the first one ensure that an allowed verdict was recorded after the clock
  // moved.
  ASSERT_TRUE(eventually([&] { return reports() >= 3; }));
  EXPECT_EQ(status(),
            R"({"allowed":true,"blocked_at":1800000000,"device_limit":0,"force_block":false,)"
            R"("matched_rule":"","message":"","online_count":0,"status":"running"})");
}

// A 503 is logged at INFO as a skipped cycle, and a 404 at WARN as a failed report. Neither
// records a verdict, so the status stays the bare running record.
TEST_F(HeartbeatLoop, ErrorsLeaveTheRecordAndAreLoggedByKind) {
  answer_reports(Answer::text(503, "busy"));
  log_in();
  testing::LogCapture logs;
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  EXPECT_TRUE(eventually([&] {
    return logs.contains(
        "INFO proxy_ffi::quelt_core::app_manage: [AppManage] ⏳ "
        "心跳本周期跳过/失败（业务态或网络抖）: HTTP 503: busy");
  }));
  // Swapping the answer mid-run works because the loop keeps cycling after an error.
  answer_reports(Answer::text(404, "nope"));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(
        "WARN proxy_ffi::quelt_core::app_manage: [AppManage] ❌ 心跳上报失败: HTTP 404: nope");
  }));
  EXPECT_EQ(status(), R"({"allowed":true,"status":"running"})");
}

// The clear body carries the account's e-mail and uuid: each start of the
// loop says once that it travels over http, and the report still goes.
TEST_F(HeartbeatLoop, AClearBodyReachesAnHttpUrlAfterOneWarningPerStart) {
  // A clear answer, as an endpoint that received an unencrypted report would send it.
  answer_reports(Answer::text(200, R"({"allowed":false})"));
  log_in();
  testing::LogCapture logs;
  std::string config = config_json();
  const std::string encrypted = R"("encryptionParam":true)";
  // Only body encryption is switched off. encryptionPath is already false in config_json, so the
  // report goes in clear to the fixture's http URL.
  config.replace(config.find(encrypted), encrypted.size(), R"("encryptionParam":false)");
  // The warning names the report URLs, and only exact matches are counted.
  const std::string warning =
      "WARN proxy_ffi::quelt_core::app_manage: [AppManage] ⚠️ "
      "心跳正文未加密（含 email/uuid），将经 http 明文上报: urls=[\"" +
      report_.url("/") + "\"]";
  const auto warnings = [&] {
    std::size_t count = 0;
    for (const std::string& line : logs.lines()) count += line == warning ? 1 : 0;
    return count;
  };
  // Each pass starts the loop again and waits for three more reports. The warning count must equal
  // the number of starts, so cycles within one start never repeat it.
  for (std::size_t start_count = 1; start_count <= 2; ++start_count) {
    SCOPED_TRACE(start_count);
    const std::size_t seen = reports();
    ASSERT_EQ(start(config), R"({"status":"started"})");
    ASSERT_TRUE(eventually([&] { return reports() >= seen + 3; }));
    EXPECT_EQ(warnings(), start_count);
  }
  // The last report is plain JSON, readable without decryption.
  EXPECT_EQ(report_.requests().back().header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(report_.requests().back().body).value_or(json::Value())["user"]["email"],
            "a@b.c");
  // The clear {"allowed":false} answer was recorded, with the block time taken from the unmoved
  // clock.
  EXPECT_TRUE(status().starts_with(R"({"allowed":false,"blocked_at":1800000000,)"));

  // An encrypted body warns of nothing.
  logs.clear();
  const std::size_t seen = reports();
  // A restart with the default, encrypted config must log no unencrypted-body warning over two
  // reports.
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  ASSERT_TRUE(eventually([&] { return reports() >= seen + 2; }));
  EXPECT_TRUE(logs.find("心跳正文未加密").empty());
}

// The address is looked up once and reused while the clock is at most 600 s past that lookup. At
// exactly +600 it is still fresh, and at +601 it is stale.
TEST_F(HeartbeatLoop, ReusesThePublicIpForTenMinutes) {
  answer_reports(verdict_answer("{}"));
  log_in();
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  ASSERT_TRUE(eventually([&] { return reports() >= 2; }));
  // At 600 s, two more reports go out without a second lookup.
  clock_ += 600;
  const std::size_t seen = reports();
  ASSERT_TRUE(eventually([&] { return reports() >= seen + 2; }));
  EXPECT_EQ(ip_server_.requests().size(), 1u);

  // Past ten minutes a failed lookup keeps the old address and asks again
  // next cycle.
  ip_server_.answer("GET", "/ip", Answer::text(503, "busy"));
  testing::LogCapture logs;
  // At 601 s the cache is stale, so each cycle retries the lookup. The count of at least 3 means
  // at least two failed retries, while reports keep carrying the cached address and the log masks
  // it as ***.
  clock_ += 1;
  const std::size_t before = reports();
  EXPECT_TRUE(
      eventually([&] { return ip_server_.requests().size() >= 3 && reports() >= before + 2; }));
  EXPECT_TRUE(logs.contains(
      "WARN proxy_ffi::quelt_core::app_manage: [AppManage] 公网 IP 刷新失败,沿用缓存 IP 上报 "
      "cached_ip=***"));
  EXPECT_EQ(sent_body(report_.requests().size() - 1).value("client_public_ip", ""), "1.2.3.4");
}

TEST_F(HeartbeatLoop, AStopDuringARequestRecordsItsOutcomeAndEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The handler blocks the first report on cv until release is set. mu, cv and release are locals
  // captured by reference, so they must be released before the test returns.
  report_.handle("POST", "/rp/app.quelt", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return verdict_answer(R"({"allowed":false})");
  });
  log_in();
  testing::LogCapture logs;
  ASSERT_EQ(start(config_json()), R"({"status":"started"})");
  ASSERT_TRUE(eventually([&] { return reports() == 1; }));
  // stop_app_manage answers while the request is still held.
  EXPECT_EQ(stop_app_manage(*core_), R"({"status":"stopped"})");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After release, the loop still records the blocking verdict, then logs the stop signal and its
  // end for generation 1.
  EXPECT_TRUE(eventually([&] { return logs.contains("[AppManage] 已停止 (代次 1)"); }));
  EXPECT_TRUE(logs.contains("INFO proxy_ffi::quelt_core::app_manage: [AppManage] 收到停止信号"));
  EXPECT_TRUE(status().starts_with(R"({"allowed":false,"blocked_at":1800000000,)"));
  // No second report follows the stopped cycle.
  EXPECT_EQ(reports(), 1u);
}

// A blocking verdict at 1000, then a default allowed verdict at 2000, recorded directly. The scope
// keeps the block tag at 1000, carries the interval stored beforehand, and holds one breadcrumb
// per call, the one at index 1 being the block warning.
TEST(RecordHeartbeatVerdict, TagsTheScopeAndKeepsTheBlockTime) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  env.statics().device_guard.interval_secs.store(45);
  record_heartbeat_verdict(*core, HeartbeatVerdict{.allowed = false}, 1000);
  record_heartbeat_verdict(*core, HeartbeatVerdict{}, 2000);

  const json::Value scope = env.telemetry().scope_snapshot();
  EXPECT_EQ(scope["tags"]["device_guard.status"], "running");
  EXPECT_EQ(scope["tags"]["device_guard.blocked_at_ts"], "1000");
  EXPECT_EQ(scope["extra"]["device_guard.interval_secs"], 45);
  const json::Value& crumbs = scope["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[1]["category"], "device_guard");
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_EQ(crumbs[1]["message"], "blocked at unix_ts=1000");
  // The allowed verdict at 2000 leaves blocked_at at 1000.
  EXPECT_EQ(app_manage_status_json(*core),
            R"({"allowed":true,"blocked_at":1000,"device_limit":0,"force_block":false,)"
            R"("matched_rule":"","message":"","online_count":0,"status":"running"})");
}

TEST(ParseUserInfoCache, NeedsNonEmptyStrings) {
  // Reduces one parse to its three flags so that rows compare as arrays.
  const auto flags = [](std::string_view text) {
    const UserInfoLogin login = parse_user_info_cache(text);
    return std::array{login.token_ok, login.panel_ok, login.email_ok};
  };
  EXPECT_EQ(flags(R"({"token":"t","panel_url":"p","email":"e"})"), (std::array{true, true, true}));
  // A flag is true only for a non-empty string member. The number 7 fails, the blank " " passes,
  // and a JSON array or an unparsable text gives all false.
  EXPECT_EQ(flags(R"({"token":"","panel_url":7,"email":" "})"), (std::array{false, false, true}));
  EXPECT_EQ(flags(R"(["token"])"), (std::array{false, false, false}));
  EXPECT_EQ(flags("{"), (std::array{false, false, false}));
}

}  // namespace
}  // namespace quelt
