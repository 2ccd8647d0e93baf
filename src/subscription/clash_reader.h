#pragma once
// Proxies of a Clash configuration document: the items of its "proxies"
// sequence, as the YAML bridge delivers them (views of typed values: a port
// written 443 is a number, "443" a string), turned into nodes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/standard_node.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/yaml_tree.h"

namespace quelt::subscription {

// The nodes of the items, in item order. For each item that gives no node,
// one failure label "{name}({type})" is appended to `failure_labels` ("?"
// for a name or type that is missing or not a string). Logs nothing: the
// parser writes the failure summary.
[[nodiscard]] std::vector<node::StandardNode> read_clash_proxies(
    std::span<const json::Value> items, std::vector<std::string>& failure_labels);

// Builds nodes from items handed over one at a time, as the YAML bridge's
// streaming read delivers them, so that a large document's tree and its
// node list are never both whole. An item is read where it lies: what a
// node keeps is copied out, so the item's tree may be reused once add()
// returns. The log lines reading an item writes are held back until
// finish(): a document found broken after some of its items were read logs
// nothing of them.
class ClashProxyCollector {
 public:
  ClashProxyCollector() = default;
  // For the proxies of a document of `document_bytes`: room for its nodes
  // is set aside at once (see kEntryBytes in clash_reader.cc).
  explicit ClashProxyCollector(std::size_t document_bytes);

  void add(const yaml::Node& item);
  // Items added so far, whether or not they gave a node.
  [[nodiscard]] std::size_t items() const { return items_; }
  // Writes the held log lines, then gives the nodes in item order and
  // appends one failure label per item that gave none (as
  // read_clash_proxies does). Leaves the collector empty.
  [[nodiscard]] std::vector<node::StandardNode> finish(std::vector<std::string>& failure_labels);

  // A plugin line held back: the node's name and its plugin.
  struct PluginLine {
    std::string node;
    std::string plugin;
  };

 private:
  std::vector<node::StandardNode> nodes_;
  std::vector<std::string> failure_labels_;
  std::vector<PluginLine> plugin_lines_;
  std::size_t items_ = 0;
  crypto::UuidBatch ids_;
};

// The node of one item, or nothing when the item is not a mapping, lacks a
// string "name", "server" or "type" or a usable "port" (an unsigned integer
// below 65536, or decimal text such as "443"), or names a type that is not
// read. Certificate checks are skipped only when "skip-cert-verify" says
// so (true, yes, 1 or a non-zero integer); an entry that says nothing is
// verified.
[[nodiscard]] std::optional<node::StandardNode> clash_proxy_to_node(const json::Value& item);

}  // namespace quelt::subscription
