#pragma once
// The pre-proxy hop folded into the main engine's document: its nodes as
// extra proxies, a "PreProxy-Auto" url-test group when there are several,
// and the local mixed listener "preproxy-in" that sends everything through
// them.
//
// Logs under "proxy_config::mihomo".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/generation_state.h"
#include "node/standard_node.h"

namespace quelt::config {

// The connectivity check of the "PreProxy-Auto" group.
inline constexpr std::string_view kPreProxyCheckUrl = "https://www.gstatic.com/generate_204";

// Converts `nodes` (names clashing with a proxy, a built-in policy or a
// template group are skipped) and appends proxies, group and listener to
// `state`. With no node built: a warning and no listener while other
// proxies exist; the error "前置代理节点全部构建失败且无订阅节点，拒绝生成无效配置"
// when none do.
[[nodiscard]] std::expected<void, std::string> add_pre_proxy(
    GenerationState& state, std::span<const node::StandardNode> nodes, std::uint16_t port);

}  // namespace quelt::config
