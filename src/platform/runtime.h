#pragma once
// The asynchronous runtime: tasks on a pool of threads, with cooperative
// cancellation through std::stop_token, and the waiting primitives tasks use
// (join sets, a counting semaphore, a FIFO mutex, sleeps, a deadline race,
// one-shot and watch channels).
//
// Cancellation model. Every task receives a std::stop_token. Aborting a task
// (Task::abort, JoinSet::abort_all or dropping the set, a deadline race that
// runs out, Runtime::shutdown) requests stop on that token; the task ends at
// its next wait, because every wait in this header (and the HTTP wrapper's
// requests) takes the token and returns early with WaitError::Stopped or a
// "not slept fully" answer. A task whose stop was requested before it started
// never runs. A task whose stop was requested by the time its function
// returns reports TaskError::Kind::Aborted and its value is discarded: work
// that was cut short never passes for a result.
//
// Locking rule. No primitive here runs user code or blocks while holding its
// internal lock. Callers keep the same rule for their state cells: never call
// a blocking function (join, join_next, acquire, lock, recv, wait_changed,
// sleep_for, block_on, with_timeout, an HTTP request) while holding a state
// cell's lock; copy what is needed out of the cell, release it, then wait.
//
// Thread safety. Runtime, Semaphore, FifoMutex and the channel ends may be
// used from any thread. A Task, a JoinSet and a Watch receiver belong to one
// thread at a time (move them between threads, don't share them).

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quelt::runtime {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on Clock since `since`, for log lines and deadlines.
inline std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

// How long the Runtime destructor waits for its tasks to observe their stop.
inline constexpr std::chrono::seconds kDefaultShutdownGrace{5};
// How long an idle worker thread stays around for the next task.
inline constexpr std::chrono::seconds kDefaultIdleLinger{10};

// Why a task produced no value.
struct TaskError {
  enum class Kind {
    Aborted,   // stop was requested before the task ended (it may not have run)
    Panicked,  // the function threw, or no thread could be started for it
    TimedOut,  // with_timeout: the deadline passed first
  };
  Kind kind = Kind::Aborted;
  std::string detail;  // Panicked: the exception's what() or the start failure

  // "task was aborted", "task panicked: <detail>", "deadline has elapsed".
  std::string message() const;
  bool operator==(const TaskError&) const = default;
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

// Why a wait ended without what it waited for.
enum class WaitError {
  Stopped,   // the caller's stop token was triggered
  TimedOut,  // the wait's deadline passed
  Closed,    // the other side is gone (channel sender dropped, semaphore closed)
};

// "stopped", "timed out", "closed".
std::string_view wait_error_name(WaitError error);

// Sleeps until `duration` has passed or `stop` is triggered. True when it
// slept the full time, false when woken by the stop request.
bool sleep_for(Clock::duration duration, std::stop_token stop = {});
bool sleep_until(Clock::time_point deadline, std::stop_token stop = {});

// A fixed-rate ticker. The first tick() returns at once; each later one at
// the next multiple of the period after the start. Ticks missed while the
// caller was busy are skipped, not delivered in a burst.
class Interval {
 public:
  explicit Interval(Clock::duration period);
  // Waits for the next tick; false when `stop` was triggered first.
  bool tick(std::stop_token stop = {});

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

namespace detail {

// Deadline `duration` from now; nullopt ("never") for durations so long that
// the clock arithmetic would overflow.
std::optional<Clock::time_point> deadline_after(Clock::duration duration);

// Waits on `cv` (whose mutex `lock` holds) until `ready()` is true, `stop` is
// triggered or `deadline` passes. Stop and deadline only win when `ready()`
// is still false.
template <class Ready>
std::expected<void, WaitError> wait_for_state(std::condition_variable_any& cv,
                                              std::unique_lock<std::mutex>& lock,
                                              const std::stop_token& stop,
                                              std::optional<Clock::time_point> deadline,
                                              Ready ready) {
  if (deadline) {
    if (cv.wait_until(lock, stop, *deadline, ready)) return {};
    if (ready()) return {};
    return std::unexpected(stop.stop_requested() ? WaitError::Stopped : WaitError::TimedOut);
  }
  if (cv.wait(lock, stop, ready)) return {};
  return std::unexpected(WaitError::Stopped);
}

// Finished tasks of a join set, in completion order.
class CompletionQueue {
 public:
  void push(std::uint64_t id);
  std::expected<std::uint64_t, WaitError> pop(const std::stop_token& stop,
                                              std::optional<Clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::uint64_t> ready_;  // guarded by mu_
};

// The type-free part of a task: its stop source, its finished flag and whom
// to tell when it finishes.
class TaskCore {
 public:
  virtual ~TaskCore() = default;

  // Ends the task with `error` unless it already ended.
  virtual void fail(TaskError error) = 0;

  bool finished() const;
  // True once finished; false when `stop` or `deadline` came first.
  bool wait(const std::stop_token& stop, std::optional<Clock::time_point> deadline) const;

  // Set before the task is submitted; never changed afterwards.
  void set_listener(std::shared_ptr<CompletionQueue> queue, std::uint64_t id);

  std::stop_source stop;  // the task's own; thread-safe

 protected:
  // Marks the task finished and wakes its waiters; the caller holds mu_.
  void finish_locked();
  // Tells the join set, if any; called without holding mu_.
  void notify_listener() const;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool finished_ = false;  // guarded by mu_

 private:
  std::shared_ptr<CompletionQueue> listener_;  // constant after submission
  std::uint64_t listener_id_ = 0;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  void complete(TaskResult<T> result) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      result_.emplace(std::move(result));
      finish_locked();
    }
    notify_listener();
  }
  void fail(TaskError error) override { complete(std::unexpected(std::move(error))); }

  // Moves the result out; waits for it first.
  TaskResult<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
    if (!result_) {
      return std::unexpected(TaskError{TaskError::Kind::Panicked, "task result already taken"});
    }
    TaskResult<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  std::optional<TaskResult<T>> result_;  // guarded by mu_
};

// Runs fn(stop) and turns its outcome into a TaskResult (see the header
// comment for when a returned value counts as Aborted).
template <class T, class F>
TaskResult<T> invoke_task(F& fn, const std::stop_token& stop) {
  try {
    if constexpr (std::is_void_v<T>) {
      std::invoke(fn, stop);
      if (stop.stop_requested()) return std::unexpected(TaskError{TaskError::Kind::Aborted, {}});
      return {};
    } else {
      T value = std::invoke(fn, stop);
      if (stop.stop_requested()) return std::unexpected(TaskError{TaskError::Kind::Aborted, {}});
      return TaskResult<T>(std::in_place, std::move(value));
    }
  } catch (const std::exception& e) {
    return std::unexpected(TaskError{TaskError::Kind::Panicked, e.what()});
  } catch (...) {
    return std::unexpected(TaskError{TaskError::Kind::Panicked, "unknown exception"});
  }
}

// One unit of work for the pool.
struct Job {
  std::shared_ptr<TaskCore> core;
  // Runs the function and completes `core`; destroyed before `core` is failed
  // when the job is skipped.
  std::move_only_function<void(std::stop_token)> body;
  std::uint64_t id = 0;  // the pool's registration number
};

class Pool;

}  // namespace detail

template <class F>
concept TaskFunction = std::invocable<F&, std::stop_token> && std::move_constructible<F>;

template <TaskFunction F>
using TaskValue = std::invoke_result_t<F&, std::stop_token>;

// The handle of a spawned task. Move-only. Dropping it detaches the task,
// which runs on (the Runtime still stops it at shutdown).
template <class T>
class Task {
 public:
  Task() = default;

  // Requests stop of the task's token. No effect once it finished.
  void abort() {
    if (state_) state_->stop.request_stop();
  }
  bool is_finished() const { return state_ && state_->finished(); }
  // The task's stop token, e.g. to hand to a request the task makes.
  std::stop_token stop_token() const {
    return state_ ? state_->stop.get_token() : std::stop_token{};
  }

  // Waits until the task finished (true), or until `stop` is triggered or
  // the time is up (false). The task itself is not stopped.
  bool wait(std::stop_token stop = {}) const { return state_ && state_->wait(stop, std::nullopt); }
  bool wait_for(Clock::duration duration, std::stop_token stop = {}) const {
    return state_ && state_->wait(stop, detail::deadline_after(duration));
  }

  // Waits for the end of the task and returns its result. Call once; a
  // second call (or a call on an empty handle) gives Panicked.
  TaskResult<T> join() {
    if (!state_) return std::unexpected(TaskError{TaskError::Kind::Panicked, "empty task handle"});
    return state_->take();
  }
  TaskResult<T> get() { return join(); }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
class JoinSet;

// Owns the worker threads. Normally one per process, owned by the core.
// Threads are started on demand (one per running task; idle ones are reused
// and leave after kDefaultIdleLinger), so a task may block without starving
// others.
class Runtime {
 public:
  struct Options {
    Clock::duration shutdown_grace = kDefaultShutdownGrace;  // destructor's wait
    Clock::duration idle_linger = kDefaultIdleLinger;        // idle worker lifetime
  };

  Runtime();
  explicit Runtime(Options options);
  // Runs shutdown(options.shutdown_grace). Tasks that ignore their stop token
  // longer than that are left running detached: what a task captures must
  // then outlive it (capture by value or shared_ptr).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts fn(stop_token) on a worker thread. After shutdown the task ends at
  // once as Aborted without running.
  template <TaskFunction F>
  Task<TaskValue<F>> spawn(F fn) {
    return spawn_listened(std::move(fn), nullptr, 0);
  }

  // Runs fn on the calling thread to completion and returns its result. Its
  // token is triggered by `stop` and by shutdown. Never call it while holding
  // a state cell's lock.
  template <TaskFunction F>
  TaskResult<TaskValue<F>> block_on(F fn, std::stop_token stop = {}) {
    using T = TaskValue<F>;
    std::stop_source source;
    const std::optional<std::uint64_t> id = enlist(source);
    if (!id) return std::unexpected(TaskError{TaskError::Kind::Aborted, {}});
    TaskResult<T> result = [&] {
      std::stop_callback forward(stop, [&source] { source.request_stop(); });
      return detail::invoke_task<T>(fn, source.get_token());
    }();
    delist(*id);
    return result;
  }

  // Deadline race: runs fn as a task and returns its result, or TimedOut as
  // soon as `limit` passes first (the task's stop is then requested and the
  // task is left to end on its own, detached), or Aborted when `stop` is
  // triggered first.
  //
  // The deadline counts from the call, not from the task's start: on a busy
  // machine the task may not have a thread yet when it passes. Such a task
  // never runs: it is dropped unrun (fn and what it captures are destroyed
  // without being called). A task that has started sees its stop token
  // triggered. Either way nothing of fn runs on past the deadline unasked.
  template <TaskFunction F>
  TaskResult<TaskValue<F>> with_timeout(Clock::duration limit, F fn, std::stop_token stop = {}) {
    Task<TaskValue<F>> task = spawn(std::move(fn));
    std::stop_callback forward(stop, [&task] { task.abort(); });
    if (task.wait_for(limit, stop) || task.is_finished()) return task.join();
    task.abort();
    if (stop.stop_requested()) return std::unexpected(TaskError{TaskError::Kind::Aborted, {}});
    return std::unexpected(TaskError{TaskError::Kind::TimedOut, {}});
  }

  // True when the calling thread belongs to this runtime: one of its worker
  // threads (inside a task), or a thread inside one of its block_on calls.
  // Code that blocks on the runtime itself must not run there.
  [[nodiscard]] bool is_runtime_thread() const;

  // Requests stop of every live task (and block_on call), refuses new work,
  // and waits up to `grace` for the worker threads to finish. True when they
  // all did. Idempotent. Called from inside a task it cannot succeed (that
  // task's own thread is still running) and waits the whole grace.
  bool shutdown(Clock::duration grace);

 private:
  template <class T>
  friend class JoinSet;

  template <TaskFunction F>
  Task<TaskValue<F>> spawn_listened(F fn, std::shared_ptr<detail::CompletionQueue> listener,
                                    std::uint64_t listener_id) {
    using T = TaskValue<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    if (listener) state->set_listener(std::move(listener), listener_id);
    detail::Job job;
    job.core = state;
    job.body = [state, fn = std::move(fn)](std::stop_token stop) mutable {
      // The function (and what it captured) is destroyed before the task
      // counts as finished, so a joiner sees its side effects complete.
      TaskResult<T> result = [&] {
        F local = std::move(fn);
        return detail::invoke_task<T>(local, stop);
      }();
      state->complete(std::move(result));
    };
    submit(std::move(job));
    return Task<T>(std::move(state));
  }

  void submit(detail::Job job);
  std::optional<std::uint64_t> enlist(std::stop_source source);
  void delist(std::uint64_t id);

  Options options_;
  std::shared_ptr<detail::Pool> pool_;
};

// A set of tasks of one result type, taken back in completion order.
// Dropping the set aborts every task still in it and waits until each has
// returned (tasks must observe their stop token). Belongs to one thread.
template <class T>
class JoinSet {
 public:
  explicit JoinSet(Runtime& runtime) : runtime_(&runtime) {}
  ~JoinSet() {
    abort_all();
    for (auto& [id, task] : tasks_) task.wait();
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  template <TaskFunction F>
  requires std::same_as<TaskValue<F>, T>
  void spawn(F fn) {
    const std::uint64_t id = next_id_++;
    tasks_.emplace(id, runtime_->spawn_listened(std::move(fn), done_, id));
  }

  // The result of the next task to finish; nullopt when the set is empty.
  std::optional<TaskResult<T>> join_next() {
    auto next = join_next_until(std::nullopt, {});
    if (!next) return std::nullopt;  // unreachable without stop or deadline
    return std::move(*next);
  }
  // As join_next, but gives up with Stopped or TimedOut.
  std::expected<std::optional<TaskResult<T>>, WaitError> join_next(std::stop_token stop) {
    return join_next_until(std::nullopt, std::move(stop));
  }
  std::expected<std::optional<TaskResult<T>>, WaitError> join_next_until(
      std::optional<Clock::time_point> deadline, std::stop_token stop = {}) {
    if (tasks_.empty()) return std::optional<TaskResult<T>>{};
    std::expected<std::uint64_t, WaitError> id = done_->pop(stop, deadline);
    if (!id) return std::unexpected(id.error());
    auto it = tasks_.find(*id);
    TaskResult<T> result = it->second.join();
    tasks_.erase(it);
    return std::optional<TaskResult<T>>(std::move(result));
  }

  // Requests stop of every task in the set; they stay in it until joined.
  void abort_all() {
    for (auto& [id, task] : tasks_) task.abort();
  }
  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

 private:
  Runtime* runtime_;  // borrowed; outlives the set's spawns
  std::shared_ptr<detail::CompletionQueue> done_ = std::make_shared<detail::CompletionQueue>();
  std::unordered_map<std::uint64_t, Task<T>> tasks_;
  std::uint64_t next_id_ = 0;
};

namespace detail {
class SemaphoreState;
}

// A counting semaphore; permits are granted first come, first served.
// Copies share one semaphore (hand a copy to each task).
class Semaphore {
 public:
  // Holds one permit until destroyed or released. Move-only; may outlive
  // every Semaphore copy.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit. Stopped when `stop` is triggered before one is handed
  // over (a stop request wins over a permit granted at the same moment),
  // Closed when the semaphore is or gets closed.
  [[nodiscard]] std::expected<Permit, WaitError> acquire(std::stop_token stop = {});
  // A permit if one is free and nobody queues ahead; never waits.
  [[nodiscard]] std::optional<Permit> try_acquire();
  // Fails every waiting and later acquire with Closed. Held permits stay valid.
  void close();

  std::size_t available() const;
  std::size_t waiting() const;  // callers queued in acquire

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A fair mutex: waiters get the lock in the order they asked for it.
// Not re-entrant. The Guard must not outlive the mutex.
class FifoMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    void unlock() { permit_.release(); }

   private:
    friend class FifoMutex;
    explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
    Semaphore::Permit permit_;
  };

  // Waits for the lock; Stopped when `stop` is triggered first.
  [[nodiscard]] std::expected<Guard, WaitError> lock(std::stop_token stop = {});
  [[nodiscard]] std::optional<Guard> try_lock();
  std::size_t waiting() const { return slot_.waiting(); }

 private:
  Semaphore slot_{1};
};

// A single value sent once from one side to the other.
template <class T>
struct OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;     // guarded by mu
    bool sender_open = true;    // guarded by mu: may still send
    bool receiver_open = true;  // guarded by mu: may still receive
  };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }

    // Delivers the value; false (value dropped) when the receiver is gone or
    // a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mu);
      if (!state_->sender_open || !state_->receiver_open) return false;
      state_->value.emplace(std::move(value));
      state_->sender_open = false;
      state_->cv.notify_all();
      return true;
    }
    // True when the receiver is gone (nobody would read a value).
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mu);
      return !state_->receiver_open;
    }

   private:
    friend struct OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->sender_open = false;
      state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // The value; Closed when the sender was dropped without sending (or the
    // value was already received), Stopped/TimedOut when the wait ended first.
    std::expected<T, WaitError> recv(std::stop_token stop = {}) {
      return recv_until(std::nullopt, std::move(stop));
    }
    std::expected<T, WaitError> recv_for(Clock::duration duration, std::stop_token stop = {}) {
      return recv_until(detail::deadline_after(duration), std::move(stop));
    }
    std::expected<T, WaitError> recv_until(std::optional<Clock::time_point> deadline,
                                           std::stop_token stop = {}) {
      if (!state_) return std::unexpected(WaitError::Closed);
      std::unique_lock lock(state_->mu);
      auto waited = detail::wait_for_state(state_->cv, lock, stop, deadline, [this] {
        return state_->value.has_value() || !state_->sender_open;
      });
      if (!waited) return std::unexpected(waited.error());
      if (!state_->value) return std::unexpected(WaitError::Closed);
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }

   private:
    friend struct OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// A single-value broadcast cell: the sender replaces the value and wakes
