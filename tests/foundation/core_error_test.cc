/*
 * Tests CoreError: how it is displayed, how its builders log, and how engine and panel errors map
 * to user-facing codes. Display is the code, then any params in brackets joined by '|', then ":
 * message" when a message is present. Every mapped code must exist in the error code table.
 * Mapping decides which failures keep a detail and which emit an ERROR line; these tests check
 * both through LogCapture.
 */
#include "foundation/core_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using engine::EngineError;
using panel::FailureKind;
using panel::PanelError;
using testing::LogCapture;
using K = FailureKind::Kind;

// An engaged but empty message still adds ": ", as the last row shows, while a missing message
// adds nothing.
TEST(CoreErrorDisplay, ShowsParamsAndMessageOnlyWhenPresent) {
  struct Row {
    CoreError error;
    std::string display;
  };
  const std::vector<Row> rows = {
      {{"engine_not_running", {}, std::nullopt}, "engine_not_running"},
      {{"engine_process_died", {"137"}, std::nullopt}, "engine_process_died[137]"},
      {{"engine_reload_failed", {"a", "b"}, "m"}, "engine_reload_failed[a|b]: m"},
      {{"engine_reload_failed", {"a", "b"}, std::nullopt}, "engine_reload_failed[a|b]"},
      {{"panel_login_failed", {}, ""}, "panel_login_failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(to_string(row.error), row.display);
  }
}

// internal and logged both return a code-only error with no detail and log the detail under
// different wording; from_code and with_params log nothing, which is why exactly two lines are
// expected.
TEST(CoreErrorBuilders, InternalAndLoggedEmitErrorEvents) {
  LogCapture capture;
  EXPECT_EQ(CoreError::internal("internal_io_failed", "disk full"),
            (CoreError{"internal_io_failed", {}, std::nullopt}));
  EXPECT_EQ(CoreError::logged("engine_stop_failed", "x"),
            (CoreError{"engine_stop_failed", {}, std::nullopt}));
  EXPECT_EQ(CoreError::from_code("engine_no_session").code, "engine_no_session");
  EXPECT_EQ(CoreError::with_params("engine_reload_failed", {"a", "b"}).params,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "ERROR proxy_ffi::quelt_core::errors: internal error code=internal_io_failed "
                "detail=disk full",
                "ERROR proxy_ffi::quelt_core::errors: core error code=engine_stop_failed detail=x",
            }));
}

