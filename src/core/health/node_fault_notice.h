#pragma once
// The node fault notice of the core's node_fault_notice cell: the health
// check's report that the node in use failed. The health subsystem extends
// the record.

#include <string>

namespace quelt {

struct NodeFaultNotice {
  // The node the notice is about.
  std::string node{};
};

}  // namespace quelt