// every receiver; each receiver remembers the version it has seen.
template <class T>
struct Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    mutable std::mutex mu;
    std::condition_variable_any cv;
    T value;                    // guarded by mu
    std::uint64_t version = 0;  // guarded by mu; +1 per send
    bool sender_open = true;    // guarded by mu
    std::size_t receivers = 0;  // guarded by mu
  };

  class Receiver;

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }

    // Stores the value and wakes the receivers. False, and nothing stored,
    // when no receiver exists.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mu);
      if (state_->receivers == 0) return false;
      state_->value = std::move(value);
      ++state_->version;
      state_->cv.notify_all();
      return true;
    }
    T borrow() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    std::uint64_t version() const {
      std::lock_guard lock(state_->mu);
      return state_->version;
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(state_->mu);
      return state_->receivers;
    }
    // A new receiver that has seen the current version.
    Receiver subscribe() const { return Receiver(state_); }

   private:
    friend struct Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->sender_open = false;
      state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // A copy starts with this receiver's seen version.
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) { enter(); }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
      leave();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
      return *this;
    }
    ~Receiver() { leave(); }

    // The latest value; does not mark it seen.
    T borrow() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    // The latest value, marked seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
      return state_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(state_->mu);
      return state_->version != seen_;
    }
    // Waits until a version newer than the seen one exists and marks it seen
    // (read it with borrow()). Closed when the sender is gone and nothing new
    // is left to see.
    std::expected<void, WaitError> wait_changed(std::stop_token stop = {}) {
      return wait_changed_until(std::nullopt, std::move(stop));
    }
    std::expected<void, WaitError> wait_changed_for(Clock::duration duration,
                                                    std::stop_token stop = {}) {
      return wait_changed_until(detail::deadline_after(duration), std::move(stop));
    }
    std::expected<void, WaitError> wait_changed_until(std::optional<Clock::time_point> deadline,
                                                      std::stop_token stop = {}) {
      std::unique_lock lock(state_->mu);
      auto waited = detail::wait_for_state(state_->cv, lock, stop, deadline, [this] {
        return state_->version != seen_ || !state_->sender_open;
      });
      if (!waited) return waited;
      if (state_->version == seen_) return std::unexpected(WaitError::Closed);
      seen_ = state_->version;
      return {};
    }

   private:
    friend struct Watch;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
      ++state_->receivers;
    }
    void enter() {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
    }
    void leave() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quelt::runtime
