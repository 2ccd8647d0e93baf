/*
 * Starts the core's background work on detached threads named for the OS, and turns a failure to
 * create a thread into an error text rather than an exception.
 */
#include "core/detached_thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace quelt {

// substr clamps to the length, so a shorter name comes back whole; the cut counts bytes, so it can
// split a multi-byte UTF-8 character.
std::string_view thread_name_for_os(std::string_view name) {
  return name.substr(0, kThreadNameMax);
}

std::expected<void, std::string> spawn_detached_thread(std::string_view name,
                                                       std::move_only_function<void()> work) {
  try {
    // The name is copied into the lambda because the caller's view need not outlive the new
    // thread.
    std::thread thread(
        [name = std::string(thread_name_for_os(name)), work = std::move(work)]() mutable {
          // A name is a convenience for people reading ps; its failure is ignored.
          (void)pthread_setname_np(pthread_self(), name.c_str());
          work();
        });
    thread.detach();
    return {};
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace quelt