// Each row maps one engine error kind and states whether the mapping logs. AlreadyRunning shares
// engine_start_failed but neither logs nor keeps a detail, and process_exited puts the exit
// status, negative or not, in as the single param.
TEST(CoreErrorFromEngine, MapsEveryKind) {
  struct Row {
    EngineError error;
    std::string display;
    bool logged;
  };
  const std::vector<Row> rows = {
      {EngineError::not_running(), "engine_not_running", false},
      {EngineError::already_running(), "engine_start_failed", false},
      {EngineError::start_failed("x"), "engine_start_failed", true},
      {EngineError::user_cancelled(), "engine_user_cancelled", false},
      {EngineError::stop_failed("x"), "engine_stop_failed", true},
      {EngineError::config_error("x"), "config_generate_failed", true},
      {EngineError::binary_not_found("x"), "engine_binary_missing", true},
      {EngineError::process_exited(-9), "engine_process_died[-9]", false},
      {EngineError::process_exited(137), "engine_process_died[137]", false},
      {EngineError::comm_error("x"), "engine_api_request_failed", true},
      {EngineError::switch_failed("x"), "engine_auto_switch_failed", true},
      {EngineError::io_error("x"), "internal_io_failed", true},
      {EngineError::timeout("x"), "engine_start_timeout", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    LogCapture capture;
    const CoreError error = core_error_from_engine(row.error);
    EXPECT_EQ(to_string(error), row.display);
    // Every produced code must be a row of the error code table.
    EXPECT_NE(find_error_code(error.code), nullptr);
    // Only a failed start keeps its reason for the user.
    EXPECT_EQ(error.detail, row.error.kind == EngineError::Kind::StartFailed
                                ? std::optional<std::string>("x")
                                : std::nullopt);
    // Logging rows emit one ERROR line carrying the mapped code and the engine's "x" reason.
    if (row.logged) {
      EXPECT_EQ(capture.lines(),
                (std::vector<std::string>{"ERROR proxy_ffi::quelt_core::errors: core error code=" +
                                          error.code + " detail=x"}));
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

// A start refused by taken ports keeps its reason as the detail and carries the busy ports through
// unchanged, including one entry with no pids.
TEST(CoreErrorFromEngine, AStartStoppedByTakenPortsNamesThem) {
  const std::vector<engine::BusyPort> taken = {{.port = 9093, .pids = {4242}}, {.port = 7890}};
  LogCapture capture;
  const CoreError error =
      core_error_from_engine(EngineError::ports_taken("port_in_use(...)", taken));
  EXPECT_EQ(to_string(error), "engine_start_failed");
  EXPECT_EQ(error.detail, "port_in_use(...)");
  EXPECT_EQ(error.busy_ports, taken);
}

// Panel mapping uses default_code unless the error or its message selects a more specific code.
// auth_failed trims its text and drops it when empty. The same API message can map to a specific
// auth code under login but stay as default_code plus message under checkin or user info. An HTML
// body is dropped, HttpStatus and Other both give net_error, a redirect status becomes a param,
// and a URL inside an endpoint message is masked as ***.
TEST(CoreErrorFromPanel, MapsEveryKind) {
  struct Row {
    std::string default_code;
    PanelError error;
    std::string display;
  };
  const std::vector<Row> rows = {
      {"panel_login_failed", PanelError::auth_failed("  bad token  "),
       "panel_auth_invalid: bad token"},
      {"panel_login_failed", PanelError::auth_failed(""), "panel_auth_invalid"},
      {"panel_login_failed", PanelError::api("密码错误"), "panel_auth_bad_credentials"},
      {"panel_register_failed", PanelError::api("邮箱已被使用"), "panel_auth_email_taken"},
      {"panel_login_failed", PanelError::api("whatever happened"),
       "panel_login_failed: whatever happened"},
      {"panel_checkin_failed", PanelError::api("今日已签到"), "msg_checkin_already"},
      {"panel_lucky_checkin_failed", PanelError::api("签到功能未开启"), "msg_checkin_disabled"},
      {"panel_checkin_failed", PanelError::api("密码错误"), "panel_checkin_failed: 密码错误"},
      {"panel_password_change_failed", PanelError::api("旧密码错误"),
       "panel_password_change_failed: 旧密码错误"},
      {"panel_password_change_failed", PanelError::api("Old Password mismatch"),
       "panel_password_change_failed: Old Password mismatch"},
      {"panel_password_change_failed", PanelError::api("Wrong password"),
       "panel_password_change_failed: Wrong password"},
      {"panel_password_change_failed", PanelError::api("密码长度不足"), "panel_auth_password_rule"},
      {"panel_user_info_failed", PanelError::api("密码错误"), "panel_user_info_failed: 密码错误"},
      {"panel_user_info_failed", PanelError::api("<html>x</html>"), "panel_user_info_failed"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::Timeout)), "net_timeout"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::ConnRefused)),
       "net_unreachable"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::Dns)), "net_dns_failed"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::SendFailed)),
       "net_send_failed"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::TooManyRedirects)),
       "net_too_many_redirects"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::DecodeFailed)),
       "panel_bad_response"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::HttpStatus)), "net_error"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::CdnBlocked)),
       "net_cdn_blocked"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::RedirectLoop)),
       "net_redirect_loop"},
      {"panel_login_failed", PanelError::network(FailureKind::redirect(302)),
       "net_http_status[302]"},
      {"panel_login_failed", PanelError::network(FailureKind::of(K::Other)), "net_error"},
      {"panel_login_failed", PanelError::endpoint_failure("", FailureKind::redirect(302)),
       "net_error"},
      {"panel_login_failed",
       PanelError::endpoint_failure("gateway down", FailureKind::of(K::HttpStatus)),
       "net_error: gateway down"},
      {"panel_login_failed",
       PanelError::endpoint_failure("see https://a.example/x", FailureKind::of(K::CdnBlocked)),
       "net_cdn_blocked: see ***"},
      {"panel_login_failed", PanelError::not_supported("plans"), "panel_not_supported"},
      {"panel_login_failed", PanelError::no_payment_gateway(), "panel_no_payment_gateway"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    LogCapture capture;
    // default_code matters only for rows whose message or kind picks no specific code.
    const CoreError error = core_error_from_panel(row.default_code, row.error);
    EXPECT_EQ(to_string(error), row.display);
    EXPECT_NE(find_error_code(error.code), nullptr);
    // None of these mappings logs.
    EXPECT_TRUE(capture.lines().empty());
  }
}

// Unlike the rows above, an invalid response hides its text from the display and logs it as an
// internal error instead.
TEST(CoreErrorFromPanel, InvalidResponseLogsItsTextAsInternalError) {
  LogCapture capture;
  const CoreError error =
      core_error_from_panel("panel_login_failed", PanelError::invalid_response("no data field"));
  EXPECT_EQ(to_string(error), "panel_bad_response");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"ERROR proxy_ffi::quelt_core::errors: internal error "
                                      "code=panel_bad_response detail=no data field"}));
}

}  // namespace
}  // namespace quelt
