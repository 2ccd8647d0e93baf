#pragma once
// Delay records looked up by node name, for lists that pair every node with
// its record: one table built once, so a list of n nodes and n records costs
// O(n), not a scan of the records per node. Of several records of one name
// the first counts, as the lists show it.

#include <span>
#include <string_view>
#include <unordered_map>

namespace quelt::cli {

// `Record` has a `name` convertible to std::string_view. The table borrows
// the records: they must outlive it and stay where they are.
template <typename Record>
class FirstRecordByName {
 public:
  explicit FirstRecordByName(std::span<const Record> records) {
    table_.reserve(records.size());
    for (const Record& record : records) table_.try_emplace(std::string_view(record.name), &record);
  }

  // The first record named exactly `name`; null when there is none.
  const Record* find(std::string_view name) const {
    const auto found = table_.find(name);
    return found == table_.end() ? nullptr : found->second;
  }

 private:
  std::unordered_map<std::string_view, const Record*> table_;
};

}  // namespace quelt::cli
