// The shared runtime: created lazily, never shut down. Everything here is heap-allocated and
// never freed, so worker threads that are still running while the process exits never touch a
// destroyed object.
//
// fork(): the child inherits the runtime's memory but none of its threads, and any of its locks
// may have been held by a thread that does not exist there. The child therefore forgets the
// runtime (without touching it: no destructor, no lock) and makes a fresh one on first use.
#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace palisk::rt {

namespace {

thread_local bool tl_runtime_thread = false;

// The worker's own io_context, on a worker thread; null elsewhere.
thread_local asio::io_context* tl_home = nullptr;

// One io_context per worker, one worker per processor, each context run by its worker alone.
// Work started on a worker stays there (io() on a worker is its own context): a connection's
// reader, dispatcher, writer and pipes then share one thread and its caches, and a line goes
// from the pipe to the update queue without a wake-up of another thread on the way. With one
// context run by every worker, each completion woke an idle worker to take the next one and a
// stream's work moved from core to core: several times the thread wake-ups and a fifth more CPU
// per update of a fast agent's stream. Work started from elsewhere (Python's threads, the
// blocking pool) goes to the workers in turn.
struct Runtime {
  struct Worker {
    asio::io_context ctx{1};  // run by one thread: Asio queues what a handler posts without a lock
    asio::executor_work_guard<Executor> work{ctx.get_executor()};
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};

  Runtime() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    for (auto& w : workers) {
      std::thread([ctx = &w->ctx] {
        tl_runtime_thread = true;
        tl_home = ctx;
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            // A handler threw: keep the worker alive.
          }
        }
      }).detach();
    }
  }

  bool owns(Home h) const {
    for (auto& w : workers)
      if (&w->ctx == h) return true;
    return false;
  }
  asio::io_context& pick() { return workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->ctx; }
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
  // Only atomics and this thread's own variable are touched here: this runs in the child right
  // after fork().
  g_instance.store(nullptr, std::memory_order_relaxed);
  tl_home = nullptr;  // the forking thread's: its worker is not in the child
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

asio::io_context& io() {
  if (tl_home) return *tl_home;
  return instance().runtime.pick();
}
Strand new_strand() { return asio::make_strand(io()); }
bool on_runtime_thread() { return tl_runtime_thread; }

Home home() { return tl_home; }

void RuntimeStrings::give(std::string& s, Home maker) noexcept {
  // Held in place (nothing to free), large enough to be freed at once, or not made on a worker.
  if (!maker || s.capacity() <= std::string().capacity() || s.capacity() > kLargest) return;
  try {
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.maker == maker; });
    if (it == held_.end()) {
      it = held_.insert(held_.end(), Held{maker, {}});
      it->strings.reserve(kBatch);
    }
    it->strings.push_back(std::move(s));
  } catch (...) {
    return;  // out of memory: the string stays with its owner, who frees it
  }
  if (++count_ == kBatch) send();
}

void RuntimeStrings::send() noexcept {
  // Made by a worker of a runtime that is gone (this process was forked since: the worker is the
  // parent's), or not handed over for want of memory, they are freed here.
  Instance* now = g_instance.load(std::memory_order_acquire);
  for (Held& h : held_) {
    try {
      if (now && now->runtime.owns(h.maker))
        asio::post(*h.maker, [batch = std::move(h.strings)]() mutable { std::vector<std::string>().swap(batch); });
    } catch (...) {
    }
  }
  held_.clear();
  count_ = 0;
}
void submit_blocking(std::function<void()> fn) { instance().pool.submit(std::move(fn)); }

}  // namespace palisk::rt
