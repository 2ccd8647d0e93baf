#include "platform/runtime.h"

#include <algorithm>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

namespace quelt::runtime {

std::string TaskError::message() const {
  switch (kind) {
    case Kind::Aborted:
      return "task was aborted";
    case Kind::Panicked:
      return "task panicked: " + detail;
    case Kind::TimedOut:
      return "deadline has elapsed";
  }
  return "task failed";
}

std::string_view wait_error_name(WaitError error) {
  switch (error) {
    case WaitError::Stopped:
      return "stopped";
    case WaitError::TimedOut:
      return "timed out";
    case WaitError::Closed:
      return "closed";
  }
  return "unknown";
}

namespace detail {

std::optional<Clock::time_point> deadline_after(Clock::duration duration) {
  // A century stands for "never": the condition variables convert deadlines
  // to other clocks, and time_point::max() would overflow there.
  constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 100);
  if (duration >= kForever) return std::nullopt;
  return Clock::now() + duration;
}

}  // namespace detail

bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(Clock::duration duration, std::stop_token stop) {
  const std::optional<Clock::time_point> deadline = detail::deadline_after(duration);
  if (!deadline) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  return sleep_until(*deadline, std::move(stop));
}

Interval::Interval(Clock::duration period)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      next_(Clock::now()) {}

bool Interval::tick(std::stop_token stop) {
  if (!sleep_until(next_, stop)) return false;
  const Clock::time_point now = Clock::now();
  next_ += period_;
  if (next_ <= now) {
    // Skip the ticks that passed while the caller was busy.
    next_ += ((now - next_) / period_ + 1) * period_;
  }
  return true;
}

namespace detail {

void CompletionQueue::push(std::uint64_t id) {
  std::lock_guard lock(mu_);
  ready_.push_back(id);
  cv_.notify_one();
}

std::expected<std::uint64_t, WaitError> CompletionQueue::pop(
    const std::stop_token& stop, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto waited = wait_for_state(cv_, lock, stop, deadline, [this] { return !ready_.empty(); });
  if (!waited) return std::unexpected(waited.error());
  const std::uint64_t id = ready_.front();
  ready_.pop_front();
  return id;
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool TaskCore::wait(const std::stop_token& stop, std::optional<Clock::time_point> deadline) const {
  std::unique_lock lock(mu_);
  return wait_for_state(cv_, lock, stop, deadline, [this] { return finished_; }).has_value();
}

void TaskCore::set_listener(std::shared_ptr<CompletionQueue> queue, std::uint64_t id) {
  listener_ = std::move(queue);
  listener_id_ = id;
}

void TaskCore::finish_locked() {
  finished_ = true;
  cv_.notify_all();
}

void TaskCore::notify_listener() const {
  if (listener_) listener_->push(listener_id_);
}

class Pool;

// The pool whose worker this thread is; null on other threads.
thread_local const Pool* tl_worker_pool = nullptr;
// The pools of the block_on calls this thread is inside, innermost last.
thread_local std::vector<const Pool*> tl_block_on_pools;

// The worker threads and the registry of live tasks' stop sources. Shared by
// the Runtime and every worker, so a worker that outlives the Runtime (a
// task ignoring its stop) still has valid state.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Clock::duration idle_linger) : idle_linger_(idle_linger) {}

  void submit(Job job) {
    bool refused = false;
    bool start_worker = false;
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) {
        refused = true;
      } else {
        job.id = next_id_++;
        stops_.emplace(job.id, job.core->stop);
        queue_.push_back(std::move(job));
        // Every queued job has an idle (or starting) worker of its own, so a
        // task that waits for a later task can never starve it.
        if (queue_.size() > idle_) {
          ++idle_;
          ++alive_;
          start_worker = true;
        } else {
          work_cv_.notify_one();
        }
      }
    }
    if (refused) {
      job.body = nullptr;
      job.core->fail(TaskError{TaskError::Kind::Aborted, {}});
      return;
    }
    if (!start_worker) return;
    try {
      std::thread(&Pool::work, shared_from_this()).detach();
    } catch (const std::system_error& e) {
      worker_start_failed(e.what());
    }
  }

  std::optional<std::uint64_t> enlist(std::stop_source source) {
    std::lock_guard lock(mu_);
    if (shutting_down_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    stops_.emplace(id, std::move(source));
    tl_block_on_pools.push_back(this);
    return id;
  }

  void delist(std::uint64_t id) {
    if (!tl_block_on_pools.empty()) tl_block_on_pools.pop_back();
    std::lock_guard lock(mu_);
    stops_.erase(id);
  }

  bool owns_current_thread() const {
    return tl_worker_pool == this || std::find(tl_block_on_pools.begin(), tl_block_on_pools.end(),
                                               this) != tl_block_on_pools.end();
  }

  bool shutdown(Clock::duration grace) {
    std::vector<std::stop_source> stops;
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      stops.reserve(stops_.size());
      for (const auto& [id, source] : stops_) stops.push_back(source);
      work_cv_.notify_all();
    }
    // Stop callbacks run inside request_stop, so this happens unlocked.
    for (auto& source : stops) source.request_stop();
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, grace, [this] { return alive_ == 0; });
  }

 private:
  static void work(std::shared_ptr<Pool> self) {
    tl_worker_pool = self.get();
    self->work_loop();
  }

  void work_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      const bool has_work = work_cv_.wait_for(lock, idle_linger_,
                                              [this] { return !queue_.empty() || shutting_down_; });
      if (!has_work || queue_.empty()) break;  // idle too long, or shut down
      std::uint64_t id = 0;
      {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        lock.unlock();
        run(job);
        id = job.id;
      }  // the job (and possibly the task's last reference) is released unlocked
      lock.lock();
      stops_.erase(id);
      ++idle_;
    }
    --idle_;
    --alive_;
    done_cv_.notify_all();
  }

  static void run(Job& job) {
    const std::stop_token stop = job.core->stop.get_token();
    try {
      if (stop.stop_requested()) {
        job.body = nullptr;
        job.core->fail(TaskError{TaskError::Kind::Aborted, {}});
        return;
      }
      job.body(stop);
      job.body = nullptr;
    } catch (const std::exception& e) {
      job.core->fail(TaskError{TaskError::Kind::Panicked, e.what()});
    } catch (...) {
      job.core->fail(TaskError{TaskError::Kind::Panicked, "unknown exception"});
    }
  }

  // No thread for the job just queued. When other workers exist it waits for
  // one of them; with none at all every queued job fails instead of hanging.
  void worker_start_failed(const std::string& reason) {
    std::deque<Job> orphans;
    {
      std::lock_guard lock(mu_);
      --idle_;
      --alive_;
      if (alive_ == 0) {
        orphans.swap(queue_);
        for (const Job& job : orphans) stops_.erase(job.id);
      }
    }
    for (Job& job : orphans) {
      job.body = nullptr;
      job.core->fail(
          TaskError{TaskError::Kind::Panicked, "could not start a worker thread: " + reason});
    }
  }

  const Clock::duration idle_linger_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // queue_ gained a job, or shutting down
  std::condition_variable done_cv_;  // a worker left
  std::deque<Job> queue_;            // guarded by mu_
  std::unordered_map<std::uint64_t, std::stop_source> stops_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                                  // guarded by mu_
  std::size_t idle_ = 0;        // guarded by mu_: workers free for a queued job (incl. starting)
  std::size_t alive_ = 0;       // guarded by mu_: worker threads started and not yet left
  bool shutting_down_ = false;  // guarded by mu_
};

}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : options_(options), pool_(std::make_shared<detail::Pool>(options.idle_linger)) {}

