#pragma once
// A value behind a mutex with a poison mark, and `lock_recover`, the one way
// the shared state cells of the program are taken.
//
// A holder that leaves its critical section by an exception (the guard is
// destroyed while that exception unwinds) marks the cell poisoned. The mark
// is never cleared: the value stays usable in whatever state the failed
// holder left it, and every later `lock_recover` of that cell logs an ERROR
// naming it, so a half-done update is visible in the log without stopping
// any caller.
//
// Thread-safe: any thread may lock any cell; a lock call blocks until the
// cell is free. A guard must be released on the thread that took it.

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

namespace quelt {

template <class T>
class Cell;

// Access to a cell's value while the cell is locked. Releasing the guard
// while an exception unwinds through it poisons the cell. Move-only.
template <class T>
class [[nodiscard]] CellGuard {
 public:
  CellGuard(CellGuard&& other) noexcept
      : cell_(std::exchange(other.cell_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  CellGuard(const CellGuard&) = delete;
  CellGuard& operator=(const CellGuard&) = delete;
  CellGuard& operator=(CellGuard&&) = delete;

  ~CellGuard() {
    // More exceptions in flight than when the lock was taken means this
    // holder is leaving by one. The mark is stored before lock_ unlocks.
    if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
      cell_->poisoned_.store(true);
    }
  }

  T& operator*() const { return cell_->value_; }
  T* operator->() const { return &cell_->value_; }

 private:
  friend class Cell<T>;

  explicit CellGuard(Cell<T>& cell)
      : cell_(&cell), lock_(cell.mu_), exceptions_at_entry_(std::uncaught_exceptions()) {}

  Cell<T>* cell_;  // nullptr once moved from
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// A lock over one value, with a poison mark. Not copyable or movable: other
// objects hold references to it.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // True once a holder has left by an exception; never cleared.
  bool poisoned() const noexcept { return poisoned_.load(); }

  // Takes the lock without the poison log line, for the few locks whose
  // owners take them plainly (the pre-proxy URL slot, the log header extras).
  CellGuard<T> lock_plain() { return CellGuard<T>(*this); }

 private:
  friend class CellGuard<T>;

  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};  // guarded by mu_
};

namespace detail {
// Logs the ERROR line of a poisoned acquisition under the cell's name.
void log_poisoned_lock(std::string_view name);
}  // namespace detail

// Waits for the cell's lock and returns its guard; never fails. When the
// cell is poisoned, logs at ERROR (target "proxy_config::mutex_ext") with the
// field `field` = `name`, on every acquisition. `name` identifies the cell in
// the log only; it plays no part in locking.
template <class T>
CellGuard<T> lock_recover(Cell<T>& cell, std::string_view name) {
  CellGuard<T> guard = cell.lock_plain();
  if (cell.poisoned()) detail::log_poisoned_lock(name);
  return guard;
}

}  // namespace quelt
