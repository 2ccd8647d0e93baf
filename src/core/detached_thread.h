#pragma once
// Background threads of the core that live as long as the process or end on
// their own (the engine-start watchdog, the standby idle watchdog): started
// detached, under a name that shows in ps and debuggers.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quelt {

// Linux keeps at most this many bytes of a thread name.
inline constexpr std::size_t kThreadNameMax = 15;

// `name` cut to kThreadNameMax bytes.
[[nodiscard]] std::string_view thread_name_for_os(std::string_view name);

// Starts `work` on a new detached thread named `name` (cut to fit; a naming
// failure leaves the thread unnamed and running). The error is the system's
// text when no thread could be created; `work` is then dropped unrun.
[[nodiscard]] std::expected<void, std::string> spawn_detached_thread(
    std::string_view name, std::move_only_function<void()> work);

}  // namespace quelt
