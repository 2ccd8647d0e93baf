#pragma once
// Sets or unsets one environment variable for a scope and puts back what was
// there before (the old value, or unset). The environment is process-wide:
// tests using this must not run concurrently with other threads that read or
// change the environment (spawning a child reads it).

#include <optional>
#include <string>
#include <string_view>

namespace quelt::testing {

class EnvGuard {
 public:
  // `value` empty: the variable is unset for the scope.
  EnvGuard(std::string_view name, std::optional<std::string_view> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace quelt::testing
