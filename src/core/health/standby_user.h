#pragma once
// A test's claim on the standby engine: while any claim is held, the idle
// watchdog leaves the standby engine running. Claiming and releasing both
// count as a use of it.

namespace quelt {

struct CoreStatics;

class StandbyUserRegistration {
 public:
  explicit StandbyUserRegistration(CoreStatics& statics);
  ~StandbyUserRegistration();
  StandbyUserRegistration(StandbyUserRegistration&& other) noexcept;
  StandbyUserRegistration& operator=(StandbyUserRegistration&&) = delete;
  StandbyUserRegistration(const StandbyUserRegistration&) = delete;
  StandbyUserRegistration& operator=(const StandbyUserRegistration&) = delete;

 private:
  CoreStatics* statics_;  // null once moved from: released exactly once
};

// Raises the standby user count (saturating) and marks a use.
[[nodiscard]] StandbyUserRegistration register_standby_user(CoreStatics& statics);

}  // namespace quelt
