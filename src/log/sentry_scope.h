#pragma once
// What the telemetry scope adds to every event captured under it: text tags,
// extra values and the most recent breadcrumbs. A plain value: copy it to
// start a nested scope. Not thread-safe by itself (the hub gives each thread
// its own stack of scopes).

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "log/sentry_event.h"
#include "platform/json.h"

namespace quelt::sentry {

class Scope {
 public:
  void set_tag(std::string_view key, std::string_view value);
  void remove_tag(std::string_view key);
  void set_extra(std::string_view key, json::Value value);
  void remove_extra(std::string_view key);
  // Replaces the user (none removes it).
  void set_user(std::optional<User> user);
  // Keeps at most `max_breadcrumbs` (the oldest go first); 0 keeps none.
  void add_breadcrumb(Breadcrumb crumb, std::size_t max_breadcrumbs);

  // Adds the scope's tags, extra values, user and breadcrumbs to the event;
  // the scope's values replace the event's own under the same key (its user
  // replaces the event's when set), and its breadcrumbs come before the
  // event's.
  void apply_to(Event& event) const;

  const std::map<std::string, std::string>& tags() const { return tags_; }
  const json::Value& extra() const { return extra_; }
  const std::optional<User>& user() const { return user_; }
  const std::deque<Breadcrumb>& breadcrumbs() const { return breadcrumbs_; }

 private:
  std::map<std::string, std::string> tags_;
  json::Value extra_ = json::Value::object();
  std::optional<User> user_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace quelt::sentry
