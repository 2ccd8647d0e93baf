#pragma once
// Running a piece of a test in a forked child that changed something for
// itself alone (its account, a seccomp filter) and reporting back a number.

#include <functional>
#include <optional>

namespace quelt::testing {

// Forks; in the child runs `prepare`, then, when it succeeded, `body`, and
// returns what `body` returned (0..254). Empty when the fork or `prepare`
// failed, or the child ended otherwise. The child ends with _exit: no
// destructor or exit handler of the test runs there.
std::optional<int> in_forked_child(const std::function<bool()>& prepare,
                                   const std::function<int()>& body);

}  // namespace quelt::testing