Runtime::~Runtime() { shutdown(options_.shutdown_grace); }

bool Runtime::shutdown(Clock::duration grace) { return pool_->shutdown(grace); }

void Runtime::submit(detail::Job job) { pool_->submit(std::move(job)); }

std::optional<std::uint64_t> Runtime::enlist(std::stop_source source) {
  return pool_->enlist(std::move(source));
}

void Runtime::delist(std::uint64_t id) { pool_->delist(id); }

bool Runtime::is_runtime_thread() const { return pool_->owns_current_thread(); }

// Semaphore ------------------------------------------------------------------

namespace detail {

class SemaphoreState {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  std::expected<void, WaitError> acquire(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (closed_) return std::unexpected(WaitError::Closed);
    if (stop.stop_requested()) return std::unexpected(WaitError::Stopped);
    if (available_ > 0 && queue_.empty()) {
      --available_;
      return {};
    }
    // Each waiter has its own condition variable and is handed its permit
    // directly, so a release wakes exactly the next in line.
    Waiter self;
    const auto place = queue_.insert(queue_.end(), &self);
    self.cv.wait(lock, stop, [&self] { return self.granted || self.closed; });
    if (self.granted) {
      if (!stop.stop_requested()) return {};
      release_locked();  // pass it on
      return std::unexpected(WaitError::Stopped);
    }
    if (self.closed) return std::unexpected(WaitError::Closed);
    queue_.erase(place);
    return std::unexpected(WaitError::Stopped);
  }

  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (closed_ || available_ == 0 || !queue_.empty()) return false;
    --available_;
    return true;
  }

  void release() {
    std::lock_guard lock(mu_);
    release_locked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Waiter* waiter : queue_) {
      waiter->closed = true;
      waiter->cv.notify_one();
    }
    queue_.clear();
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;  // guarded by mu_
    bool closed = false;   // guarded by mu_
  };

  void release_locked() {
    if (queue_.empty()) {
      ++available_;
      return;
    }
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    // Notified under mu_: the waiter cannot return (and destroy its
    // condition variable) before this lock is released.
    next->cv.notify_one();
  }

  mutable std::mutex mu_;
  std::size_t available_;     // guarded by mu_
  std::list<Waiter*> queue_;  // guarded by mu_: arrival order
  bool closed_ = false;       // guarded by mu_
};

}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (!state_) return;
  state_->release();
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::expected<Semaphore::Permit, WaitError> Semaphore::acquire(std::stop_token stop) {
  auto acquired = state_->acquire(stop);
  if (!acquired) return std::unexpected(acquired.error());
  return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!state_->try_acquire()) return std::nullopt;
  return Permit(state_);
}

void Semaphore::close() { state_->close(); }

std::size_t Semaphore::available() const { return state_->available(); }

std::size_t Semaphore::waiting() const { return state_->waiting(); }

std::expected<FifoMutex::Guard, WaitError> FifoMutex::lock(std::stop_token stop) {
  auto permit = slot_.acquire(std::move(stop));
  if (!permit) return std::unexpected(permit.error());
  return Guard(std::move(*permit));
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
  auto permit = slot_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace quelt::runtime
