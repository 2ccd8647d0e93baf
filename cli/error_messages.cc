/*
 * Turns error codes into Chinese user messages. A compile-time table of code/message rows is kept
 * sorted, so lookups can binary search it. Placeholders %1, %2, … in a message are replaced by the
 * error's parameters in order. For display, a non-blank server message takes precedence, then the
 * table message, then the error's own text. Busy ports are described with two fixed templates, and
 * the clauses are joined with a full-width comma.
 */
#include "cli/error_messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "cli/terminal/console_output.h"
#include "foundation/error_codes.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

struct ErrorMessageRow {
  std::string_view code;
  std::string_view message;
};

// One row per code of kErrorCodes, sorted by code.
constexpr std::array<ErrorMessageRow, 164> kMessages{{
    {"config_app_manage_invalid", "设备管理配置无效"},
    {"config_clock_check_failed", "系统时间校验失败，请校准本机时间"},
    {"config_decrypt_failed", "配置解密失败"},
    {"config_encrypt_failed", "配置加密失败"},
    {"config_fetch_failed", "远程配置拉取失败"},
    {"config_generate_failed", "引擎配置生成失败"},
    {"config_no_api_url", "没有可用的接口地址"},
    {"config_no_oss_url", "没有可用的远程配置地址"},
    {"config_no_speedtest_urls", "没有可用的测速地址"},
    {"config_panel_type_unknown", "未知面板类型: %1"},
    {"config_parse_failed", "配置解析失败"},
    {"config_protocol_unsupported", "不支持的协议: %1"},
    {"config_remote_fallback_http", "远程配置拉取失败 (HTTP %1)"},
    {"config_rule_exists", "规则已存在"},
    {"config_rule_mrs_invalid", "规则集文件无效"},
    {"config_rule_no_rules", "规则集中没有规则"},
    {"config_rule_not_found", "未找到规则"},
    {"config_rule_outbound_invalid", "规则出站无效"},
    {"config_rule_strategy_invalid", "规则策略无效"},
    {"config_rule_url_invalid", "规则地址无效"},
    {"config_session_parse_failed", "登录信息解析失败，请重新登录"},
    {"config_warp_failed", "WARP 配置失败"},
    {"engine_api_request_failed", "引擎控制接口请求失败"},
    {"engine_asn_db_failed", "ASN 数据库下载失败"},
    {"engine_auto_switch_failed", "自动切换节点失败"},
    {"engine_binary_missing", "找不到引擎二进制文件"},
    {"engine_bridge_port_exhausted", "本地桥接端口已用尽"},
    {"engine_connections_unsupported", "当前引擎不支持连接管理"},
    {"engine_dns_override_invalid", "DNS 覆盖设置无效"},
    {"engine_geo_data_failed", "地理数据下载失败"},
    {"engine_hot_switch_unsupported", "当前引擎不支持热切换"},
    {"engine_index_out_of_range", "节点序号超出范围"},
    {"engine_no_path", "未设置引擎路径"},
    {"engine_no_session", "引擎会话不存在"},
    {"engine_no_valid_nodes", "没有可用的节点"},
    {"engine_node_not_found", "未找到节点 %1"},
    {"engine_nodes_empty", "节点列表为空"},
    {"engine_not_running", "代理未运行"},
    {"engine_outbound_invalid", "出站设置无效"},
    {"engine_preproxy_failed", "前置代理启动失败"},
    {"engine_process_died", "代理进程异常退出 (code %1)"},
    {"engine_reload_failed", "配置重载失败 (%1: %2)"},
    {"engine_restart_failed", "引擎重启失败"},
    {"engine_restart_no_config", "没有可用于重启的配置"},
    {"engine_rule_pattern_empty", "规则内容为空"},
    {"engine_rule_pattern_invalid", "规则内容无效"},
    {"engine_rule_type_unsupported", "不支持的规则类型: %1"},
    {"engine_rules_empty", "规则列表为空"},
    {"engine_start_failed", "引擎启动失败"},
    {"engine_start_retries_exhausted", "引擎启动失败，已重试 %1 次"},
    {"engine_start_timeout", "引擎启动超时"},
    {"engine_stop_failed", "引擎停止失败"},
    {"engine_switch_mode_failed", "切换代理模式失败"},
    {"engine_tun_admin_required", "TUN 模式需要管理员权限 (%1)"},
    {"engine_tun_exited", "TUN 进程已退出 (code %1)"},
    {"engine_unknown_type", "未知引擎类型: %1"},
    {"engine_url_parse_failed", "URL 解析失败: %1"},
    {"engine_user_cancelled", "操作已取消"},
    {"internal_io_failed", "内部错误：文件读写失败"},
    {"internal_lock_poisoned", "内部错误：状态锁异常，请重启程序"},
    {"internal_not_initialized", "内部错误：尚未初始化"},
    {"internal_pairing_mismatch", "内部错误：配对信息不一致"},
    {"internal_protocol", "内部错误：通信协议异常"},
    {"internal_serialize_failed", "内部错误：数据序列化失败"},
    {"internal_unexpected", "内部错误，请重试"},
    {"log_decrypt_failed", "日志解密失败"},
    {"log_export_failed", "日志导出失败"},
    {"msg_checkin_already", "今天已经签到过了"},
    {"msg_checkin_disabled", "签到功能未开启"},
    {"msg_checkin_success", "签到成功"},
    {"msg_checkin_unavailable", "暂时无法签到"},
    {"msg_login_failed", "登录失败"},
    {"msg_lucky_done", "抽奖已完成"},
    {"msg_order_cancelled", "订单已取消"},
    {"msg_redeem_failed", "兑换失败"},
    {"msg_redeem_success", "兑换成功"},
    {"msg_request_failed", "请求失败"},
    {"msg_ticket_create_failed", "工单创建失败"},
    {"msg_ticket_created", "工单已创建"},
    {"net_cdn_blocked", "请求被 CDN 拦截，请切换其他线路"},
    {"net_dns_failed", "域名解析失败，请检查网络"},
    {"net_error", "网络错误，请检查网络"},
    {"net_http_status", "服务器返回 HTTP %1"},
    {"net_redirect_loop", "该线路服务器重定向成环，请切换其他线路"},
    {"net_send_failed", "请求发送失败，请检查网络"},
    {"net_timeout", "请求超时"},
    {"net_too_many_redirects", "重定向次数过多，请切换其他线路"},
    {"net_unreachable", "无法连接服务器"},
    {"panel_account_delete_failed", "账户注销失败"},
    {"panel_api_rejected", "面板拒绝了请求"},
    {"panel_auth_account_banned", "账户已被封禁"},
    {"panel_auth_account_not_found", "账户不存在"},
    {"panel_auth_bad_credentials", "邮箱或密码错误"},
    {"panel_auth_code_expired", "验证码已过期，请重新获取"},
    {"panel_auth_code_invalid", "验证码错误"},
    {"panel_auth_email_not_allowed", "不支持该邮箱后缀"},
    {"panel_auth_email_taken", "该邮箱已被注册"},
    {"panel_auth_invalid", "登录已失效，请重新登录"},
    {"panel_auth_invite_required", "注册需要邀请码"},
    {"panel_auth_password_rule", "密码不符合要求"},
    {"panel_auth_rate_limited", "请求过于频繁，请稍后再试"},
    {"panel_auth_registration_closed", "暂停开放注册"},
    {"panel_auth_rejected", "面板拒绝了登录"},
    {"panel_bad_response", "面板返回了无法识别的数据"},
    {"panel_captcha_required", "需要完成人机验证，请前往网页端操作"},
    {"panel_charge_records_failed", "充值记录获取失败"},
    {"panel_checkin_failed", "签到失败"},
    {"panel_checkout_failed", "订单结算失败"},
    {"panel_commission_config_failed", "佣金设置获取失败"},
    {"panel_commission_transfer_failed", "佣金划转失败"},
    {"panel_config_failed", "面板配置获取失败"},
    {"panel_coupon_failed", "优惠券校验失败"},
    {"panel_credentials_missing", "缺少登录凭据，请重新登录"},
    {"panel_giftcard_redeem_failed", "礼品卡兑换失败"},
    {"panel_invite_data_failed", "邀请信息获取失败"},
    {"panel_invite_generate_failed", "邀请码生成失败"},
    {"panel_invite_records_failed", "邀请记录获取失败"},
    {"panel_login_failed", "登录失败"},
    {"panel_lucky_checkin_failed", "幸运签到失败"},
    {"panel_no_payment_gateway", "没有可用的支付方式"},
    {"panel_not_supported", "当前面板不支持此操作"},
    {"panel_notice_failed", "公告获取失败"},
    {"panel_online_pay_failed", "在线支付失败"},
    {"panel_order_cancel_failed", "订单取消失败"},
    {"panel_order_create_failed", "订单创建失败"},
    {"panel_order_detail_failed", "订单详情获取失败"},
    {"panel_order_list_failed", "订单列表获取失败"},
    {"panel_password_change_failed", "密码修改失败"},
    {"panel_password_reset_failed", "密码重置失败"},
    {"panel_payment_methods_failed", "支付方式获取失败"},
    {"panel_payment_records_failed", "支付记录获取失败"},
    {"panel_plan_not_found", "未找到套餐 %1"},
    {"panel_plans_failed", "套餐列表获取失败"},
    {"panel_purchase_failed", "购买失败"},
    {"panel_register_failed", "注册失败"},
    {"panel_send_code_failed", "验证码发送失败"},
    {"panel_subscription_failed", "订阅信息获取失败"},
    {"panel_tg_bot_failed", "Telegram 机器人信息获取失败"},
    {"panel_ticket_close_failed", "工单关闭失败"},
    {"panel_ticket_create_failed", "工单创建失败"},
    {"panel_ticket_detail_failed", "工单详情获取失败"},
    {"panel_ticket_list_failed", "工单列表获取失败"},
    {"panel_ticket_reply_failed", "工单回复失败"},
    {"panel_traffic_log_failed", "流量记录获取失败"},
    {"panel_traffic_package_failed", "流量包获取失败"},
    {"panel_traffic_renew_failed", "流量重置失败"},
    {"panel_user_info_failed", "用户信息获取失败"},
    {"panel_user_settings_failed", "用户设置保存失败"},
    {"panel_withdraw_failed", "提现申请失败"},
    {"sub_empty", "订阅内容为空"},
    {"sub_exists", "订阅已存在"},
    {"sub_expired", "订阅已过期"},
    {"sub_fetch_failed", "订阅拉取失败"},
    {"sub_fetch_fallback_missing", "没有可用的订阅地址"},
    {"sub_limit_reached", "订阅数量已达上限 (%1)"},
    {"sub_not_found", "未找到订阅"},
    {"sub_parse_failed", "订阅解析失败"},
    {"sub_replace_all_empty", "替换后的订阅节点为空"},
    {"sub_replace_needs_enabled", "请先启用订阅再替换"},
    {"sub_source_fetch_failed", "订阅源拉取失败: %1"},
    {"sub_store_read_failed", "订阅存储读取失败"},
    {"sub_token_missing", "订阅令牌缺失"},
    {"sub_traffic_exhausted", "订阅流量已用尽"},
    {"sub_url_scheme_invalid", "订阅地址必须以 http:// 或 https:// 开头"},
}};

