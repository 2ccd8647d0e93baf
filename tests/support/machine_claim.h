#pragma once
// Names a test process holds machine-wide: an abstract Unix socket name.
// Every process of the machine sees it (every user, every build directory),
// no file holds it, and the kernel drops it when the process ends, however
// it ends. The holder listens on the name, so that a waiter can connect and
// learn of the release when the kernel ends that connection.

#include <chrono>
#include <expected>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace quelt::testing {

enum class NameClaim {
  claimed,      // this process holds the name now
  held,         // a process holds it already (this one included)
  unavailable,  // no socket could be made: nobody can hold the name
};

// A name held for as long as the object lives (at most the process's life).
class NameHold {
 public:
  // Holds `name`; else why not: `held` or `unavailable`.
  static std::expected<NameHold, NameClaim> take(std::string_view name);

 private:
  explicit NameHold(fs::UniqueFd socket) : socket_(std::move(socket)) {}
  fs::UniqueFd socket_;
};

// Claims `name` for the rest of the process's life.
NameClaim claim_name(std::string_view name);

// Waits while another process holds `name`, then claims it; false when
// `limit` passes first. Waiters take the name in the order they came. Holding it already counts as
// claimed, and so does a machine where no name can be made: there is nobody to wait for.
bool wait_to_claim_name(std::string_view name, std::chrono::milliseconds limit);

}  // namespace quelt::testing
