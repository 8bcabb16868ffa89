// Per-loop job queues: the eventfd wake, the drain on the loop's thread, and the registry that
// keys queues by loop and closes them when their loop closes or dies.
#include "py/loop_queue.hpp"

#include <thread>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <iterator>
#include <unordered_map>

namespace palisk::py {

namespace {

std::atomic<std::uint64_t> g_dropped{0};

// Queues by loop. A loop's entry goes when its queue closes, which happens before the loop's
// memory can be reused (the loop's death closes it), so a pointer is a safe key. Never
// destroyed: the process may exit with queues open. GIL.
using Registry = std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>>;
std::atomic<Registry*> g_registry{nullptr};
Registry& registry() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (!r) {
    r = new Registry();  // with the GIL: nobody makes one at the same time
    g_registry.store(r, std::memory_order_release);
  }
  return *r;
}

// The process image: 0 in the process that loaded the module, one more in each child made by
// fork() since. A queue made in an earlier image is inherited.
std::atomic<std::uint32_t> g_generation{0};

// In a child made by fork(): the registry starts afresh (the parent's is left as it is, never
// destroyed, so the queues it holds are never released here) and every existing queue becomes
// inherited. Only atomics are touched.
void forget_in_child() {
  g_registry.store(nullptr, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}
[[maybe_unused]] const bool g_at_fork = ::pthread_atfork(nullptr, nullptr, forget_in_child) == 0;

constexpr const char* kToken = "palisk.loop_queue";
constexpr const char* kWatch = "palisk.loop_queue.watch";

std::shared_ptr<LoopQueue>* token_queue(PyObject* token) {
  return static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(token, kToken));
}

// The reader callback: the loop calls it when the eventfd is readable. Its self is the token,
// owned only by the loop's reader registration.
PyObject* drain_reader(PyObject* token, PyObject*) {
  auto* q = token_queue(token);
  if (!q) return nullptr;
  std::shared_ptr<LoopQueue> keep = *q;  // a job may run code that lets go of the token
  return keep->drain();
}
PyMethodDef drain_def = {"_palisk_drain", PALISK_METH(drain_reader), METH_NOARGS, nullptr};

// The token dies when the loop lets go of the reader: the loop was closed (its selector drops
// every registration) or destroyed.
void token_destructor(PyObject* token) {
  auto* q = token_queue(token);
  if (!q) {
    PyErr_Clear();
    return;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  std::shared_ptr<LoopQueue> keep = std::move(*q);
  delete q;
  keep->close();
  PyErr_Restore(type, value, tb);
}

// The weak reference's callback: the loop is being destroyed.
PyObject* loop_gone(PyObject* watch, PyObject*) {
  auto* w = static_cast<std::weak_ptr<LoopQueue>*>(PyCapsule_GetPointer(watch, kWatch));
  if (!w) return nullptr;
  if (auto q = w->lock()) q->close();
  return none();
}
PyMethodDef loop_gone_def = {"_palisk_loop_gone", PALISK_METH(loop_gone), METH_O, nullptr};

void watch_destructor(PyObject* watch) {
  delete static_cast<std::weak_ptr<LoopQueue>*>(PyCapsule_GetPointer(watch, kWatch));
}

// Hands an error a job left behind to the loop's exception handler, as asyncio does for a
// callback that raised. GIL.
void report(PyObject* loop) {
  Ref exc = fetch_exception();
  if (!loop || !exc) return;
  Ref context = Ref::steal(PyDict_New());
  Ref message = Ref::steal(PyUnicode_FromString("Exception in a native completion"));
  if (context && message && PyDict_SetItemString(context.get(), "message", message.get()) == 0 &&
      PyDict_SetItemString(context.get(), "exception", exc.get()) == 0) {
    Ref r = Ref::steal(PyObject_CallMethod(loop, "call_exception_handler", "O", context.get()));
    if (r) return;
  }
  PyErr_WriteUnraisable(exc.get());
}

}  // namespace

std::uint64_t dropped_jobs() { return g_dropped.load(std::memory_order_relaxed); }

LoopQueue::LoopQueue(int fd, PyObject* loop)
    : generation_(g_generation.load(std::memory_order_acquire)), fd_(fd), loop_(loop) {}

bool LoopQueue::inherited() const { return generation_ != g_generation.load(std::memory_order_acquire); }

LoopQueue::~LoopQueue() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<LoopQueue> LoopQueue::of(PyObject* loop) {
  Registry& reg = registry();
  if (auto it = reg.find(loop); it != reg.end()) {
    if (!it->second->closed()) return it->second;
    reg.erase(it);
  }
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  // An inherited queue is never destroyed: its lock may be held by a thread this process does
  // not have, and its jobs may hold what the parent's threads were using.
  std::shared_ptr<LoopQueue> q(new LoopQueue(fd, loop), [](LoopQueue* q) {
    if (!q->inherited()) delete q;
  });
  auto* held = new std::shared_ptr<LoopQueue>(q);
  Ref token = Ref::steal(PyCapsule_New(held, kToken, token_destructor));
  if (!token) {
    delete held;
    q->close();
    return nullptr;
  }
  // From here on a failure releases the token, whose destructor closes the queue.
  Ref reader = Ref::steal(PyCFunction_NewEx(&drain_def, token.get(), nullptr));
  Ref fd_obj = Ref::steal(PyLong_FromLong(fd));
  if (!reader || !fd_obj) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd_obj.get(), reader.get()));
  if (!added) return nullptr;
  auto* weak = new std::weak_ptr<LoopQueue>(q);
  Ref watch = Ref::steal(PyCapsule_New(weak, kWatch, watch_destructor));
  if (!watch) {
    delete weak;
    return nullptr;
  }
  Ref on_gone = Ref::steal(PyCFunction_NewEx(&loop_gone_def, watch.get(), nullptr));
  if (!on_gone) return nullptr;
  Ref wr = Ref::steal(PyWeakref_NewRef(loop, on_gone.get()));
  if (wr) q->set_weakref(std::move(wr));
  else PyErr_Clear();  // a loop without weak references: its close still ends the queue
  reg[loop] = q;
  return q;
}

