#pragma once
// Opens of one file by one thread of a program left unanswered, as a disk
// that does not answer holds a save: fanotify's permission events on the
// file's folder, where every other open (another thread's, another file's)
// goes on at once. The held thread sleeps in open(2) until the object goes.
// Needs the right to watch a file system (root); watch() says why not
// where the machine refuses it, the text for GTEST_SKIP.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelt::testing {

class OpenHold {
 public:
  // Watches the opens of `file`; none is held until hold_thread().
  static std::expected<std::unique_ptr<OpenHold>, std::string> watch(
      const std::filesystem::path& file);
  // Lets every held open go on, and stops watching.
  ~OpenHold();
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;

  // From now on, each open of the file by the thread `tid` is held.
  void hold_thread(pid_t tid) { held_tid_ = tid; }
  // True once an open is held; false after `limit`.
  bool wait_held(std::chrono::milliseconds limit);

 private:
  OpenHold(int fanotify_fd, int stop_fd, std::filesystem::path file);
  void answer_events();

  const int fanotify_fd_;
  const int stop_fd_;  // an eventfd: written once to end answer_events
  const std::filesystem::path file_;
  std::atomic<pid_t> held_tid_{0};
  std::mutex mu_;
  std::condition_variable held_cv_;
  std::vector<int> held_;  // guarded by mu_: the events' descriptors, unanswered
  std::thread answerer_;
};

}  // namespace quelt::testing
