/*
 * Sets or unsets one environment variable for a scope. The constructor saves the earlier value,
 * and the destructor restores it, or unsets the variable if it had none.
 */
#include "support/env_guard.h"

#include <cstdlib>

namespace quelt::testing {
namespace {

void set_or_unset_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

EnvGuard::EnvGuard(std::string_view name, std::optional<std::string_view> value) : name_(name) {
  // The old value is copied before setenv below can change the environment that getenv's pointer
  // refers to.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  set_or_unset_env(name_, value ? std::optional<std::string>(*value) : std::nullopt);
}

EnvGuard::~EnvGuard() { set_or_unset_env(name_, previous_); }

}  // namespace quelt::testing
