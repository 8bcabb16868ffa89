// The decoder's walk over simdjson's parsed value. Numbers come out exact as json.loads reads
// them: simdjson keeps integers that fit 64 bits as integers (and "-0" as the integer 0) and
// rounds decimal text to the nearest double, as float() does; lines with larger integers have
// no parsed value and are left to json.loads.
#include "py/json_value.hpp"

#include <cstring>

namespace palisk::py {

namespace dom = simdjson::dom;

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
    // under way must stay intact, so this line goes by a decoder of its own.
    LineDecoder other;
    return other.decode(line, native);
  }
  busy_ = true;
  PyObject* out;
  bool parsed = parser_.parse_copy(line, false) == control::LineParser::Kind::Json && parser_.root();
  if (native) *native = parsed;
  if (parsed) out = value(*parser_.root());
  else out = by_json_loads(line);
  busy_ = false;
  return out;
}

PyObject* LineDecoder::value(dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      PyObject* d = PyDict_New();
      if (!d) return nullptr;
      // Repeated names: the last value stays, at the place of the first (as in json.loads).
      for (dom::key_value_pair kv : dom::object(e)) {
        PyObject* k = keys_.get(kv.key);
        PyObject* v = k ? value(kv.value) : nullptr;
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
    case dom::element_type::ARRAY: {
      dom::array a = dom::array(e);
      // size() saturates at 0xFFFFFF elements; beyond that the list is grown by appending.
      std::size_t n = a.size();
      bool exact = n < 0xFFFFFF;
      PyObject* l = PyList_New(exact ? static_cast<Py_ssize_t>(n) : 0);
      if (!l) return nullptr;
      Py_ssize_t i = 0;
      for (dom::element item : a) {
        PyObject* v = value(item);
        int r = -1;
        if (v && exact) {
          r = PyList_SetItem(l, i++, v);  // takes `v`
        } else if (v) {
          r = PyList_Append(l, v);
          Py_DECREF(v);
        }
        if (r < 0) {
          Py_DECREF(l);
          return nullptr;
        }
      }
      return l;
    }
    case dom::element_type::STRING: {
      // CPython's UTF-8 decoder copies ASCII runs word by word: the fast path for plain text.
      std::string_view s = e.get_string().value_unsafe();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case dom::element_type::INT64:
      return PyLong_FromLongLong(e.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return PyFloat_FromDouble(e.get_double().value_unsafe());
    case dom::element_type::BOOL:
      return PyBool_FromLong(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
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
