// The one road from runtime threads to an asyncio event loop: a queue of native jobs per loop.
// A runtime thread posts a job without the interpreter lock (a plain mutex and, for the first job
// of a batch only, one write to an eventfd); the loop watches the eventfd with add_reader and
// runs every queued job on its own thread, with the GIL. So no runtime thread ever waits for the
// GIL, and many completions cost the loop one wake.
//
// A queue lives as long as its loop: when the loop is closed (its selector lets go of the reader)
// or garbage-collected, the eventfd is closed and jobs, queued or posted later, are destroyed
// without running. Jobs may own Handles: destroyed on a runtime thread they release them through
// the deferred-release list, never touching Python.
//
// fork(): a child has none of its parent's runtime threads, and one of them may have held a
// queue's lock (or been writing its eventfd) at the fork. The child forgets the queues it
// inherited, which serve loops that are not its own running loops: it makes fresh ones on first
// use, and an inherited queue acts as closed there without its lock ever being taken; its jobs
// are neither run nor destroyed (they may hold what the parent's threads were using).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/py.hpp"

namespace palisk::py {

// A move-only type-erased callable. Callables of up to four pointers are kept inline (most
// completions capture a Handle or two), larger ones on the heap.
template <class Sig>
class UniqueFn;
template <class R, class... A>
class UniqueFn<R(A...)> {
  static constexpr std::size_t kInline = 4 * sizeof(void*);
  struct Ops {
    R (*call)(void* self, A&&... a);
    void (*move)(void* to, void* from) noexcept;  // move-constructs into `to`, destroys `from`
    void (*destroy)(void* self) noexcept;
  };
  template <class F>
  static constexpr bool kFits =
      sizeof(F) <= kInline && alignof(F) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<F>;

  template <class F>
  static const Ops* ops_for() {
    if constexpr (kFits<F>) {
      static constexpr Ops ops{
          [](void* self, A&&... a) -> R { return (*static_cast<F*>(self))(std::forward<A>(a)...); },
          [](void* to, void* from) noexcept {
            new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
          },
          [](void* self) noexcept { static_cast<F*>(self)->~F(); },
      };
      return &ops;
    } else {
      static constexpr Ops ops{
          [](void* self, A&&... a) -> R { return (**static_cast<F**>(self))(std::forward<A>(a)...); },
          [](void* to, void* from) noexcept { *static_cast<F**>(to) = *static_cast<F**>(from); },
          [](void* self) noexcept { delete *static_cast<F**>(self); },
      };
      return &ops;
    }
  }

 public:
  UniqueFn() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFn>>>
  UniqueFn(F f) : ops_(ops_for<F>()) {
    if constexpr (kFits<F>) new (buf_) F(std::move(f));
    else *reinterpret_cast<F**>(buf_) = new F(std::move(f));
  }
  UniqueFn(UniqueFn&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
    if (ops_) ops_->move(buf_, o.buf_);
  }
  UniqueFn& operator=(UniqueFn&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ops_) {
        o.ops_->move(buf_, o.buf_);
        ops_ = std::exchange(o.ops_, nullptr);
      }
    }
    return *this;
  }
  UniqueFn(const UniqueFn&) = delete;
  UniqueFn& operator=(const UniqueFn&) = delete;
  ~UniqueFn() { reset(); }

  R operator()(A... a) { return ops_->call(buf_, std::forward<A>(a)...); }
  explicit operator bool() const { return ops_ != nullptr; }

 private:
  // What the callable holds may run code when it goes (a released reference): the object is
  // empty before that happens.
  void reset() noexcept {
    if (const Ops* o = std::exchange(ops_, nullptr)) o->destroy(buf_);
  }

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char buf_[kInline];
};

class LoopQueue {
 public:
  // Runs on the loop's thread with the GIL. A job that leaves a Python error set has it reported
  // to the loop's exception handler, as a failing loop callback would.
  using Job = UniqueFn<void()>;

  struct Stats {
    std::uint64_t wakes = 0;   // eventfd writes: one per batch of jobs
    std::uint64_t posted = 0;  // jobs accepted
    std::uint64_t run = 0;     // jobs run
    std::size_t pending = 0;   // jobs waiting for the next drain
  };

  // The queue of `loop`, made and registered (loop.add_reader) on first use; a queue whose loop
  // has closed is replaced. nullptr with a Python error set when the loop refuses the reader
  // (a closed loop). GIL, on the loop's thread.
  static std::shared_ptr<LoopQueue> of(PyObject* loop);

  // Queues `job` for the loop's thread. If the loop is gone the job is destroyed at once, on the
  // calling thread. Any thread; the GIL is not needed.
  void post(Job job);

  // The loop; valid while the queue is open. GIL.
  PyObject* loop() const { return loop_; }
  Stats stats() const;  // any thread
  bool closed() const;  // any thread
  // Whether the queue was made before this process was forked from its maker (see above).
  bool inherited() const;

  LoopQueue(int fd, PyObject* loop);
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Runs the queued jobs. GIL, on the loop's thread. nullptr with the error set only for an
  // exception that must stop the loop (KeyboardInterrupt, SystemExit); the jobs not yet run
  // then stay queued.
  PyObject* drain();
  // Closes the eventfd and destroys the queued jobs; later posts are dropped. GIL.
  void close();
  // Keeps the loop's weak reference, whose callback closes the queue. GIL.
  void set_weakref(Ref wr);

  // Calls fn() with the queue's lock held (the test hooks). Any thread.
  template <class F>
  void with_lock_held(F&& fn) {
    std::lock_guard lk(m_);
    fn();
  }

 private:
  const std::uint32_t generation_;  // the process image that made the queue (see inherited())
  mutable std::mutex m_;
  std::vector<Job> pending_;
  int fd_;
  std::atomic<int> writers_{0};  // post() calls writing to fd_ outside the lock
  bool woken_ = false;  // an eventfd write is outstanding: later posts need not write again
  bool closed_ = false;
  Stats stats_;
  PyObject* loop_;  // borrowed; valid while the queue is open (the loop's death closes it). GIL
  Handle weakref_;
};

// Jobs destroyed without running because their loop had gone, since the process started.
// Any thread.
std::uint64_t dropped_jobs();

}  // namespace palisk::py
