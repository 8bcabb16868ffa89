// The bridge between native asynchronous work and asyncio.
//
// Native -> Python: an awaitable method converts its arguments, then calls start(). start()
// captures the running loop (none: the asyncio error is raised and nothing starts), creates a
// future on it and either completes it at once on the calling thread (the fast path: the work
// could finish without waiting) or runs the work as a coroutine on a fresh strand. The runtime
// thread that finishes the work never takes the GIL: it posts the completion to the loop's job
// queue (loop_queue.hpp), and the loop's thread completes the future, skipping one that is
// already done; a loop that has closed drops it. Cancelling the future cancels the coroutine at
// its next suspension point. An exception escaping the coroutine completes the future with
// RuntimeError.
//
// start_lazy() is the lighter form for results that are often already there: a small coroutine
// object that takes nothing until it is first stepped and makes a future only if it must wait.
//
// Python -> native: Python code (callbacks, awaitables) runs only on a loop's thread, as a job
// posted by the runtime (on_loop); its outcome comes back to the runtime coroutine as a native
// value through a one-shot.
#pragma once

#include <optional>

#include "core/runtime.hpp"
#include "py/loop_queue.hpp"
#include "py/py.hpp"

namespace palisk::py {

// What an awaitable method hands to Python: called with the GIL on the loop's thread, and only if
// the caller still waits (never for a cancelled future); returns a new reference to the result,
// or nullptr with a Python error set (which becomes the awaitable's exception). It may be
// destroyed on any thread without being called, so it captures native values and Handles only.
using Deliver = UniqueFn<PyObject*()>;

Deliver deliver_none();
Deliver deliver_error(PaliskError e);
Deliver deliver_exception(Handle exc);  // a Python exception instance, passed through unchanged
Deliver deliver_str(std::string s);
Deliver deliver_bool(bool b);

// The running loop of this thread, or nullptr with asyncio's RuntimeError set. GIL.
Ref running_loop();
// Starts `work` for `loop` and returns the future. GIL, on the loop's thread.
PyObject* start_on(Ref loop, rt::awaitable<Deliver> work);
// A future of `loop` completed with what `d` makes. GIL.
PyObject* completed_future(PyObject* loop, Deliver d);

// Starts `work` (an rt::awaitable<Deliver>) for the running loop and returns the future. GIL.
PyObject* start(rt::awaitable<Deliver> work);

// As start(), but first runs fast() on the calling thread (GIL held, loop captured): if it
// returns a Deliver, the future is completed at once and `make_work` is never called.
template <class Fast, class MakeWork>
PyObject* start(Fast&& fast, MakeWork&& make_work) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  if (std::optional<Deliver> d = fast()) return completed_future(loop.get(), std::move(*d));
  return start_on(std::move(loop), make_work());
}

// A coroutine object (send, throw, close, __await__, __next__) that takes nothing when it is
// made. Its first step runs try_now() on the loop's thread: a Deliver finishes it at once, with
// no future and no thread hop. Otherwise it starts make_work() for `loop` as start_on() does and
// waits on that future, so that cancelling the task that awaits it cancels the work. Closed,
// dropped or cancelled before its first step, it calls neither. `loop` may be left empty: the
// running loop is then looked up only if the first step has to wait (asyncio's lookup costs a
// getpid() system call, more than the rest of a ready step). GIL.
PyObject* start_lazy(Ref loop, UniqueFn<std::optional<Deliver>()> try_now,
                     UniqueFn<rt::awaitable<Deliver>()> make_work);

// What start_lazy() work that takes something (an item from a queue) delivers: the taking is
// left to the awaiting coroutine's next step, never done in the future's completion. Between a
// future's result and the step of the task that waits on it, the task can still be cancelled (a
// timeout firing in the same loop iteration): an item taken at completion would be lost then,
// while an item taken in the step is returned by that same step. `take` runs on the loop's thread
// with the GIL and returns a new reference, or nullptr with a Python error set; it sets `again`
// (and returns nullptr, no error) when there is nothing to take after all, and the coroutine then
// starts over: try_now(), then make_work(). Dropped unrun when the coroutine is cancelled or
// dropped first.
using Take = UniqueFn<PyObject*(bool& again)>;
Deliver deliver_on_resume(Take take);

// Completes a future of a loop from any thread, without the GIL and without a runtime coroutine:
// the Deliver runs as a job of the loop's queue, and only if the future still waits. Once.
class Waker {
 public:
  Waker(std::shared_ptr<LoopQueue> queue, Handle fut) : queue_(std::move(queue)), fut_(std::move(fut)) {}
  void operator()(Deliver d);
  const std::shared_ptr<LoopQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<LoopQueue> queue_;
  Handle fut_;
};
// ---------------------------------------------------------------- waking a loop with a reader

