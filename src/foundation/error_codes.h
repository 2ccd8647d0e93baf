/*
 * Defines, at compile time, the table of every stable error code, with one row per code giving its
 * message's parameter count and its routing class. find_error_code and error_class_of in
 * error_codes.cc scan the rows one by one and compare the whole code, so a caller must pass the
 * exact code text. Both return nothing for a code that is not in the table. Because the table is
 * constexpr, error_codes.cc can reject empty or repeated codes in a static_assert when the program
 * is built.
 */
#pragma once
// The vocabulary of stable error codes that every failure crossing the core's
// surface carries. Each row fixes how many parameters fill the "%1" and "%2"
// placeholders of the code's user message (the front end owns the messages)
// and a routing class read by the panel request router.
//
// Rows marked reserved have their code and message but no operation returns
// them; they belong to panel and store operations this front end does not
// offer. Row order carries no meaning: codes are unique and lookups compare
// the whole code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt {

// Stored in one byte with explicit values. In the table, AuthRejected goes only to
// panel_auth_rejected and CdnInterception only to net_cdn_blocked. NetworkFailure covers every
// net_ row except net_cdn_blocked, plus engine_asn_db_failed and engine_geo_data_failed.
// error_class_of is how callers read it.
enum class ErrorClass : std::uint8_t {
  // Every other row in the table has this class, including each panel_auth_ row except
  // panel_auth_rejected.
  Plain = 0,            // an ordinary failure, passed on unchanged
  // Also given to net_http_status, so a failing HTTP status is routed the same way as a transport
  // failure.
  NetworkFailure = 1,   // the route used (direct or pre-proxy) failed: try the other
  CdnInterception = 2,  // a CDN intercepted the request: retry directly
  // Only panel_auth_rejected has this class; the more specific refusals that
  // classify_panel_error_text picks, such as panel_auth_bad_credentials, are Plain.
  AuthRejected = 3,     // the panel refused the login; not a fault of the system
};

// One row of kErrorCodes. It is a literal aggregate, so the whole table can be constexpr and
// checked when the program is built.
struct ErrorCodeInfo {
  // Views of string literals: the text lasts for the whole program, so a row pointer from
  // find_error_code stays valid for the program's lifetime.
  std::string_view code;
  // How many parameters the user message expects. It is zero for most rows and one for rows such
  // as net_http_status, engine_process_died or panel_plan_not_found. It is two only for
  // engine_reload_failed, whose to_string form is "engine_reload_failed[a|b]".
  std::uint8_t param_count = 0;
  // Defaults to Plain, so a row written with only a code and a count routes as an ordinary
  // failure.
  ErrorClass error_class = ErrorClass::Plain;
};

