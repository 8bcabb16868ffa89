// References and their deferred release, error conversion, argument parsing, heap types.
#include "py/py.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "core/runtime.hpp"

namespace palisk::py {

// ---------------------------------------------------------------- deferred releases

namespace {

// References dropped off the GIL wait in `items` until a thread holding the GIL calls
// drain_deferred. `any` lets that drain skip the lock when nothing is queued: it is set after each
// push and cleared during the swap, both under the lock, so a stale false only delays a release to
// the next drain.
struct Deferred {
  std::mutex m;
  std::vector<PyObject*> items;
  std::atomic<bool> any{false};
};
// Never destroyed: used by threads alive at exit. A child made by fork() starts with a fresh one
// (a runtime thread of the parent may have held its lock at the fork); see forget_in_child().
std::atomic<Deferred*> g_deferred{nullptr};
// The list is made lazily. The first caller to win the compare-exchange installs its list; a loser
// deletes its own and uses the winner's, which the failed exchange wrote into `expected`. After
// forget_in_child stores nullptr, the next call in the child makes a fresh list the same way.
Deferred& deferred() {
  if (Deferred* d = g_deferred.load(std::memory_order_acquire)) return *d;
  auto* fresh = new Deferred();
  Deferred* expected = nullptr;
  if (g_deferred.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *expected;
}

// In a child made by fork(): the parent's runtime threads do not exist here, and one of them may
// have held the list's lock at the fork, so the child starts a list of its own (the parent's
// entries are left alone; only an atomic is touched).
void forget_in_child() { g_deferred.store(nullptr, std::memory_order_release); }
// Registers forget_in_child as the in-child handler of fork(). Storing the result makes the
// registration happen during static initialisation.
[[maybe_unused]] const bool g_at_fork = ::pthread_atfork(nullptr, nullptr, forget_in_child) == 0;

}  // namespace

// Decided by thread identity alone, not by asking the interpreter: any thread that is not a
// runtime thread is taken to hold the GIL.
bool gil_held() { return !rt::on_runtime_thread(); }

// The pointer is taken out first, so the Handle is already empty when the release runs. Without
// the GIL the reference is queued rather than decremented.
void Handle::reset() {
  PyObject* p = std::exchange(p_, nullptr);
  if (!p) return;
  if (gil_held()) {
    Py_DECREF(p);
    return;
  }
  auto& d = deferred();
  std::lock_guard lk(d.m);
  d.items.push_back(p);
  d.any.store(true, std::memory_order_release);
}

void drain_deferred() {
  auto& d = deferred();
  // Lock-free early exit for the common case where nothing was deferred.
  if (!d.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> items;
  {
    std::lock_guard lk(d.m);
    // The queued pointers are swapped out under the lock and decremented after it is released.
    // Runtime threads can keep queuing meanwhile, and destructors run by Py_DECREF never execute
    // with the lock held.
    items.swap(d.items);
    d.any.store(false, std::memory_order_release);
  }
  for (PyObject* p : items) Py_DECREF(p);
}

// ---------------------------------------------------------------- errors

std::string type_name(PyObject* o) {
  // Reads __name__ through getattr. Every failure clears the error and yields "?", so callers
  // building error messages with it cannot fail on it.
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  auto s = utf8(name.get());
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return *s;
}

// Each step has a fallback: text that cannot become a str is replaced by "?", and a failed import,
// lookup or call falls back to RuntimeError. No Python error is left set on return.
Ref make_exception(const PaliskError& e) {
  std::string text = e.display();
  Ref arg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg) {
    PyErr_Clear();
    arg = Ref::steal(PyUnicode_FromString("?"));
  }
  Ref exc;
  // The module is imported and the class looked up on every call, using the name returned by
  // class_name() for this error.
  if (Ref mod = Ref::steal(PyImport_ImportModule("palisk_sdk.exceptions"))) {
    if (Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), e.class_name()))) {
      exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), arg.get(), nullptr));
    }
  }
  if (!exc) {
    PyErr_Clear();  // the cause of the fallback is discarded, never chained
    exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, arg.get(), nullptr));
    if (!exc) PyErr_Clear();
  }
  // When the error has a reason name it is attached as a `reason` attribute. A failure here is
  // cleared and leaves the exception as built.
  if (const char* reason = reason_name(e.reason()); reason && exc) {
    Ref r = Ref::steal(PyUnicode_FromString(reason));
    if (!r || PyObject_SetAttrString(exc.get(), "reason", r.get()) != 0) PyErr_Clear();
  }
  return exc;
}

