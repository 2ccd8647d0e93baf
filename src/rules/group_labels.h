#pragma once
// The vocabulary around label groups: the table of known rule labels (a
// service category such as "AI 服务") with the emoji that names each label's
// proxy group, the names older templates and other clients give the main
// group, and the group names of older template generations.
//
// All functions are pure and thread-safe; the table is constant.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelt::rules {

enum class LabelKind : std::uint8_t {
  Grouped = 0,    // proxied traffic with a label group of its own
  Ungrouped = 1,  // proxied traffic without a label group
  Unproxied = 2,  // direct or refused traffic
};

struct GroupLabel {
  std::string_view label;                    // as rules carry it
  std::string_view emoji;                    // put before the label in the group name
  std::optional<std::string_view> i18n_key;  // front ends translate the group name by it
  LabelKind kind = LabelKind::Grouped;
};

// The 15 known labels. Scans of the table stop at the first row that fits,
// so the order matters.
[[nodiscard]] std::span<const GroupLabel> group_label_table();

// The row whose label equals `label` byte for byte (no trimming, no folding).
[[nodiscard]] std::optional<GroupLabel> lookup_group_label(std::string_view label);

// "{emoji} {label}" with the row's emoji, or "📂" for a label outside the
// table; the label unchanged when it already begins with that emoji. Callers
// pass bare labels: a formatted name is not a label and gets "📂" in front.
[[nodiscard]] std::string label_group_name(std::string_view label);

// True when `name`, trimmed, is one of the nine names of the main group
// ("proxy", "v2board", "proxy-udp", "节点选择", "国外流量" and the four
// emoji forms), ASCII letters compared without case.
[[nodiscard]] bool is_main_group_alias(std::string_view name);

// The comparison key of a group name: its Unicode letters and numbers
// (except the enclosed alphanumerics U+2460-U+24FF) lower-cased; blanks,
// punctuation, emoji and variation selectors dropped.
[[nodiscard]] std::string label_key(std::string_view name);

// What a group name of an older template stands for today, compared by
// label_key: "REJECT", "DIRECT", "$app_name" (the main group) or a label
// group name; nothing for any other name or an empty key.
[[nodiscard]] std::optional<std::string> map_legacy_group_name(std::string_view name);

}  // namespace quelt::rules