// A port someone else holds, without and with the PIDs listening on it.
constexpr std::string_view kPortTaken = "端口 %1 已被占用";
// %2 receives the PIDs joined with ", ". %1 receives the port number.
constexpr std::string_view kPortTakenBy = "端口 %1 已被占用 (PID %2)";

// Plain lexicographic string_view comparison is the one order that both the static_assert and
// lower_bound rely on.
constexpr bool code_less(const ErrorMessageRow& a, const ErrorMessageRow& b) {
  return a.code < b.code;
}
// An unsorted row breaks the build, rather than silently making binary-search lookups miss codes.
static_assert(std::is_sorted(kMessages.begin(), kMessages.end(), code_less),
              "lookups search the table by code");
// Adding a code to kErrorCodes without a row here (or the reverse) breaks the build; only the two
// counts are compared.
static_assert(kMessages.size() == kErrorCodes.size(), "one message per error code");

const ErrorMessageRow* find_row(std::string_view code) {
  // The probe row carries an empty message because only codes are compared. A code past the last
  // row, such as "sub_zzz", yields end() and then nullptr.
  const auto it =
      std::lower_bound(kMessages.begin(), kMessages.end(), ErrorMessageRow{code, {}}, code_less);
  // lower_bound returns the first row not less than the code. That row may hold a different code,
  // so an exact match is required.
  return it != kMessages.end() && it->code == code ? &*it : nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not rescanned and cannot loop. For example, replacing "%1" with "%1%1" in "a%1" gives "a%1%1".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Returns nullopt for an unknown code. Parameters without a matching placeholder are ignored, and
// placeholders without a parameter stay literal. For example, "engine_reload_failed" with {"api",
// "timeout"} gives "配置重载失败 (api: timeout)".
std::optional<std::string> error_message_for_code(std::string_view code,
                                                  const std::vector<std::string>& params) {
  const ErrorMessageRow* row = find_row(code);
  if (row == nullptr) return std::nullopt;
  std::string message(row->message);
  for (std::size_t i = 0; i < params.size(); ++i) {
    replace_all(message, "%" + std::to_string(i + 1), params[i]);
  }
  return message;
}

std::string user_message_for_error(const CoreError& error) {
  // Server messages and parameters (node names, a panel type, a protocol)
  // come from outside.
  if (error.message) {
    const std::string printable = printable_text(*error.message);
    const std::string_view server = unicode::trim(printable);
    // A server message that is blank after trimming falls through to the code's table message.
    if (!server.empty()) return std::string(server);
  }
  if (auto message = error_message_for_code(error.code, error.params)) {
    return printable_text(*message);
  }
  // Used only for codes with no table row; every path runs through printable_text.
  return printable_text(to_string(error));
}

// An empty span gives an empty string. For example, port 7890 held by PIDs {123, 456} and port
// 9090 with no known PIDs give "端口 7890 已被占用 (PID 123, 456)，端口 9090 已被占用".
std::string busy_ports_message(std::span<const engine::BusyPort> ports) {
  std::vector<std::string> clauses;
  clauses.reserve(ports.size());
  for (const engine::BusyPort& taken : ports) {
    std::string clause(taken.pids.empty() ? kPortTaken : kPortTakenBy);
    replace_all(clause, "%1", std::to_string(taken.port));
    // On the PID-less template there is no %2, so this replacement changes nothing.
    replace_all(clause, "%2", fmt::format("{}", fmt::join(taken.pids, ", ")));
    clauses.push_back(std::move(clause));
  }
  // The clauses are joined with the full-width comma used in the Chinese text.
  return fmt::format("{}", fmt::join(clauses, "，"));
}

}  // namespace quelt::cli
