/*
 * Holds a scope's tags in a sorted map, its extras in a JSON object and its breadcrumbs in a
 * bounded deque. apply_to merges all of them into an event at capture.
 */
#include "log/sentry_scope.h"

#include <utility>

namespace quelt::sentry {

void Scope::set_tag(std::string_view key, std::string_view value) {
  tags_.insert_or_assign(std::string(key), std::string(value));
}

void Scope::remove_tag(std::string_view key) { tags_.erase(std::string(key)); }

void Scope::set_extra(std::string_view key, json::Value value) {
  extra_[std::string(key)] = std::move(value);
}

void Scope::remove_extra(std::string_view key) { extra_.erase(std::string(key)); }

void Scope::set_user(std::optional<User> user) { user_ = std::move(user); }

void Scope::add_breadcrumb(Breadcrumb crumb, std::size_t max_breadcrumbs) {
  // A limit of 0 drops the new crumb and leaves any stored ones as they are.
  if (max_breadcrumbs == 0) return;
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > max_breadcrumbs) breadcrumbs_.pop_front();
}

void Scope::apply_to(Event& event) const {
  for (const auto& [key, value] : tags_) event.tags.insert_or_assign(key, value);
  // A non-object extra on the event is replaced by an empty object, so its old value is lost.
  if (!event.extra.is_object()) event.extra = json::Value::object();
  for (const auto& [key, value] : extra_.items()) event.extra[key] = value;
  if (user_) event.user = user_;
  // The scope's crumbs go before the event's own crumbs.
  event.breadcrumbs.insert(event.breadcrumbs.begin(), breadcrumbs_.begin(), breadcrumbs_.end());
}

}  // namespace quelt::sentry
