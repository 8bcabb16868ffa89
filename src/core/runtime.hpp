// The process-wide asynchronous runtime and the few primitives every area builds on:
// strands for coroutines, an async FIFO mutex, one-shot channels, events, bounded queues with
// counted senders, a growable pool for blocking calls. All are built on Asio's own primitives;
// no thread ever sleeps to wait for another.
//
// g++ 12 and co_await: g++ 12 mishandles temporaries inside a co_await expression (it destroys a
// capturing lambda twice, and misbuilds aggregate temporaries such as a parallel group's
// operations). Coroutine code in this project therefore names what it awaits, or builds it in a
// statement before the co_await; the places that do so point here.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace palisk::rt {

// as_tuple/deferred moved out of experimental in Asio 1.24 and the old aliases went away in 1.34.
#if ASIO_VERSION >= 102400
using asio::as_tuple;
inline constexpr auto& deferred = asio::deferred;
#else
using asio::experimental::as_tuple;
inline constexpr auto& deferred = asio::experimental::deferred;
#endif

template <class T>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
using error_code = asio::error_code;
using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// The shared runtime: created on first use with one worker thread per processor, each running
// an io_context of its own, never stopped or destroyed (it lives until the process exits).
// io() is the calling worker's context on a worker, so that what a task starts stays on its
// thread; elsewhere it is the next worker's, in turn. A child made by fork() has none of the
// parent's threads: it starts afresh with a runtime of its own on first use, and the parent's
// (its threads gone, its locks possibly held) is left untouched.
asio::io_context& io();
inline Executor executor() { return io().get_executor(); }
Strand new_strand();

// True on the runtime's worker threads and on the blocking pool's threads.
bool on_runtime_thread();

// The worker a thread belongs to: its io_context on a worker thread, null elsewhere. What it
// allocates is best freed there too (RuntimeStrings).
using Home = asio::io_context*;
Home home();

// Strings made on the runtime's workers, freed on the worker that made each, in batches, from
// wherever they die. Memory one thread allocates and another frees goes back to the first
// thread's pool in the allocator under that pool's lock, which the two threads then pass back
// and forth on every string, and the first thread's next allocations come from memory the other
// core wrote last; handed back in batches, the frees run beside the allocations. Only small
// strings holding memory of their own are taken (a large one is freed at once, by its owner),
// so what waits here is bounded: under kBatch * kLargest bytes, whatever the number of workers
// they came from. Not thread-safe: one caller at a time.
class RuntimeStrings {
 public:
  RuntimeStrings() = default;
  RuntimeStrings(const RuntimeStrings&) = delete;
  RuntimeStrings& operator=(const RuntimeStrings&) = delete;
  // Takes the string's memory, leaving it empty, for the worker `maker` (a string made
  // elsewhere, maker null, is left as it is); or leaves it as it is.
  void give(std::string& s, Home maker) noexcept;

 private:
  // Hands each worker its strings.
  void send() noexcept;

  static constexpr std::size_t kBatch = 256;
  static constexpr std::size_t kLargest = 1024;
  struct Held {
    Home maker;
    std::vector<std::string> strings;
  };
  std::vector<Held> held_;  // by worker, in the order they first gave one
  std::size_t count_ = 0;   // strings held, from all workers
};

// Runs `fn` on a pool thread made for blocking calls (descriptor reads and writes, waitpid).
// The pool grows when every thread is busy, so a call that blocks for ever never starves
// another; idle threads exit after a while.
void submit_blocking(std::function<void()> fn);

// Spawns a coroutine on a fresh strand and forgets it. An exception escaping it is swallowed.
template <class Awaitable>
void spawn_detached(Awaitable&& aw) {
  asio::co_spawn(new_strand(), std::forward<Awaitable>(aw), [](std::exception_ptr) {});
}

