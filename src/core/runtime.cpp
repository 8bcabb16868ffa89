// The shared runtime: created lazily, never shut down. Everything here is heap-allocated and
// never freed, so worker threads that are still running while the process exits never touch a
// destroyed object.
//
// fork(): the child inherits the runtime's memory but none of its threads, and any of its locks
// may have been held by a thread that does not exist there. The child therefore forgets the
// runtime (without touching it: no destructor, no lock) and makes a fresh one on first use.
#include "core/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace palisk::rt {

namespace {

thread_local bool tl_runtime_thread = false;

struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<Executor> work{ctx.get_executor()};

  Runtime() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        tl_runtime_thread = true;
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (...) {
            // A handler threw: keep the worker alive.
          }
        }
      }).detach();
    }
  }
};

// Threads for blocking calls. A task goes to an idle thread if there is one; otherwise a new
// thread is started, so a call that blocks indefinitely (a read on a quiet pipe) never delays
// another. Idle threads exit after a while.
class BlockingPool {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lk(m_);
    tasks_.push_back(std::move(fn));
    // Each queued task needs a thread of its own: wake an idle one only if there are enough.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();
    std::thread([this] { worker(); }).detach();
  }

 private:
  void worker() {
    tl_runtime_thread = true;
    std::unique_lock lk(m_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !tasks_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// One process's runtime: the io_context with its workers and the blocking pool (threads made on
// demand). Created once per process image, never destroyed.
struct Instance {
  Runtime runtime;
  BlockingPool pool;
};

// 0: none, 1: being created (by the thread that won the exchange), 2: ready. No mutex, so that a
// child forked in the middle of a creation is not left with a lock nobody will release.
std::atomic<int> g_state{0};
std::atomic<Instance*> g_instance{nullptr};

void forget_in_child() {
  // Only atomics are touched here: this runs in the child right after fork().
  g_instance.store(nullptr, std::memory_order_relaxed);
  g_state.store(0, std::memory_order_release);
}

Instance& instance() {
  if (Instance* p = g_instance.load(std::memory_order_acquire)) return *p;
  for (;;) {
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_in_child) == 0; }();
      (void)registered;
      auto* p = new Instance();  // intentionally never destroyed
      g_instance.store(p, std::memory_order_release);
      g_state.store(2, std::memory_order_release);
      return *p;
    }
    if (Instance* p = g_instance.load(std::memory_order_acquire)) return *p;
    std::this_thread::yield();  // another thread is creating it: a few microseconds
  }
}

}  // namespace

asio::io_context& io() { return instance().runtime.ctx; }
Strand new_strand() { return asio::make_strand(io()); }
bool on_runtime_thread() { return tl_runtime_thread; }

void RuntimeStrings::give(std::string& s) noexcept {
  // Held in place (nothing to free), or large enough to be freed at once.
  if (s.capacity() <= std::string().capacity() || s.capacity() > kLargest) return;
  try {
    if (held_.empty()) held_.reserve(kBatch);
    held_.push_back(std::move(s));
    if (held_.size() < kBatch) return;
    // Without a runtime (none started since this process began or was forked) they are freed
    // here.
    if (g_instance.load(std::memory_order_acquire))
      asio::post(io(), [batch = std::move(held_)]() mutable { std::vector<std::string>().swap(batch); });
  } catch (...) {
    // Out of memory: whatever was not handed over is freed here (the string, by its owner).
  }
  held_.clear();
}
void submit_blocking(std::function<void()> fn) { instance().pool.submit(std::move(fn)); }

}  // namespace palisk::rt
