/*
 * Polls a root TUN engine that the client did not spawn as a child. spawn_tun_monitor builds a
 * LogFollower at offset zero and runs monitor_tun_process on the runtime. Each pass sleeps one
 * period, then asks launched_engine_runs about the recorded launch; while it runs, the follower's
 * new complete lines go into the shared output. Once it is gone, settle_root_exit removes the
 * launch record, moves the state and forgets the root engine, and the loop ends. The follower's
 * read offset is the only state kept between passes.
 */
#include "engine/tun_monitor.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_context.h"
#include "engine/engine_state.h"
#include "engine/tun_log_tail.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::mihomo";
constexpr std::string_view kEngine = "mihomo";

// Follows the helper log from a read offset, handing out complete lines.
class LogFollower {
 public:
  explicit LogFollower(std::filesystem::path path) : path_(std::move(path)) {}

  // The complete lines added since the last call; none when the log cannot
  // be read this time.
  std::vector<std::string> new_lines() {
    // The log is reopened by path on every pass, so the size compared below is that of whatever
    // file sits there now.
    auto fd = open_log_for_reading(path_);
    if (!fd) return {};
    auto status = fs::status_of_fd(fd->get(), path_);
    if (!status) return {};
    const std::uint64_t size = status->size;
    if (size < offset_) offset_ = 0;  // emptied or replaced
    if (size == offset_) return {};
    std::uint64_t start = offset_;
    // Example: with offset_ 0 and 3 MiB of new bytes, start is 2 MiB minus one byte, so the read
    // holds the 1 MiB tail plus the byte before it.
    const bool cut = size - offset_ > kTunLogTailBytes;
    // One byte before the tail tells whether it starts on a whole line.
    if (cut) start = size - kTunLogTailBytes - 1;
    auto bytes = fs::read_exact_at(fd->get(), static_cast<std::size_t>(size - start), start, path_);
    if (!bytes) return {};
    std::string_view chunk = *bytes;
    std::uint64_t base = start;
    if (cut) {
      const std::size_t first = chunk.find('\n');
      if (first == std::string_view::npos) {
        offset_ = size;  // one line longer than the tail: skipped
        return {};
      }
      chunk.remove_prefix(first + 1);
      base += first + 1;
    }
    const std::size_t last = chunk.rfind('\n');
    // With no line feed yet, the partial line is read again from base on the next pass rather than
    // lost.
    if (last == std::string_view::npos) {
      offset_ = base;
      return {};
    }
    // Example: "one\ntwo\nth" read at base 0 yields "one" and "two", and offset_ becomes 8 so that
    // "th" waits for its line feed.
    offset_ = base + last + 1;
    return split_log_lines(chunk.substr(0, last + 1));
  }

 private:
  std::filesystem::path path_;
  std::uint64_t offset_ = 0;
};

void settle_root_exit(SharedEngine& engine, const RootEngineWatch& watch) {
  const std::int64_t pid = watch.launch.pid;
  remove_root_launch_record(watch.data_dir, watch.launch);
  auto locked = engine.lock();
  if (locked->state.kind == EngineState::Kind::Stopping) {
    locked->state = EngineState::idle();
  } else if (locked->state.kind == EngineState::Kind::Running) {
    log::warn(kTarget, fmt::format("[{}] TUN 进程意外退出", kEngine), {{"pid", pid}});
    locked->state = EngineState::failed(AdapterError::tun_exited(fmt::format("pid={}", pid)));
  }
  // Compared with this watch's launch, so a different root engine held by the state is left in
  // place.
  if (locked->root_engine == watch.launch) locked->root_engine.reset();
}

void monitor_tun_process(const SharedEngineRef& shared, const RootEngineWatch& watch,
                         std::chrono::milliseconds period, LogFollower follower,
                         std::stop_token stop) {
  for (;;) {
    // The sleep comes before the first check; a stop request during it ends the task without
    // touching the state.
    if (!runtime::sleep_for(period, stop)) return;
    if (!launched_engine_runs(watch.launch, watch.data_dir)) {
      settle_root_exit(*shared, watch);
      return;
    }
    std::vector<std::string> lines = follower.new_lines();
    if (lines.empty()) continue;
    // Lines are read before the lock is taken, so no file I/O happens under it; an empty result
    // from the stop-aware lock ends the task and drops the batch.
    auto locked = shared->lock(stop);
    if (!locked) return;
    for (std::string& line : lines) (*locked)->output.append(fmt::format("[TUN] {}", line));
  }
}

}  // namespace

runtime::Task<void> spawn_tun_monitor(const EngineContext& context, SharedEngineRef shared,
                                      RootEngineWatch watch) {
  LogFollower follower(watch.log);
  return context.runtime.spawn([shared = std::move(shared), watch = std::move(watch),
                                period = context.timings.tun_monitor_period,
                                follower = std::move(follower)](std::stop_token stop) mutable {
    monitor_tun_process(shared, watch, period, std::move(follower), stop);
  });
}

}  // namespace quelt::engine
