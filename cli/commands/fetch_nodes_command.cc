#include "cli/commands/fetch_nodes_command.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "cli/cached_nodes.h"
#include "cli/cli_config.h"
#include "cli/commands/account_limit.h"
#include "cli/commands/invalid_session.h"
#include "cli/error_messages.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "core/cli_support.h"
#include "core/session/fetch_result_nodes.h"
#include "core/session/panel_user_info.h"
#include "core/sources/node_fetch.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// The user's own subscriptions replace all others and none gave a node.
bool replace_all_left_nothing(std::string_view envelope) {
  const auto value = json::parse(envelope);
  if (!value || !value->is_object()) return false;
  const json::Value* flag = json::member(*value, "replace_all_empty");
  const json::Value* code = json::member(*value, "error_code");
  return (flag != nullptr && flag->is_boolean() && flag->get<bool>()) ||
         (code != nullptr && code->is_string() &&
          code->get<std::string>() == "sub_replace_all_empty");
}

// A failure leaves the cache as it was: the line says that nodes were
// kept only when there are some.
std::string_view kept_note(const std::string& data_dir) {
  const std::optional<std::string> cached = CliConfig::load(data_dir).nodes_json;
  if (!cached) return "";
  const auto nodes = parse_cached_nodes(*cached);
  return nodes && !nodes->empty() ? "（已保留上次的节点）" : "";
}

// Replaces the cache; a cache that could not be written is said, with why,
// since the commands that read it would otherwise find no nodes after a
// fetch that looked fine.
bool store_nodes(const std::string& data_dir, std::string nodes_json) {
  CliConfig config = CliConfig::load(data_dir);
  config.nodes_json = std::move(nodes_json);
  auto saved = config.save(data_dir);
  if (saved) return true;
  log::error(kTarget, fmt::format("[订阅] 节点缓存保存失败: {}", saved.error().text()));
  print_err(fmt::format("  ❌ 节点缓存保存失败: {}{}\n", saved.error().text(), kept_note(data_dir)));
  return false;
}

// Why the download gave nothing, in the user's words. A panel that serves
// an expired or used-up account an empty subscription says why only in the
// account data, so that is asked for unless the download got no answer at
// all (the panel's host is then unlikely to answer either).
std::string fetch_failure_reason(QueltCore& core, const CoreError& error,
                                 const std::string& session_json) {
  if (error.code == "sub_fetch_failed" && !error.transport &&
      !unicode::trim(session_json).empty()) {
    if (auto info = panel_get_user_info(core, session_json)) {
      if (auto code = account_limit_code(*info, std::chrono::system_clock::now())) {
        log::warn(kTarget, fmt::format("[订阅] 账户数据显示: {}", *code));
        return error_message_for_code(*code, {}).value_or(std::string(*code));
      }
    }
  }
  return failure_reason(error);
}

void report_failed_sources(std::string_view envelope) {
  for (const std::string& name : read_failed_source_names(envelope)) {
    log::warn(kTarget, fmt::format("[订阅] 三方订阅源获取失败: {}", name));
    print_out(
        unicode::trim(name).empty()
            ? std::string("  ⚠️ 有三方订阅获取失败\n")
            : fmt::format("  ⚠️ 三方订阅「{}」获取失败\n", printable_text(name)));
  }
}

}  // namespace

void fetch_and_cache_nodes(QueltCore& core, const std::string& data_dir,
                           const AppSettings& settings, const std::string& session_json) {
  log::info(kTarget, "[订阅] 拉取并缓存节点开始");
  auto envelope = fetch_nodes_for_ui(core, session_json, settings);
  if (!envelope) {
    const CoreError& error = envelope.error();
    if (error.code == "sub_fetch_fallback_missing") {
      log::warn(kTarget, "[订阅] 无可用订阅源, 跳过节点拉取");
      print_out("  ⚠️ 无可用订阅源\n");
      return;
    }
    handle_invalid_session(data_dir, error.code);
    log::error(kTarget, fmt::format("[订阅] 拉取失败: {}，保留既有缓存", to_string(error)));
    const std::string reason = fetch_failure_reason(core, error, session_json);
    print_err(fmt::format("  ❌ 订阅拉取失败: {}{}\n", reason, kept_note(data_dir)));
    return;
  }
  if (replace_all_left_nothing(*envelope)) {
    log::error(kTarget, "[订阅] 完全替代生效但自建订阅无可用节点，清空节点缓存");
    // A cache that could not be emptied is said by the store's own line.
    static_cast<void>(store_nodes(data_dir, "[]"));
    print_err("  ❌ 已选择完全替代，但自建订阅均不可用，请检查订阅地址\n");
    return;
  }
  report_failed_sources(*envelope);
  std::string nodes_json = nodes_json_from_fetch_result(*envelope);
  const auto nodes = parse_cached_nodes(nodes_json);
  if (!nodes || nodes->empty()) {
    log::error(kTarget, "[订阅] 拉取并缓存节点失败: 无可用节点，保留既有缓存");
    print_err(fmt::format("  ❌ 订阅拉取失败，暂无可用节点{}\n", kept_note(data_dir)));
    return;
  }
  log::info(kTarget, fmt::format("[订阅] 解析完成, {}个节点", nodes->size()));
  if (!store_nodes(data_dir, std::move(nodes_json))) return;
  print_out(fmt::format("  ✅ 获取到 {} 个节点\n", nodes->size()));
  log::info(kTarget, "[订阅] 节点缓存已保存");
}

}  // namespace quelt::cli
