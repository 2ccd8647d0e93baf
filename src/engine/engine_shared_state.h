#pragma once
// The engine's shared state: one reference-counted object per engine
// adapter, its fields behind one fair (FIFO) lock. The adapter's start and
// stop, the state query, the output readers and the exit monitor all take
// that lock. The exit monitor keeps its own reference for as long as it
// runs; the output readers only a weak one, so they never keep an engine
// alive that its adapter let go of (see MihomoEngine).
//
// Lock order: this lock first, then the crash circuit's. Never wait (sleep,
// request, join, child wait) while holding it; copy out, release, then wait.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/engine_output.h"
#include "engine/engine_start_params.h"
#include "engine/engine_state.h"
#include "engine/root_engine_record.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace quelt::engine {

struct EngineShared {
  EngineState state;
  // The engine process this program spawned; absent before the first spawn,
  // after a stop, after the exit monitor saw the exit.
  std::optional<process::Child> child;
  // The root engine a TUN launch through the helper started, as recorded.
  std::optional<RootEngineLaunch> root_engine;
  // The engine's latest output lines and the detach log cursor.
  EngineOutputBuffer output;
  // The tasks reading the output pipes of the current child (attached mode):
  // once the child died they are waited for, so that its last lines are in
  // `output` before anyone quotes them.
  std::vector<runtime::Task<void>> output_readers;
  // The parameters of the last launch: set as soon as a child is spawned,
  // cleared when a launch attempt finds its engine dead. The API port of the
  // last start stays here after a stop.
  std::optional<EngineStartParams> last_start;
  // The last start ran in TUN mode.
  bool tun_started = false;
  // Raised by 1 at each spawn; an exit monitor of an older spawn ends when
  // it differs.
  std::uint64_t start_generation = 0;
};

// The child was found dead with `exit_code`: the state becomes
// Error(ProcessDied) unless it already holds an error, and the child handle
// is taken out and handed back, to be dropped once the lock is released.
[[nodiscard]] std::optional<process::Child> settle_dead_child(EngineShared& shared,
                                                              std::int32_t exit_code);

// The lock around EngineShared. Share it as SharedEngineRef.
class SharedEngine {
 public:
  // Access to the fields while the lock is held. Move-only; releasing it
  // (destruction or unlock()) ends the access.
  class Locked {
   public:
    EngineShared& operator*() const { return *shared_; }
    EngineShared* operator->() const { return shared_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class SharedEngine;
    Locked(runtime::FifoMutex::Guard guard, EngineShared* shared)
        : guard_(std::move(guard)), shared_(shared) {}
    runtime::FifoMutex::Guard guard_;
    EngineShared* shared_;
  };

  SharedEngine() = default;
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  // Waits for the lock, in arrival order.
  [[nodiscard]] Locked lock();
  // As lock(), giving up with Stopped when `stop` is triggered first.
  [[nodiscard]] std::expected<Locked, runtime::WaitError> lock(std::stop_token stop);
  // The lock when it is free; never waits.
  [[nodiscard]] std::optional<Locked> try_lock();

 private:
  runtime::FifoMutex mu_;
  EngineShared shared_;  // guarded by mu_
};

using SharedEngineRef = std::shared_ptr<SharedEngine>;

}  // namespace quelt::engine