// A steady-clock duration of `secs` seconds, saturating: any value beyond what the clock can
// represent means "practically never".
inline std::chrono::steady_clock::duration saturating_seconds(std::uint64_t secs) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
  if (secs >= static_cast<std::uint64_t>(max_secs)) return D::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// now + limit without overflow: a limit that reaches past the clock's end gives its end.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
  using C = std::chrono::steady_clock;
  auto now = C::now();
  if (limit <= C::duration::zero()) return now;
  if (limit >= C::time_point::max() - now) return C::time_point::max();
  return now + limit;
}

// A coroutine as an operation of a parallel group, spawned on `executor`. The executor is also
// the operation's associated executor, so the group delivers its cancellation there (on the
// strand given, never on whichever thread finished first: cancellation slots are not
// thread-safe).
template <class Ex>
struct SpawnOn {
  Ex executor;
  awaitable<void> work;

  using executor_type = Ex;
  executor_type get_executor() const noexcept { return executor; }
  template <class Token>
  auto operator()(Token&& token) && {
    return asio::co_spawn(executor, std::move(work), std::forward<Token>(token));
  }
};

// Gives way to the runtime's other tasks once.
inline awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

// A binary event: notify() wakes one waiter, or the next one to wait if none waits now.
// Built by hand rather than on an Asio channel: in Asio 1.22 a channel whose waiting receive was
// cancelled refuses every later try_send, which would lose wake-ups after a cancelled wait.
class Event {
  struct Op {
    virtual ~Op() = default;
    virtual void complete(error_code ec, bool here) = 0;
  };
  template <class Handler>
  struct OpFor final : Op {
    explicit OpFor(Handler h) : handler(std::move(h)) {}
    void complete(error_code ec, bool here) override {
      auto ex = asio::get_associated_executor(handler, executor());
      if (here) asio::dispatch(ex, [h = std::move(handler), ec]() mutable { h(ec); });
      else asio::post(ex, [h = std::move(handler), ec]() mutable { h(ec); });
    }
    Handler handler;
  };
  struct Impl {
    std::mutex m;
    bool signaled = false;
    std::deque<std::shared_ptr<Op>> waiters;
  };

 public:
  // `here`: as for notify_all().
  void notify(bool here = false) {
    std::shared_ptr<Op> op;
    {
      std::lock_guard lk(impl_->m);
      if (impl_->waiters.empty()) {
        impl_->signaled = true;
        return;
      }
      op = std::move(impl_->waiters.front());
      impl_->waiters.pop_front();
    }
    op->complete(error_code{}, here);
  }
  // Wakes every current waiter (and leaves one wake-up for the next). `here`: a waiter whose
  // strand is free may go on at once on this thread, inside this call, when it is a runtime
  // thread (instead of on whichever worker picks it up later); the caller must hold no lock
  // then, since the waiter runs before this returns.
  void notify_all(bool here = false) {
    std::deque<std::shared_ptr<Op>> ops;
    {
      std::lock_guard lk(impl_->m);
      ops.swap(impl_->waiters);
      impl_->signaled = true;
    }
    for (auto& op : ops) op->complete(error_code{}, here);
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [impl = impl_](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto op = std::make_shared<OpFor<H>>(std::move(handler));
          {
            std::unique_lock lk(impl->m);
            if (impl->signaled) {
              impl->signaled = false;
              lk.unlock();
              op->complete(error_code{}, false);
              return;
            }
            impl->waiters.push_back(op);
          }
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<Impl>(impl), o = std::weak_ptr<Op>(op)](asio::cancellation_type) {
              auto impl = w.lock();
              auto op = o.lock();
              if (!impl || !op) return;
              {
                std::lock_guard lk(impl->m);
                auto it = std::find(impl->waiters.begin(), impl->waiters.end(), op);
                if (it == impl->waiters.end()) return;  // already woken
                impl->waiters.erase(it);
              }
              op->complete(asio::error::operation_aborted, false);
            });
          }
        },
        token);
  }
  // Throws on cancellation, like every use_awaitable operation.
  awaitable<void> wait() {
    auto [ec] = co_await async_wait(as_tuple(use_awaitable));
    if (ec) throw std::system_error(ec);
  }

 private:
  std::shared_ptr<Impl> impl_ = std::make_shared<Impl>();
};