// Call only inside a catch block: `throw;` rethrows the exception being handled so its C++ type
// selects the Python error. An already-set Python error takes precedence and is kept unchanged.
void set_error_from_exception() noexcept {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: an unknown C++ exception");
  }
}

PyObject* raise(const PaliskError& e) {
  Ref exc = make_exception(e);
  // When make_exception returns nothing, the display text still reaches Python as a RuntimeError.
  if (exc) restore_exception(exc.get());
  else PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
  return nullptr;
}

// Normalising turns a lazily set (type, value) pair into an instance. The traceback is attached to
// that instance so the instance alone carries it. The type and traceback references are dropped
// here, and the caller owns the returned value.
Ref fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // With no error set, the result is an empty Ref.
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

void restore_exception(PyObject* exc) {
  // The class is taken from the instance itself, so any exception instance can be passed.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
}

// ---------------------------------------------------------------- conversions

Ref str(const std::string& s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref opt_str(const std::optional<std::string>& s) {
  // None is returned as a new reference, matching the ownership that str() gives.
  if (!s) return Ref::borrow(Py_None);
  return str(*s);
}

Ref str_list(const std::vector<std::string>& items) {
  // PyList_SetItem takes over the item's reference, hence release(). If an item fails, the list's
  // Ref frees it, including the slots still left NULL.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref s = str(items[i]);
    if (!s) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

std::optional<std::string> utf8(PyObject* s) {
  if (!PyUnicode_Check(s)) {
    PyErr_SetString(PyExc_TypeError, "expected str");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  // The returned buffer belongs to the str, so it is copied at once. Encoding failures, such as
  // lone surrogates, return nullptr with the error left set.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------- arguments

namespace {

// Linear search of `names`. A name already covered by a positional argument (index below npos) or
// filled by an earlier keyword is a duplicate. Example: names {"a","b"} and f(1, a=2) give npos 1;
// "a" is index 0 < 1, so the result is "got multiple values".
bool place_keywords(const char* fname, const char* const* names, std::size_t count, PyObject* key, PyObject* value,
                    PyObject** out, std::size_t npos) {
  auto k = utf8(key);
  if (!k) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* n = names[i];
    if (*k == n) {
      if (i < npos || out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, n);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, k->c_str());
  return false;
}

// Checks for too many positionals first, then reports the first of the `required` slots left
// empty, with its 1-based position.
bool check_counts(const char* fname, const char* const* names, std::size_t count, std::size_t required,
                  std::size_t npos, PyObject** out) {
  if (npos > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zu given)", fname, count, npos);
    return false;
  }
  for (std::size_t i = 0; i < required && i < count; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_fast(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                const char* const* names, std::size_t count, std::size_t required, PyObject** out) {
  std::size_t npos = static_cast<std::size_t>(nargs);
  // Slots past the positional count start empty, for keywords to fill.
  for (std::size_t i = 0; i < count; ++i) out[i] = i < npos ? args[i] : nullptr;
  // Too many positionals is reported before any keyword is examined.
  if (npos > count) return check_counts(fname, names, count, required, npos, out);
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // In a vectorcall the keyword values follow the positionals in `args`, in the order of
      // `kwnames`.
      if (!place_keywords(fname, names, count, PyTuple_GetItem(kwnames, j), args[nargs + j], out, npos)) return false;
    }
  }
  return check_counts(fname, names, count, required, npos, out);
}

bool parse_tuple(const char* fname, PyObject* args, PyObject* kwargs, const char* const* names, std::size_t count,
                 std::size_t required, PyObject** out) {
  // A null args tuple counts as zero positionals.
  std::size_t npos = args ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
  for (std::size_t i = 0; i < count; ++i) out[i] = i < npos ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (npos > count) return check_counts(fname, names, count, required, npos, out);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keywords(fname, names, count, key, value, out, npos)) return false;
    }
  }
  return check_counts(fname, names, count, required, npos, out);
}

bool parse_fast(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
  return parse_fast(fname, args, nargs, kwnames, names.begin(), names.size(), required, out);
}

bool parse_tuple(const char* fname, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                 std::size_t required, PyObject** out) {
  return parse_tuple(fname, args, kwargs, names.begin(), names.size(), required, out);
}

bool arg_type_error(const char* name, PyObject* got, const char* target) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               type_name(got).c_str(), target);
  return false;
}

