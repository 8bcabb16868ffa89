// The decoder's walk over a line's tape (control_json.hpp). Numbers come out exact as json.loads
// reads them: simdjson keeps integers that fit 64 bits as integers (and "-0" as the integer 0)
// and rounds decimal text to the nearest double, as float() does; lines with larger integers
// have no parsed value and are left to json.loads.
#include "py/json_value.hpp"

#include <cstring>

namespace palisk::py {

KeyCache::KeyCache() : slots_(new Slot[kSlots]) {}

KeyCache::~KeyCache() {
  for (std::size_t i = 0; i < kSlots; ++i) Py_XDECREF(slots_[i].str);
}

PyObject* KeyCache::get(std::string_view key) {
  if (key.size() > kMaxKey) return PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
  // FNV-1a over the key's bytes picks the slot; a slot holds the last key that landed on it.
  std::uint32_t h = 2166136261u;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  Slot& s = slots_[(h ^ (h >> 16)) % kSlots];
  if (s.str && s.len == key.size() && std::memcmp(s.bytes, key.data(), key.size()) == 0) return Py_NewRef(s.str);
  PyObject* str = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
  if (!str) return nullptr;
  Py_XDECREF(s.str);
  s.str = Py_NewRef(str);
  s.len = static_cast<unsigned char>(key.size());
  std::memcpy(s.bytes, key.data(), key.size());
  return str;
}

PyObject* LineDecoder::decode(std::string_view line, bool* native) {
  if (busy_) {
    // Re-entered (a finaliser run by an allocation below decodes a line of its own): the parse
    // and tape under way must stay intact, so this line goes by a decoder of its own.
    LineDecoder other;
    return other.decode(line, native);
  }
  busy_ = true;
  scratch_.clear();
  parser_.encode(line, parser_.parse_copy(line, false), scratch_);
  PyObject* out = decode(line, scratch_, native);
  busy_ = false;
  return out;
}

PyObject* LineDecoder::decode(std::string_view line, std::string_view tape, bool* native) {
  if (tape.empty()) return decode(line, native);
  bool parsed = tape.size() > 1 || (tape.front() != control::tape::kByLoads && tape.front() != control::tape::kText);
  if (native) *native = parsed;
  if (parsed) {
    const char* at = tape.data();
    return value(at);
  }
  if (tape.front() == control::tape::kText)
    return PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
  return by_json_loads(line);
}

namespace {

template <class T>
T read_at(const char*& at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  at += sizeof v;
  return v;
}

}  // namespace

PyObject* LineDecoder::value(const char*& at) {
  namespace tape = control::tape;
  switch (*at++) {
    case tape::kObject: {
      auto n = read_at<std::uint32_t>(at);
      PyObject* d = PyDict_New();
      if (!d) return nullptr;
      // Repeated names: the last value stays, at the place of the first (as in json.loads).
      for (std::uint32_t i = 0; i < n; ++i) {
        auto len = read_at<std::uint32_t>(at);
        PyObject* k = keys_.get(std::string_view(at, len));
        at += len;
        PyObject* v = k ? value(at) : nullptr;
        int r = v ? PyDict_SetItem(d, k, v) : -1;
        Py_XDECREF(k);
        Py_XDECREF(v);
        if (r < 0) {
          Py_DECREF(d);
          return nullptr;
        }
      }
      return d;
    }
    case tape::kArray: {
      auto n = read_at<std::uint32_t>(at);
      PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
      if (!l) return nullptr;
      for (std::uint32_t i = 0; i < n; ++i) {
        PyObject* v = value(at);
        if (!v || PyList_SetItem(l, static_cast<Py_ssize_t>(i), v) < 0) {  // takes `v`
          Py_DECREF(l);
          return nullptr;
        }
      }
      return l;
    }
    case tape::kString: {
      // CPython's UTF-8 decoder copies ASCII runs word by word: the fast path for plain text.
      auto len = read_at<std::uint32_t>(at);
      PyObject* str = PyUnicode_FromStringAndSize(at, static_cast<Py_ssize_t>(len));
      at += len;
      return str;
    }
    case tape::kInt:
      return PyLong_FromLongLong(read_at<std::int64_t>(at));
    case tape::kUInt:
      return PyLong_FromUnsignedLongLong(read_at<std::uint64_t>(at));
    case tape::kDouble:
      return PyFloat_FromDouble(read_at<double>(at));
    case tape::kTrue:
      return Py_NewRef(Py_True);
    case tape::kFalse:
      return Py_NewRef(Py_False);
    default:
      break;
  }
  return Py_NewRef(Py_None);
}

PyObject* LineDecoder::by_json_loads(std::string_view line) {
  PyObject* text = PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
  if (!text) return nullptr;
  if (!loads_) {
    PyObject* mod = PyImport_ImportModule("json");
    if (!mod) {
      Py_DECREF(text);
      return nullptr;
    }
    loads_ = Ref::steal(PyObject_GetAttrString(mod, "loads"));
    Py_DECREF(mod);
    if (!loads_) {
      Py_DECREF(text);
      return nullptr;
    }
  }
  PyObject* v = PyObject_CallFunctionObjArgs(loads_.get(), text, nullptr);
  if (v || !PyErr_ExceptionMatches(PyExc_ValueError)) {
    Py_DECREF(text);
    return v;
  }
  // Not JSON to json.loads either: the line is its text.
  PyErr_Clear();
  return text;
}

}  // namespace palisk::py
