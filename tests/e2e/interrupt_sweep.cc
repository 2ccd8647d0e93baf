#include "e2e/interrupt_sweep.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "e2e/process_sweep.h"
#include "engine_double/engine_double_harness.h"

namespace quelt::demo {

struct InterruptSweep::State {
  std::atomic<bool> interrupted{false};  // set as soon as a signal arrives
  std::mutex deferring;                  // held by defer(); the sweep takes it first
  std::mutex mu;
  std::string run_marker;      // guarded by mu; empty until watch()
  std::filesystem::path root;  // guarded by mu
};

namespace {

constexpr int kInterruptedExitCode = 130;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void sweep_and_exit(InterruptSweep::State& state) {
  std::string marker;
  std::filesystem::path root;
  // Never released: the process ends below.
  state.deferring.lock();
  {
    std::lock_guard lock(state.mu);
    marker = state.run_marker;
    root = state.root;
  }
  std::fputs("\ninterrupted: ending the demo's processes\n", stdout);
  std::fflush(stdout);
  if (!marker.empty()) end_processes_with_environment_entry(marker);
  if (!root.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  ::_exit(kInterruptedExitCode);
}

}  // namespace

InterruptSweep::InterruptSweep() : state_(std::make_shared<State>()) {
  const sigset_t set = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Lives until the process ends; it holds the state it needs.
  std::thread([state = state_, set] {
    int signal_number = 0;
    while (::sigwait(&set, &signal_number) != 0) {
    }
    state->interrupted = true;
    sweep_and_exit(*state);
  }).detach();
}

std::unique_lock<std::mutex> InterruptSweep::defer() {
  return std::unique_lock<std::mutex>(state_->deferring);
}

void InterruptSweep::checkpoint() const {
  if (!state_->interrupted) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void InterruptSweep::watch(std::string run_marker, std::filesystem::path root) {
  std::lock_guard lock(state_->mu);
  state_->run_marker = std::move(run_marker);
  state_->root = std::move(root);
}

}  // namespace quelt::demo