namespace {
bool missing(const char* name) {
  PyErr_Format(PyExc_TypeError, "missing required argument '%s'", name);
  return false;
}
// Re-raises the pending OverflowError (or TypeError) with the argument's name in front.
bool rename_error(const char* name) {
  Ref exc = fetch_exception();
  // With no pending error, the renamed error is an OverflowError.
  PyObject* type = exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc.get())) : PyExc_OverflowError;
  // Unicode errors cannot be built from a message alone (a str holding a lone surrogate gets
  // here): their ValueError base keeps the category and takes the named message.
  if (PyErr_GivenExceptionMatches(type, PyExc_UnicodeError)) type = PyExc_ValueError;
  Ref text = exc ? Ref::steal(PyObject_Str(exc.get())) : Ref();
  // The original message follows the argument name. If it cannot be read or encoded, "out of
  // range" is used instead.
  std::string msg = text ? utf8(text.get()).value_or("out of range") : "out of range";
  // Clears whatever a failed str() or utf8() left set, so only the renamed error remains.
  PyErr_Clear();
  PyErr_Format(type, "argument '%s': %s", name, msg.c_str());
  return false;
}
}  // namespace

bool arg_str(PyObject* o, const char* name, std::string& out) {
  if (!o) return missing(name);
  // The type is checked first so that a non-str gets the naming TypeError; only encoding failures
  // reach rename_error.
  if (!PyUnicode_Check(o)) return arg_type_error(name, o, "str");
  auto s = utf8(o);
  if (!s) return rename_error(name);
  out = std::move(*s);
  return true;
}

bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string>& out) {
  // A left-out argument and an explicit None both mean no value.
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::string s;
  if (!arg_str(o, name, s)) return false;
  out = std::move(s);
  return true;
}

bool arg_bool(PyObject* o, const char* name, bool& out) {
  if (!o) return missing(name);
  // Only the two bool singletons pass; 0 and 1 are refused.
  if (!PyBool_Check(o)) return arg_type_error(name, o, "bool");
  out = o == Py_True;
  return true;
}

namespace {
// Integer-index protocol: int, bool, or an object with __index__; a float is refused.
Ref as_index(PyObject* o, const char* name) {
  // Example: 3, True and objects with __index__ pass; 3.0 and "3" get the naming TypeError with
  // target 'int'.
  if (PyFloat_Check(o) || !PyIndex_Check(o)) {
    arg_type_error(name, o, "int");
    return {};
  }
  // __index__ may raise, and that error is renamed.
  Ref i = Ref::steal(PyNumber_Index(o));
  if (!i) rename_error(name);
  return i;
}
}  // namespace

bool arg_u64(PyObject* o, const char* name, std::uint64_t& out) {
  if (!o) return missing(name);
  Ref i = as_index(o, name);
  if (!i) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // -1 is both a valid bit pattern and the error signal, so PyErr_Occurred tells them apart. A
  // negative int raises OverflowError here, and it is renamed.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return rename_error(name);
  out = v;
  return true;
}

