/*
 * Watches a file's folder with fanotify permission events on a background thread. That thread
 * allows every open at once, except the chosen thread's opens of the chosen file. It keeps those
 * events' descriptors unanswered in held_, so the opening thread stays blocked in open(2).
 * wait_held lets a test wait until one open is kept. The destructor stops the thread through the
 * eventfd, then allows every kept open and closes both descriptors.
 */
#include "support/open_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quelt::testing {
namespace {

void answer(int fanotify_fd, int event_fd, std::uint32_t verdict) {
  // Writing the response releases the opener with the verdict. Each event carries an open
  // descriptor of its own, which is closed once answered.
  const fanotify_response response{.fd = event_fd, .response = verdict};
  static_cast<void>(::write(fanotify_fd, &response, sizeof response));
  ::close(event_fd);
}

// The path the kernel names the event's open file by.
std::filesystem::path opened_path(int event_fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event_fd), error);
}

}  // namespace

std::expected<std::unique_ptr<OpenHold>, std::string> OpenHold::watch(
    const std::filesystem::path& file) {
  std::error_code error;
  // The folder is made canonical because file_ is compared with the path the kernel reports
  // through /proc/self/fd, which has no symlinks or "..".
  const std::filesystem::path folder = std::filesystem::canonical(file.parent_path(), error);
  if (error) return std::unexpected(file.parent_path().string() + ": " + error.message());
  // FAN_CLASS_CONTENT permits permission events. FAN_REPORT_TID makes event->pid a thread id,
  // which is what held_tid_ is compared with.
  const int fanotify_fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID,
                                          O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fanotify_fd < 0)
    return std::unexpected(std::string("fanotify_init: ") + std::strerror(errno));
  if (::fanotify_mark(fanotify_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      folder.c_str()) != 0) {
    const std::string why = std::string("fanotify_mark: ") + std::strerror(errno);
    ::close(fanotify_fd);
    return std::unexpected(why);
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    ::close(fanotify_fd);
    return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<OpenHold>(new OpenHold(fanotify_fd, stop_fd, folder / file.filename()));
}

OpenHold::OpenHold(int fanotify_fd, int stop_fd, std::filesystem::path file)
    : fanotify_fd_(fanotify_fd), stop_fd_(stop_fd), file_(std::move(file)) {
  answerer_ = std::thread([this] { answer_events(); });
}

OpenHold::~OpenHold() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(stop_fd_, &one, sizeof one));
  // The answerer is joined before held_ is read, so no event can be added while the kept opens are
  // being allowed.
  answerer_.join();
  for (const int event_fd : held_) answer(fanotify_fd_, event_fd, FAN_ALLOW);
  ::close(fanotify_fd_);
  ::close(stop_fd_);
}

bool OpenHold::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return held_cv_.wait_for(lock, limit, [&] { return !held_.empty(); });
}

void OpenHold::answer_events() {
  alignas(fanotify_event_metadata) char buffer[4096];
  while (true) {
    pollfd fds[] = {{.fd = fanotify_fd_, .events = POLLIN, .revents = 0},
                    {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write to stop_fd_ ends the loop as soon as poll reports it, whatever fanotify has queued.
    if (fds[1].revents != 0) return;
    const ssize_t size = ::read(fanotify_fd_, buffer, sizeof buffer);
    if (size <= 0) continue;
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (ssize_t left = size; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      // An event is kept only when it comes from the held thread and names file_. Until
      // hold_thread is called, held_tid_ is 0, which matches no user thread.
      if (event->pid == held_tid_.load() && opened_path(event->fd) == file_) {
        std::lock_guard lock(mu_);
        held_.push_back(event->fd);
        held_cv_.notify_all();
        continue;
      }
      answer(fanotify_fd_, event->fd, FAN_ALLOW);
    }
  }
}

}  // namespace quelt::testing
