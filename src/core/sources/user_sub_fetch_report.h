#pragma once
// What the download of the user's own subscription entries hands to the
// merge: the cleaned node batches, the node counts for the store and the
// failed entries.

#include <cstdint>
#include <string>
#include <vector>

#include "core/sources/node_count_update.h"
#include "core/sources/node_list_merge.h"

namespace quelt {

struct UserSubBatch {
  // The entry's dedupe switch (unset counts as on).
  bool dedupe = true;
  // Prefixed and tagged with the entry's id as `subscription_id`.
  NodeList nodes{};
};

struct UserSubFetchReport {
  // One per entry that gave nodes, in entry order.
  std::vector<UserSubBatch> batches{};
  // One per entry fetched without error, with its kept node count.
  std::vector<NodeCountUpdate> fetched_counts{};
  // Names of the entries that failed or gave no nodes, in entry order.
  std::vector<std::string> failed_source_names{};
  std::uint32_t attempted = 0;       // enabled entries
  std::uint32_t fetch_failed = 0;    // entries whose download or parse failed
  std::uint32_t failed_sources = 0;  // fetch_failed plus the entries without nodes
};

}  // namespace quelt
