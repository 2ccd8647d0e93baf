/*
 * Keeps the process-wide log file-name prefix in a lock-guarded cell that the writer reads each
 * time it opens a file. Every setter goes through set_log_file_prefix, which sanitizes the text
 * with filtered and stores it under the lock. app_short_name and set_log_prefix_for_app first
 * derive a prefix from an application id, or from a name and variant.
 */
#include "log/log_prefix.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/named_lock.h"
#include "log/diagnostics.h"

namespace quelt {
namespace {

constexpr std::size_t kMaxPrefix = 32;
constexpr std::size_t kMaxVariant = 16;
constexpr std::string_view kDefaultPrefix = "app";

Cell<std::string>& prefix_store() {
  // Never destroyed: the writer may read it while the process exits.
  static Cell<std::string>* const store = new Cell<std::string>(std::string(kDefaultPrefix));
  return *store;
}

// The kept characters of `raw`, lower-cased, at most `limit` of them.
std::string filtered(std::string_view raw, std::size_t limit) {
  std::string out;
  for (char c : raw) {
    if (out.size() >= limit) break;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string sanitize_log_prefix(std::string_view raw) {
  std::string out = filtered(raw, kMaxPrefix);
  return out.empty() ? std::string(kDefaultPrefix) : out;
}

void set_log_file_prefix(std::string_view raw) {
  std::string next = sanitize_log_prefix(raw);
  std::optional<std::string> previous;
  {
    auto guard = prefix_store().lock_plain();
    if (prefix_store().poisoned() || *guard == next) return;
    // previous is filled only when a change is stored. The message is built after the guard's
    // scope ends, so the lock is not held while writing to standard error.
    previous = std::exchange(*guard, next);
  }
  write_log_diagnostic(fmt::format("[log] 日志文件名前缀已更新 old={} new={}（下次跨日轮转生效）\n",
                                   *previous, next));
}

std::string current_log_prefix() {
  auto guard = prefix_store().lock_plain();
  if (prefix_store().poisoned()) return std::string(kDefaultPrefix);
  return *guard;
}

void set_log_prefix_for_app(std::string_view name, std::string_view variant) {
  const std::string v = filtered(variant, kMaxVariant);
  if (v.empty()) {
    set_log_file_prefix(name);
    return;
  }
  // The 31 - v.size() limit keeps the joined text within 32 characters. A 16-character variant
  // leaves 15 for the name, and 15 + 1 + 16 = 32, so the final sanitize never cuts the variant.
  std::string n = name.empty() ? std::string(kDefaultPrefix) : filtered(name, 31 - v.size());
  if (n.empty()) n = kDefaultPrefix;
  set_log_file_prefix(fmt::format("{}-{}", n, v));
}

std::string app_short_name(std::string_view id) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = id.find('.');
    pieces.push_back(id.substr(0, dot));
    if (dot == std::string_view::npos) break;
    id.remove_prefix(dot + 1);
  }
  // An id with no dot, such as "single", gives "single". An empty id gives one empty piece, which
  // sanitizes to "app".
  std::string_view piece = pieces.size() >= 2 ? pieces[pieces.size() - 2] : pieces.front();
  return sanitize_log_prefix(piece);
}

}  // namespace quelt