// Has a loop's thread woken when a descriptor that a runtime thread reads turns readable, and do
// nothing more: the runtime reader hands what it read to the loop through the loop's queue, and
// the loop is then already awake (its wake-up ran beside the reader's, not after it). The watch
// owns a copy of the descriptor, never reads from it, and goes once it has fired (a readable
// descriptor must not keep the loop spinning while the reader holds back). GIL, on the loop's
// thread.
class ReadableWatch {
 public:
  // Watches `fd` (taken: closed when the watch ends) on the loop of `queue`. Fails quietly (no
  // watch, no error set) when the loop refuses it.
  void arm(const std::shared_ptr<LoopQueue>& queue, int fd);
  // Whether the watch waits on the loop of `queue`.
  bool armed_on(const std::shared_ptr<LoopQueue>& queue) const;
  // Ends the watch now if its loop is the running loop; otherwise it ends when it fires or its
  // loop closes.
  void end();
  ~ReadableWatch() { end(); }

 private:
  Handle cap_;  // the watch, shared with the loop's reader callback
};

// start_lazy() whose wait is armed instead of run as native work: when nothing is ready, `arm`
// gets the Waker of a fresh future and hands it to whatever will call it, and returns what to call
// if the future is cancelled first (may be empty); or it declines (nullopt, the Waker dropped
// unused), and the wait is make_work() as in start_lazy(). GIL, on the loop's thread.
using OnCancel = UniqueFn<void()>;
using Arm = UniqueFn<std::optional<OnCancel>(Waker)>;
// `held` as for start_lazy_or() below.
PyObject* start_lazy_armed(Ref loop, UniqueFn<std::optional<Deliver>()> try_now, Arm arm,
                           UniqueFn<rt::awaitable<Deliver>()> make_work = {}, Ref held = Ref());

// start_lazy() whose wait is a Python awaitable: when try_now() has nothing, the first step calls
// delegate() (once) and goes on into the awaitable it returns; later steps, throw() and close()
// are passed to it, and its result or exception is the awaitable's. delegate() and what it holds
// are kept until that wait ends (closing, dropping or finishing the awaitable). `held` is kept
// (and shown to the garbage collector) for as long as the awaitable lives and outlives both
// callables, so that they can use it by a borrowed pointer. GIL, on the loop's thread.
PyObject* start_lazy_or(Ref held, UniqueFn<std::optional<Deliver>()> try_now, UniqueFn<Ref()> delegate);

// An async iterator over the items of lists that fetch() hands out a list at a time: fetch() is
// called with no arguments for an awaitable of the next list, which the iterator awaits once the
// items of the last one are handed out; an empty list ends the iteration. An item at hand is the
// result of its __anext__() step at once, with no coroutine, task or future per item (an async
// generator costs one frame resumption and one coroutine step per item). An error or a
// cancellation of a step (its wait is cancelled with it) ends only that step; one __anext__()
// waits at a time (another raises RuntimeError meanwhile), and aclose() ends the iteration.
// GIL.
PyObject* batch_iterator(Ref fetch);

// ---------------------------------------------------------------- Python work for the runtime

// Runs fn(sender) as a job on the queue's loop (GIL, loop thread); fn answers through the
// one-shot sender at once or later (from a done callback). The runtime coroutine gets the
// answer, or nullopt when the sender was dropped unanswered (the loop went away first).
template <class T, class Fn>
rt::awaitable<std::optional<T>> on_loop(std::shared_ptr<LoopQueue> queue, Fn fn) {
  auto [tx, rx] = rt::Oneshot<T>::make();
  queue->post([fn = std::move(fn), tx = std::move(tx)]() mutable { fn(std::move(tx)); });
  co_return co_await rx.receive();
}

// The outcome of a Python awaitable: its value, or the exception it raised (a cancelled
// awaitable gives an asyncio.CancelledError instance); `lost` when the loop went away before
// it ran.
struct PyOutcome {
  Handle value;
  Handle exception;
  bool lost = false;
  bool ok() const { return !exception && !lost; }
};
using OutcomeReceiver = rt::Oneshot<PyOutcome>::Receiver;

// The outcome of a done future. GIL.
PyOutcome outcome_of(PyObject* fut);

// Wraps `awaitable` in a task (asyncio.ensure_future) and calls on_done(the task) when it is
// done. False with a Python error set when that fails; on_done is then left to the caller, and
// taken otherwise. GIL, on the loop's thread.
bool when_done(PyObject* awaitable, UniqueFn<void(PyObject*)>& on_done);

// when_done() with the outcome sent to the returned receiver. nullopt with a Python error set
// when the awaitable cannot be wrapped. GIL, on the loop's thread.
std::optional<OutcomeReceiver> watch(PyObject* awaitable);

// Schedules `awaitable` on `loop` as a job of its queue. The receiver sees the outcome, or
// "dropped" if the loop never ran it. nullopt with a Python error set when the loop refuses
// (for example a closed loop). GIL, on the loop's thread.
std::optional<OutcomeReceiver> schedule_on_loop(PyObject* loop, PyObject* awaitable);

// Awaits an outcome receiver from a runtime coroutine, without the GIL. A dropped outcome is
// `lost`.
rt::awaitable<PyOutcome> await_outcome(OutcomeReceiver rx);

// What a failed outcome delivers: its exception, or for a lost one RuntimeError("event loop
// closed before the awaitable ran").
Deliver deliver_failure(PyOutcome out);

// Makes the bridge's hidden types. GIL; called once by the module initialiser.
int register_bridge(PyObject* module);

}  // namespace palisk::py