// Asynchronous FIFO mutex: a one-place channel; lock = send, unlock = receive. Waiters are
// served in arrival order; a waiter that is cancelled takes nothing.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : ch_(executor(), 1) {}
  awaitable<Guard> lock() {
    co_await ch_.async_send(error_code{}, true, use_awaitable);
    co_return Guard(this);
  }
  // Takes the lock only if it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    if (ch_.try_send(error_code{}, true)) return Guard(this);
    return std::nullopt;
  }
  void unlock() {
    ch_.try_receive([](error_code, bool) {});
  }

 private:
  asio::experimental::concurrent_channel<void(error_code, bool)> ch_;
};

// A value behind an async mutex, shared by handle.
template <class T>
struct Locked {
  AsyncMutex mutex;
  T value{};
};

// One-shot channel. The sender answers at most once; a sender dropped unanswered makes the
// receiver see "dropped" (std::nullopt). A receiver that is gone is never waited for, and an
// answer stays with the channel until it is taken, so no race with a time-out can lose it.
template <class T>
class Oneshot {
  struct State {
    std::mutex m;
    bool answered = false;
    bool taken = false;
    std::optional<T> value;  // empty when answered by dropping
    Event ready;
    std::optional<Event> also;  // notified too when the answer comes

    void answer(std::optional<T> v, bool here = false) {
      std::optional<Event> also_now;
      {
        std::lock_guard lk(m);
        if (answered) return;
        answered = true;
        value = std::move(v);
        also_now = std::move(also);
        also.reset();
      }
      ready.notify_all(here);
      if (also_now) also_now->notify(here);
    }
    std::optional<std::optional<T>> take() {
      std::lock_guard lk(m);
      if (!answered || taken) return std::nullopt;
      taken = true;
      return std::optional<std::optional<T>>(std::move(value));
    }
  };