// The grouping by prefix and by in use versus reserved is only for readers. The size 164 must
// match the rows listed: one row too many fails to compile. One row too few leaves a default row
// with an empty code, which fails the codes_present_and_unique check in error_codes.cc. Adding a
// code therefore means raising the size by one.
inline constexpr std::array<ErrorCodeInfo, 164> kErrorCodes{{
    // panel, in use
    {"panel_login_failed", 0, ErrorClass::Plain},
    {"panel_register_failed", 0, ErrorClass::Plain},
    {"panel_checkin_failed", 0, ErrorClass::Plain},
    {"panel_lucky_checkin_failed", 0, ErrorClass::Plain},
    {"panel_user_info_failed", 0, ErrorClass::Plain},
    {"panel_subscription_failed", 0, ErrorClass::Plain},
    {"panel_no_payment_gateway", 0, ErrorClass::Plain},
    {"panel_password_change_failed", 0, ErrorClass::Plain},
    {"panel_send_code_failed", 0, ErrorClass::Plain},
    {"panel_password_reset_failed", 0, ErrorClass::Plain},
    {"panel_auth_rejected", 0, ErrorClass::AuthRejected},
    {"panel_auth_invalid", 0, ErrorClass::Plain},
    {"panel_captcha_required", 0, ErrorClass::Plain},
    {"panel_auth_bad_credentials", 0, ErrorClass::Plain},
    {"panel_auth_account_not_found", 0, ErrorClass::Plain},
    {"panel_auth_email_taken", 0, ErrorClass::Plain},
    {"panel_auth_code_invalid", 0, ErrorClass::Plain},
    {"panel_auth_code_expired", 0, ErrorClass::Plain},
    {"panel_auth_password_rule", 0, ErrorClass::Plain},
    {"panel_auth_account_banned", 0, ErrorClass::Plain},
    {"panel_auth_rate_limited", 0, ErrorClass::Plain},
    {"panel_auth_invite_required", 0, ErrorClass::Plain},
    {"panel_auth_registration_closed", 0, ErrorClass::Plain},
    {"panel_auth_email_not_allowed", 0, ErrorClass::Plain},
    {"panel_not_supported", 0, ErrorClass::Plain},
    {"panel_bad_response", 0, ErrorClass::Plain},
    // panel, reserved
    {"panel_notice_failed", 0, ErrorClass::Plain},
    {"panel_config_failed", 0, ErrorClass::Plain},
    {"panel_plans_failed", 0, ErrorClass::Plain},
    {"panel_purchase_failed", 0, ErrorClass::Plain},
    {"panel_traffic_package_failed", 0, ErrorClass::Plain},
    {"panel_online_pay_failed", 0, ErrorClass::Plain},
    {"panel_coupon_failed", 0, ErrorClass::Plain},
    {"panel_order_list_failed", 0, ErrorClass::Plain},
    {"panel_order_detail_failed", 0, ErrorClass::Plain},
    {"panel_order_create_failed", 0, ErrorClass::Plain},
    {"panel_order_cancel_failed", 0, ErrorClass::Plain},
    {"panel_checkout_failed", 0, ErrorClass::Plain},
    {"panel_payment_methods_failed", 0, ErrorClass::Plain},
    {"panel_payment_records_failed", 0, ErrorClass::Plain},
    {"panel_charge_records_failed", 0, ErrorClass::Plain},
    {"panel_ticket_list_failed", 0, ErrorClass::Plain},
    {"panel_ticket_detail_failed", 0, ErrorClass::Plain},
    {"panel_ticket_create_failed", 0, ErrorClass::Plain},
    {"panel_ticket_reply_failed", 0, ErrorClass::Plain},
    {"panel_ticket_close_failed", 0, ErrorClass::Plain},
    {"panel_invite_data_failed", 0, ErrorClass::Plain},
    {"panel_invite_generate_failed", 0, ErrorClass::Plain},
    {"panel_invite_records_failed", 0, ErrorClass::Plain},
    {"panel_commission_transfer_failed", 0, ErrorClass::Plain},
    {"panel_commission_config_failed", 0, ErrorClass::Plain},
    {"panel_withdraw_failed", 0, ErrorClass::Plain},
    {"panel_giftcard_redeem_failed", 0, ErrorClass::Plain},
    {"panel_account_delete_failed", 0, ErrorClass::Plain},
    {"panel_tg_bot_failed", 0, ErrorClass::Plain},
    {"panel_traffic_renew_failed", 0, ErrorClass::Plain},
    {"panel_traffic_log_failed", 0, ErrorClass::Plain},
    {"panel_user_settings_failed", 0, ErrorClass::Plain},
    {"panel_api_rejected", 0, ErrorClass::Plain},
    {"panel_credentials_missing", 0, ErrorClass::Plain},
    {"panel_plan_not_found", 1, ErrorClass::Plain},
    // net
    {"net_timeout", 0, ErrorClass::NetworkFailure},
    {"net_unreachable", 0, ErrorClass::NetworkFailure},
    {"net_dns_failed", 0, ErrorClass::NetworkFailure},
    {"net_send_failed", 0, ErrorClass::NetworkFailure},
    {"net_too_many_redirects", 0, ErrorClass::NetworkFailure},
    {"net_redirect_loop", 0, ErrorClass::NetworkFailure},
    {"net_cdn_blocked", 0, ErrorClass::CdnInterception},
    {"net_error", 0, ErrorClass::NetworkFailure},
    {"net_http_status", 1, ErrorClass::NetworkFailure},
    // sub, in use
    {"sub_replace_all_empty", 0, ErrorClass::Plain},
    {"sub_fetch_fallback_missing", 0, ErrorClass::Plain},
    {"sub_fetch_failed", 0, ErrorClass::Plain},
    // sub, reserved
    {"sub_exists", 0, ErrorClass::Plain},
    {"sub_not_found", 0, ErrorClass::Plain},
    {"sub_limit_reached", 1, ErrorClass::Plain},
    {"sub_store_read_failed", 0, ErrorClass::Plain},
    {"sub_url_scheme_invalid", 0, ErrorClass::Plain},
    {"sub_replace_needs_enabled", 0, ErrorClass::Plain},
    {"sub_empty", 0, ErrorClass::Plain},
    {"sub_token_missing", 0, ErrorClass::Plain},
    {"sub_source_fetch_failed", 1, ErrorClass::Plain},
    {"sub_parse_failed", 0, ErrorClass::Plain},
    {"sub_expired", 0, ErrorClass::Plain},
    {"sub_traffic_exhausted", 0, ErrorClass::Plain},
    // engine, in use
    {"engine_not_running", 0, ErrorClass::Plain},
    {"engine_no_session", 0, ErrorClass::Plain},
    {"engine_no_path", 0, ErrorClass::Plain},
    {"engine_node_not_found", 1, ErrorClass::Plain},
    {"engine_nodes_empty", 0, ErrorClass::Plain},
    {"engine_start_failed", 0, ErrorClass::Plain},
    {"engine_stop_failed", 0, ErrorClass::Plain},
    {"engine_restart_failed", 0, ErrorClass::Plain},
    {"engine_switch_mode_failed", 0, ErrorClass::Plain},
    {"engine_auto_switch_failed", 0, ErrorClass::Plain},
    {"engine_reload_failed", 2, ErrorClass::Plain},
    {"engine_process_died", 1, ErrorClass::Plain},
    {"engine_start_timeout", 0, ErrorClass::Plain},
    {"engine_start_retries_exhausted", 1, ErrorClass::Plain},
    {"engine_binary_missing", 0, ErrorClass::Plain},
    {"engine_tun_exited", 1, ErrorClass::Plain},
    {"engine_user_cancelled", 0, ErrorClass::Plain},
    {"engine_preproxy_failed", 0, ErrorClass::Plain},
    {"engine_api_request_failed", 0, ErrorClass::Plain},
    // engine, reserved
    {"engine_hot_switch_unsupported", 0, ErrorClass::Plain},
    {"engine_connections_unsupported", 0, ErrorClass::Plain},
    {"engine_no_valid_nodes", 0, ErrorClass::Plain},
    {"engine_restart_no_config", 0, ErrorClass::Plain},
    {"engine_tun_admin_required", 1, ErrorClass::Plain},
    {"engine_dns_override_invalid", 0, ErrorClass::Plain},
    {"engine_rule_type_unsupported", 1, ErrorClass::Plain},
    {"engine_rules_empty", 0, ErrorClass::Plain},
    {"engine_rule_pattern_empty", 0, ErrorClass::Plain},
    {"engine_outbound_invalid", 0, ErrorClass::Plain},
    {"engine_index_out_of_range", 0, ErrorClass::Plain},
    {"engine_url_parse_failed", 1, ErrorClass::Plain},
    {"engine_unknown_type", 1, ErrorClass::Plain},
    {"engine_rule_pattern_invalid", 0, ErrorClass::Plain},
    {"engine_bridge_port_exhausted", 0, ErrorClass::Plain},
    // config, in use
    {"config_no_oss_url", 0, ErrorClass::Plain},
    {"config_fetch_failed", 0, ErrorClass::Plain},
    {"config_generate_failed", 0, ErrorClass::Plain},
    {"config_parse_failed", 0, ErrorClass::Plain},
    {"config_panel_type_unknown", 1, ErrorClass::Plain},
    {"config_session_parse_failed", 0, ErrorClass::Plain},
    {"config_remote_fallback_http", 1, ErrorClass::Plain},
    {"config_protocol_unsupported", 1, ErrorClass::Plain},
    {"config_encrypt_failed", 0, ErrorClass::Plain},
    // config, reserved (and two engine rows)
    {"config_no_api_url", 0, ErrorClass::Plain},
    {"config_no_speedtest_urls", 0, ErrorClass::Plain},
    {"config_decrypt_failed", 0, ErrorClass::Plain},
    {"config_warp_failed", 0, ErrorClass::Plain},
    {"config_clock_check_failed", 0, ErrorClass::Plain},
    {"config_rule_url_invalid", 0, ErrorClass::Plain},
    {"config_rule_exists", 0, ErrorClass::Plain},
    {"config_rule_not_found", 0, ErrorClass::Plain},
    {"config_rule_strategy_invalid", 0, ErrorClass::Plain},
    {"config_rule_outbound_invalid", 0, ErrorClass::Plain},
    {"config_rule_mrs_invalid", 0, ErrorClass::Plain},
    {"config_rule_no_rules", 0, ErrorClass::Plain},
    {"config_app_manage_invalid", 0, ErrorClass::Plain},
    {"engine_asn_db_failed", 0, ErrorClass::NetworkFailure},
    {"engine_geo_data_failed", 0, ErrorClass::NetworkFailure},
    // log, reserved
    {"log_decrypt_failed", 0, ErrorClass::Plain},
    {"log_export_failed", 0, ErrorClass::Plain},
    // internal, in use
    {"internal_serialize_failed", 0, ErrorClass::Plain},
    {"internal_lock_poisoned", 0, ErrorClass::Plain},
    {"internal_protocol", 0, ErrorClass::Plain},
    {"internal_unexpected", 0, ErrorClass::Plain},
    {"internal_io_failed", 0, ErrorClass::Plain},
    // internal, reserved
    {"internal_not_initialized", 0, ErrorClass::Plain},
    {"internal_pairing_mismatch", 0, ErrorClass::Plain},
    // msg, in use
    {"msg_checkin_disabled", 0, ErrorClass::Plain},
    {"msg_checkin_already", 0, ErrorClass::Plain},
    {"msg_checkin_unavailable", 0, ErrorClass::Plain},
    {"msg_request_failed", 0, ErrorClass::Plain},
    // msg, reserved
    {"msg_redeem_success", 0, ErrorClass::Plain},
    {"msg_checkin_success", 0, ErrorClass::Plain},
    {"msg_lucky_done", 0, ErrorClass::Plain},
    {"msg_order_cancelled", 0, ErrorClass::Plain},
    {"msg_ticket_created", 0, ErrorClass::Plain},
    {"msg_ticket_create_failed", 0, ErrorClass::Plain},
    {"msg_login_failed", 0, ErrorClass::Plain},
    {"msg_redeem_failed", 0, ErrorClass::Plain},
}};

// The row of `code`, or nullptr when the code is not in the table.
[[nodiscard]] const ErrorCodeInfo* find_error_code(std::string_view code);

// The routing class of `code`; nothing for a code that is not in the table.
[[nodiscard]] std::optional<ErrorClass> error_class_of(std::string_view code);

}  // namespace quelt