bool arg_u32(PyObject* o, const char* name, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!arg_u64(o, name, v)) return false;
  // The range is checked after the 64-bit conversion: 2**32 passes arg_u64 and fails here.
  if (v > 0xFFFFFFFFull) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool arg_i64(PyObject* o, const char* name, std::int64_t& out) {
  if (!o) return missing(name);
  Ref i = as_index(o, name);
  if (!i) return false;
  long long v = PyLong_AsLongLong(i.get());
  // Example: an argument of -1 returns -1 with no error set, so it is accepted.
  if (v == -1 && PyErr_Occurred()) return rename_error(name);
  out = v;
  return true;
}

bool arg_i32(PyObject* o, const char* name, std::int32_t& out) {
  std::int64_t v = 0;
  if (!arg_i64(o, name, v)) return false;
  // Example: 2**31 fits int64 but exceeds INT32_MAX, so it fails here with OverflowError.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool arg_f64(PyObject* o, const char* name, double& out) {
  if (!o) return missing(name);
  // PyFloat_AsDouble also takes ints and objects with __float__. Every failure, an overflowing int
  // included, is replaced by the naming TypeError.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return arg_type_error(name, o, "float");
  }
  out = v;
  return true;
}

bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (!o) return missing(name);
  // A str is itself a sequence of one-character strs, so it is refused explicitly.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str cannot be taken as a list", name);
    return false;
  }
  if (!PySequence_Check(o)) return arg_type_error(name, o, "list");
  Py_ssize_t n = PySequence_Size(o);
  // A __len__ that raises surfaces here, renamed.
  if (n < 0) return rename_error(name);
  std::vector<std::string> items;
  // Items are collected locally and moved into `out` only on success, so `out` is untouched after
  // any failure.
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return rename_error(name);
    if (!PyUnicode_Check(item.get())) return arg_type_error(name, item.get(), "str");
    auto s = utf8(item.get());
    if (!s) return rename_error(name);
    items.push_back(std::move(*s));
  }
  out = std::move(items);
  return true;
}

bool arg_str_dict(PyObject* o, const char* name, std::vector<std::pair<std::string, std::string>>& out) {
  if (!o) return missing(name);
  if (!PyDict_Check(o)) return arg_type_error(name, o, "dict");
  std::vector<std::pair<std::string, std::string>> items;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    // Both are type-checked before encoding, so a non-str key or value reports its own type name.
    if (!PyUnicode_Check(key)) return arg_type_error(name, key, "str");
    if (!PyUnicode_Check(value)) return arg_type_error(name, value, "str");
    auto k = utf8(key);
    if (!k) return rename_error(name);
    auto v = utf8(value);
    if (!v) return rename_error(name);
    items.emplace_back(std::move(*k), std::move(*v));
  }
  out = std::move(items);
  return true;
}

// ---------------------------------------------------------------- heap types

PyObject* no_constructor(PyTypeObject* tp, PyObject*, PyObject*) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__name__"));
  std::string n = name ? utf8(name.get()).value_or("?") : "?";
  // Drops any error left by reading or encoding __name__ before the TypeError is set.
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", n.c_str());
  return nullptr;
}

PyTypeObject* add_type(PyObject* module, PyType_Spec* spec) {
  PyObject* tp = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (!tp) return nullptr;
  // PyModule_AddType adds its own reference rather than taking ours. On failure ours is dropped;
  // on success it is returned to the caller.
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(tp)) < 0) {
    Py_DECREF(tp);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(tp);  // the caller keeps this reference for ever
}

int set_class_attr(PyTypeObject* tp, const char* name, PyObject* value) {
  // type.__setattr__ refuses immutable types, so write the type's dict through the generic
  // setter, right after creation, before anything has looked the name up.
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  if (!key) return -1;
  int rc = PyObject_GenericSetAttr(reinterpret_cast<PyObject*>(tp), key.get(), value);
  // Invalidates the type's attribute cache so lookups see the new value. It runs whether or not
  // the set succeeded.
  PyType_Modified(tp);
  return rc;
}

}  // namespace palisk::py