 public:
  enum class Wait { Value, Dropped, TimedOut };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    void send(T value) {
      if (auto s = std::move(s_)) s->answer(std::optional<T>(std::move(value)));
    }
    // As send(), and a receiver waiting on a free strand goes on at once on this runtime
    // thread, before this returns (Event::notify_all): call it holding no lock.
    void send_here(T value) {
      if (auto s = std::move(s_)) s->answer(std::optional<T>(std::move(value)), true);
    }
    // Drops the sender unanswered.
    void drop() {
      if (auto s = std::move(s_)) s->answer(std::nullopt);
    }
    bool valid() const { return s_ != nullptr; }
    // Whether every receiver is gone (nobody is left to take an answer).
    bool abandoned() const { return s_ && s_.use_count() == 1; }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool valid() const { return s_ != nullptr; }
    // The value, or nullopt when the sender was dropped unanswered.
    awaitable<std::optional<T>> receive() {
      auto s = s_;
      for (;;) {
        if (auto v = s->take()) co_return std::move(*v);
        co_await s->ready.wait();
      }
    }
    // Without waiting: nullopt if nothing has arrived yet; otherwise as receive().
    std::optional<std::optional<T>> try_receive() { return s_->take(); }
    // The value if one was sent and not taken yet; a drop is left to be seen by receive().
    std::optional<T> try_take_value() {
      std::lock_guard lk(s_->m);
      if (!s_->answered || s_->taken || !s_->value) return std::nullopt;
      s_->taken = true;
      return std::move(s_->value);
    }
    // Has `e` notified as well when the answer (or the drop) comes; false, with nothing
    // registered, when it has come already.
    bool notify_also(Event e) {
      std::lock_guard lk(s_->m);
      if (s_->answered) return false;
      s_->also = std::move(e);
      return true;
    }
    bool answered() const {
      std::lock_guard lk(s_->m);
      return s_->answered;
    }
    // Waits until the answer (or the drop) is there, without taking it.
    awaitable<void> wait_answered() {
      auto s = s_;
      for (;;) {
        {
          std::lock_guard lk(s->m);
          if (s->answered) co_return;
        }
        co_await s->ready.wait();
      }
    }
    // Waits at most `limit`.
    awaitable<std::pair<Wait, std::optional<T>>> receive_for(std::chrono::steady_clock::duration limit) {
      auto s = s_;
      auto deadline = deadline_after(limit);
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      for (;;) {
        if (auto v = s->take()) {
          if (*v) co_return std::pair{Wait::Value, std::move(*v)};
          co_return std::pair{Wait::Dropped, std::optional<T>()};
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return std::pair{Wait::TimedOut, std::optional<T>()};
        co_await asio::experimental::make_parallel_group(s->ready.async_wait(deferred), timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A waiter woken by a plain call rather than a coroutine resumed (a future of an event loop, say):
// wake() is called once, from whichever thread makes it ready, unless `gone` was set first.
struct Wakeable {
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
  std::atomic<bool> gone{false};  // the waiter stopped waiting
};
using Wakeables = std::vector<std::shared_ptr<Wakeable>>;
inline void wake_all(Wakeables& ws) {
  for (auto& w : ws)
    if (!w->gone.load()) w->wake();
  ws.clear();
}

// Bounded first-in-first-out queue with counted senders and one receiver at a time.
// The queue is closed for the receiver once every sender is gone and the buffer is drained;
// closing the receiving side discards unread items and refuses later sends.
template <class T>
class Queue {
  // Items handed out front to back from a vector. The storage of `buf` and `taken` goes back and
  // forth between them and is kept (at most `cap` places each): the queue's own places are not
  // allocated or freed per item, so none allocated on a sender's thread is freed on the
  // receiver's (which would make the two threads contend for the allocator's locks). What the
  // items themselves hold is theirs: it goes with them. Up to 512 places are reserved at the
  // start, so that a queue's first fill does not grow them step by step (a trail of freed
  // smaller blocks and fresh pages on every new connection's first long turn).
  struct Batch {
    std::vector<T> items;
    std::size_t next = 0;
    bool empty() const { return next == items.size(); }
    std::size_t size() const { return items.size() - next; }
    T& front() { return items[next]; }
    T pop() {
      T v = std::move(items[next]);
      if (++next == items.size()) {
        items.clear();
        next = 0;
      }
      return v;
    }
  };
  struct State {
    explicit State(std::size_t c) : cap(c) {
      buf.reserve(std::min<std::size_t>(c, kReserved));
      taken.items.reserve(std::min<std::size_t>(c, kReserved));
    }
    static constexpr std::size_t kReserved = 512;
    std::mutex m;
    Wakeables armed;  // receivers waiting without a coroutine (Receiver::arm)
    std::vector<T> buf;  // what senders have queued: at most `cap` items
    // What the receiver has taken over from `buf` in one go and hands out before anything newer.
    // Taking the whole buffer at once frees every place for the senders with one wake-up,
    // instead of one wake-up per item while a fast sender waits on a full queue. Only the
    // receiver touches it (receivers come one after another), so it hands items out without the
    // lock, which the senders then never find taken item by item; closing from elsewhere leaves
    // it to the receiver, which drops it once it sees the queue closed.
    Batch taken;
    std::size_t cap;
    std::size_t senders = 0;
    std::atomic<bool> rx_closed{false};  // set under the lock; read without it by the receiver
    // Who is asleep: an Event is signalled only when someone waits on it, which keeps the
    // common case (neither side waiting) free of cross-thread wake-ups.
    bool rx_waiting = false;
    std::size_t tx_waiting = 0;
    Event data;
    Event space;
  };

 public:
  enum class Try { Ok, Empty, Full, Closed };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    void reset() {
      if (auto s = std::move(s_)) {
        bool last;
        Wakeables armed;
        {
          std::lock_guard lk(s->m);
          last = --s->senders == 0;
          if (last) armed.swap(s->armed);
        }
        if (last) s->data.notify();
        wake_all(armed);
      }
    }
    bool valid() const { return s_ != nullptr; }

    // Waits while the queue is full. False when the receiving side is closed (value dropped).
    awaitable<bool> send(T value) {
      auto s = s_;
      for (bool waited = false;; waited = true) {
        {
          std::unique_lock lk(s->m);
          if (waited) --s->tx_waiting;
          if (s->rx_closed) co_return false;
          if (s->buf.size() < s->cap) {
            s->buf.push_back(std::move(value));
            bool wake = s->rx_waiting;
            Wakeables armed;
            armed.swap(s->armed);
            lk.unlock();
            if (wake) s->data.notify();
            wake_all(armed);
            co_return true;
          }
          ++s->tx_waiting;
        }
        try {
          co_await s->space.wait();
        } catch (...) {
          std::lock_guard lk(s->m);
          --s->tx_waiting;
          throw;
        }
      }
    }
    // Without waiting and without waking the receiver: a producer that queues many items in a
    // row calls wake() once after them. On Full the value is left in `value`.
    Try push_quiet(T& value) {
      std::lock_guard lk(s_->m);
      if (s_->rx_closed) return Try::Closed;
      if (s_->buf.size() >= s_->cap) return Try::Full;
      s_->buf.push_back(std::move(value));
      return Try::Ok;
    }
    // push_quiet() for items[from...], as many as there is room for, under one lock; `from`
    // moves past those queued. Ok when all are queued.
    Try push_quiet_many(std::vector<T>& items, std::size_t& from) {
      return push_quiet_made(items.size(), from, [&](std::vector<T>& buf, std::size_t i) {
        buf.push_back(std::move(items[i]));
      });
    }
    // The same for the items numbered from...count - 1 of the sender's own, each made in its
    // place in the queue by `make(places, i)` (which appends one item to `places`).
    template <class Make>
    Try push_quiet_made(std::size_t count, std::size_t& from, Make&& make) {
      std::lock_guard lk(s_->m);
      if (s_->rx_closed) return Try::Closed;
      for (; from < count; ++from) {
        if (s_->buf.size() >= s_->cap) return Try::Full;
        make(s_->buf, from);
      }
      return Try::Ok;
    }
    // Wakes the receiver if it sleeps while something is queued.
    void wake() {
      bool waiting;
      Wakeables armed;
      {
        std::lock_guard lk(s_->m);
        if (s_->buf.empty()) return;
        waiting = std::exchange(s_->rx_waiting, false);
        armed.swap(s_->armed);
      }
      if (waiting) s_->data.notify();
      wake_all(armed);
    }
    // Whether nothing is queued, nor taken over by the receiver and still unread.
    bool empty() const {
      std::lock_guard lk(s_->m);
      return s_->buf.empty() && s_->taken.empty();
    }
    // Without waiting; on Full the value is left in `value`.
    Try try_send(T& value) {
      std::unique_lock lk(s_->m);
      if (s_->rx_closed) return Try::Closed;
      if (s_->buf.size() >= s_->cap) return Try::Full;
      s_->buf.push_back(std::move(value));
      bool wake = s_->rx_waiting;
      Wakeables armed;
      armed.swap(s_->armed);
      lk.unlock();
      if (wake) s_->data.notify();
      wake_all(armed);
      return Try::Ok;
    }

   private:
    void attach() {
      if (s_) {
        std::lock_guard lk(s_->m);
        ++s_->senders;
      }
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }
    bool valid() const { return s_ != nullptr; }

    // The next item, or nullopt once the queue is closed and drained.
    awaitable<std::optional<T>> recv() {
      auto s = s_;
      for (;;) {
        if (!co_await wait_ready()) co_return std::nullopt;
        T item;
        if (take(*s, item) == Try::Ok) co_return std::optional<T>(std::move(item));
      }
    }
    // Ok (item stored in `out`), Empty, or Closed.
    Try try_recv(T& out) { return take(*s_, out); }

    // Waits until an item can be taken without waiting (true), or the queue is closed and
    // drained (false). Takes nothing. The receiver is marked asleep before the lock is let go,
    // so a sender that comes after it sees it and wakes it.
    awaitable<bool> wait_ready() {
      auto s = s_;
      for (;;) {
        {
          std::lock_guard lk(s->m);
          s->rx_waiting = false;
          if (!s->buf.empty() || has_taken(*s)) co_return true;
          if (s->senders == 0 || s->rx_closed) co_return false;
          s->rx_waiting = true;
        }
        try {
          co_await s->data.wait();
        } catch (...) {
          std::lock_guard lk(s->m);
          s->rx_waiting = false;
          throw;
        }
      }
    }
    // wait_ready() without a coroutine: `w` is woken once an item can be taken or the queue is
    // closed or drained for good. False (nothing registered) when that is so already.
    bool arm(std::shared_ptr<Wakeable> w) {
      std::lock_guard lk(s_->m);
      if (!s_->buf.empty() || has_taken(*s_) || s_->senders == 0 || s_->rx_closed) return false;
      std::erase_if(s_->armed, [](const auto& x) { return x->gone.load(); });
      s_->armed.push_back(std::move(w));
      return true;
    }
    // How many receivers armed with arm() still wait (diagnostics and tests).
    std::size_t armed_waiting() const {
      std::lock_guard lk(s_->m);
      return static_cast<std::size_t>(
          std::count_if(s_->armed.begin(), s_->armed.end(), [](const auto& w) { return !w->gone.load(); }));
    }
    // How many items wait to be taken (diagnostics and tests).
    std::size_t queued() const {
      std::lock_guard lk(s_->m);
      return s_->buf.size() + (has_taken(*s_) ? s_->taken.size() : 0);
    }
    // True once the queue is closed and drained (what recv() reports as nullopt).
    bool finished() const {
      std::lock_guard lk(s_->m);
      return s_->buf.empty() && !has_taken(*s_) && (s_->senders == 0 || s_->rx_closed);
    }
    // Calls f(front item) if there is one; returns whether there was.
    template <class F>
    bool peek(F&& f) {
      if (has_taken(*s_)) {
        f(static_cast<const T&>(s_->taken.front()));
        return true;
      }
      std::lock_guard lk(s_->m);
      if (s_->rx_closed || s_->buf.empty()) return false;
      f(static_cast<const T&>(s_->buf.front()));
      return true;
    }

    // Discards unread items, refuses later sends, wakes every waiter.
    void close() {
      if (auto s = std::move(s_)) {
        shut(*s);
        Batch dropped;
        std::swap(dropped, s->taken);
      }
    }

    // Closes the receiving side from elsewhere, while this receiver may be in use (a reader
    // waiting on it then sees the queue closed).
    class Closer {
     public:
      Closer() = default;
      void close() {
        if (auto s = s_.lock()) shut(*s);
      }

     private:
      friend class Receiver;
      explicit Closer(std::weak_ptr<State> s) : s_(std::move(s)) {}
      std::weak_ptr<State> s_;
    };
    Closer closer() const { return Closer(s_); }

   private:
    // The receiver's own batch is left to it (it may be in use on another thread).
    static void shut(State& s) {
      std::vector<T> dropped;
      Wakeables armed;
      {
        std::lock_guard lk(s.m);
        s.rx_closed = true;
        dropped.swap(s.buf);
        armed.swap(s.armed);
      }
      s.space.notify_all();
      s.data.notify_all();
      wake_all(armed);
    }

    // Items of the receiver's own batch while the queue is open.
    static bool has_taken(const State& s) { return !s.taken.empty() && !s.rx_closed.load(std::memory_order_acquire); }

    static Try take(State& s, T& out) {
      if (has_taken(s)) {
        out = s.taken.pop();
        return Try::Ok;
      }
      Batch dropped;  // a closed queue's batch, let go after the lock
      std::unique_lock lk(s.m);
      s.rx_waiting = false;
      if (s.rx_closed) {
        std::swap(dropped, s.taken);
        return Try::Closed;
      }
      if (!s.buf.empty()) {  // the batch is used up: the next one is the whole buffer
        s.taken.items.swap(s.buf);
        out = s.taken.pop();
        bool wake = s.tx_waiting > 0;
        lk.unlock();
        if (wake) s.space.notify_all();
        return Try::Ok;
      }
      if (s.senders == 0) return Try::Closed;
      return Try::Empty;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace palisk::rt