void LoopQueue::set_weakref(Ref wr) { weakref_ = Handle::from(std::move(wr)); }

void LoopQueue::post(Job job) {
  if (inherited()) {  // its loop is not this process's: as if closed
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  int wake = -1;
  {
    std::lock_guard lk(m_);
    if (closed_) {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      return;  // `job` is destroyed on return, outside the lock
    }
    pending_.push_back(std::move(job));
    ++stats_.posted;
    if (!woken_) {
      woken_ = true;
      ++stats_.wakes;
      wake = fd_;
      writers_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Written after the lock is let go, so that the loop's thread, woken by it, does not find the
  // lock still held; close() waits for this write before it closes the descriptor.
  if (wake >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    writers_.fetch_sub(1, std::memory_order_release);
  }
}

LoopQueue::Stats LoopQueue::stats() const {
  if (inherited()) return Stats();
  std::lock_guard lk(m_);
  Stats s = stats_;
  s.pending = pending_.size();
  return s;
}

bool LoopQueue::closed() const {
  if (inherited()) return true;
  std::lock_guard lk(m_);
  return closed_;
}

PyObject* LoopQueue::drain() {
  // An inherited queue's eventfd is shared with the parent, whose wake-up reading it would take.
  if (inherited()) return none();
  std::vector<Job> jobs;
  {
    // The eventfd is read before the flag is cleared: a post that comes between the two sees
    // the flag still set and its job is taken now; one that comes after writes again.
    std::lock_guard lk(m_);
    if (closed_) return none();
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    woken_ = false;
    jobs.swap(pending_);
  }
  drain_deferred();
  std::uint64_t run = 0;
  std::size_t i = 0;
  for (; i < jobs.size(); ++i) {
    try {
      jobs[i]();
    } catch (const std::exception& e) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "native completion failed");
    }
    jobs[i] = Job();  // what it held goes now, with the GIL
    ++run;
    if (!PyErr_Occurred()) continue;
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      ++i;
      break;  // stops the loop; the rest stay queued for its next run
    }
    report(loop_);
  }
  std::lock_guard lk(m_);
  stats_.run += run;
  if (i < jobs.size()) {
    pending_.insert(pending_.begin(), std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(i)),
                    std::make_move_iterator(jobs.end()));
    if (!woken_ && !closed_) {
      woken_ = true;
      ++stats_.wakes;
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
    return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return none();
}

void LoopQueue::close() {
  if (inherited()) {
    // Only this process's copy of the eventfd goes; the lock and the jobs are left alone.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    loop_ = nullptr;
    weakref_.reset();
    return;
  }
  std::vector<Job> dropped;
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    closed_ = true;
    int fd = std::exchange(fd_, -1);
    dropped.swap(pending_);
    // A post() that took the descriptor before the close writes to it outside the lock: the
    // number is not given back before that write is done.
    while (writers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    ::close(fd);
  }
  g_dropped.fetch_add(dropped.size(), std::memory_order_relaxed);
  Registry& reg = registry();
  std::shared_ptr<LoopQueue> keep;  // the registry's reference may be the last but one
  if (auto it = reg.find(loop_); it != reg.end() && it->second.get() == this) {
    keep = std::move(it->second);
    reg.erase(it);
  }
  loop_ = nullptr;
  weakref_.reset();
  dropped.clear();  // with the GIL: the jobs' references go at once
}

}  // namespace palisk::py
