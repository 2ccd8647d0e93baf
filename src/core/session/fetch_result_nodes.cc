#include "core/session/fetch_result_nodes.h"

#include <fmt/format.h>

#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

// The array text: the envelope's nodes_json when that is a string, else the
// whole text (also when it is no JSON at all: maybe a bare array after all
// is what the caller meant, and the array read then says why not).
std::string array_text_of(std::string_view text) {
  auto top = json::parse(text);
  if (!top) {
    log::debug(kTarget,
               fmt::format("[Panel] parse_nodes_from_fetch_result 顶层 JSON 不可解析 "
                           "(将当作裸数组重试): len={}b err={}",
                           text.size(), top.error().text()));
    return std::string(text);
  }
  if (const json::Value* nodes = json::member(*top, "nodes_json");
      nodes != nullptr && nodes->is_string()) {
    return nodes->get<std::string>();
  }
  return std::string(text);
}

}  // namespace

std::vector<json::Value> parse_nodes_from_fetch_result(std::string_view text) {
  const std::string array_text = array_text_of(text);
  auto array = json::read_text(array_text, [](json::Source& source) {
    return json::Reader<std::vector<json::Value>>::read(source);
  });
  if (array) return std::move(*array);
  const std::string error = array.error().text();
  log::warn(kTarget, fmt::format("[Panel] parse_nodes_from_fetch_result: 节点数组解析失败 "
                                 "len={}b err={}",
                                 array_text.size(), error));
  return {};
}

std::string nodes_json_from_fetch_result(std::string_view text) {
  const std::vector<json::Value> nodes = parse_nodes_from_fetch_result(text);
  return json::dump(json::Value(nodes));
}

}  // namespace quelt
