#include "core/flatbuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "core/memory.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "FlatBuffers scalars are copied as they lie in memory: a little-endian host is required"
#endif

namespace zk {
namespace {

constexpr size_t kMaxBufferSize = size_t(1) << 31;

// The builder's attribute names, made once.
struct Names {
  py::str bytes{"Bytes"}, head{"head"}, minalign{"minalign"}, nested{"nested"}, force_defaults{"forceDefaults"},
      vtables{"vtables"}, finished{"finished"};
};
const Names& names() {
  static const auto* made = new Names();
  return *made;
}

py::object attribute(PyObject* object, const py::str& name) {
  PyObject* value = PyObject_GetAttr(object, name.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void set_attribute(PyObject* object, const py::str& name, const py::handle& value) {
  if (PyObject_SetAttr(object, name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The published builder's own exception types, so callers catch what they would
// catch from its Python methods.
[[noreturn]] void raise_builder_error(const char* type_name, const char* message = nullptr) {
  py::object error = import("flatbuffers.builder").attr(type_name);
  if (message == nullptr) {
    PyErr_SetNone(error.ptr());
  } else {
    PyErr_SetString(error.ptr(), message);
  }
  throw py::error_already_set();
}

[[noreturn]] void raise_too_large() {
  raise_builder_error("BuilderSizeError", "flatbuffers: cannot grow buffer beyond 2 gigabytes");
}

template <class T>
std::vector<T> narrowed(const Shape& values, const std::string& what, const char* type_name) {
  std::vector<T> result;
  result.reserve(values.size());
  for (int64_t value : values) {
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
      raise_value_error(what + ": value " + std::to_string(value) + " does not fit " + type_name);
    }
    result.push_back(static_cast<T>(value));
  }
  return result;
}

// The write state of a Python builder, loaded for one native write and stored
// back when it succeeds. A write that fails leaves the builder as it was.
class State {
 public:
  explicit State(const py::object& builder) : builder_(builder.ptr()) {
    const Names& name = names();
    // A table or vector that Python code has left open would be corrupted.
    if (truthy(attribute(builder_, name.nested))) raise_builder_error("IsNestedError");
    bytes_ = attribute(builder_, name.bytes);
    if (!PyByteArray_Check(bytes_.ptr())) raise_type_error("the builder's Bytes is not a bytearray");
    size_ = static_cast<size_t>(PyByteArray_GET_SIZE(bytes_.ptr()));
    data_ = PyByteArray_AS_STRING(bytes_.ptr());
    head_ = attribute(builder_, name.head).cast<size_t>();
    if (head_ > size_) raise_value_error("the builder's head lies past its Bytes");
    minalign_ = loaded_minalign_ = attribute(builder_, name.minalign).cast<size_t>();
  }

  size_t offset() const { return size_ - head_; }
  // The byte at `offset` (counted from the end, as offsets are).
  char* at(size_t offset) const { return data_ + size_ - offset; }
  PyObject* builder() const { return builder_; }

  // Builder.Prep: zero padding so that an element of `size` bytes, written after
  // `additional` more bytes, is aligned; room for both.
  void prep(size_t size, size_t additional) {
    if (size == 0 || (size & (size - 1)) != 0) {
      raise_value_error("alignment " + std::to_string(size) + " is not a power of two");
    }
    minalign_ = std::max(minalign_, size);
    const size_t align = (size - (offset() + additional) % size) % size;
    make_room(align + size + additional);
    head_ -= align;
    std::memset(data_ + head_, 0, align);
  }

  template <class T>
  void place(T value) {
    head_ -= sizeof(T);
    std::memcpy(data_ + head_, &value, sizeof(T));
  }

  void place_bytes(const void* bytes, size_t length) {
    head_ -= length;
    if (length != 0) std::memcpy(data_ + head_, bytes, length);
  }

  // At least `room` bytes ahead of the write position.
  void make_room(size_t room) {
    if (head_ >= room) return;
    const size_t used = offset();
    if (room > kMaxBufferSize - used) raise_too_large();
    const size_t new_size = std::min(kMaxBufferSize, std::max(2 * size_, used + room));
    // Uninitialised on purpose: everything past the write position is copied
    // over, and every byte written later is written explicitly.
    py::object grown = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(new_size)));
    if (!grown) throw py::error_already_set();
    char* grown_data = PyByteArray_AS_STRING(grown.ptr());
    // Large buffers are first written by one big copy: what is copied and the
    // room asked for are faulted in at once; the rest of a doubled buffer may never be written.
    populate(grown_data + new_size - used - room, used + room);
    std::memcpy(grown_data + new_size - used, data_ + head_, used);
    bytes_ = std::move(grown);
    data_ = grown_data;
    size_ = new_size;
    head_ = new_size - used;
    grown_ = true;
  }

  void store() const {
    const Names& name = names();
    if (grown_) set_attribute(builder_, name.bytes, bytes_);
    set_attribute(builder_, name.head, py::int_(head_));
    if (minalign_ != loaded_minalign_) set_attribute(builder_, name.minalign, py::int_(minalign_));
  }

 private:
  PyObject* builder_;
  py::object bytes_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t head_ = 0;
  size_t minalign_ = 1;
  size_t loaded_minalign_ = 1;
  bool grown_ = false;
};

// The relative offset that a slot written at the current position stores for
// `target` (Builder.PrependUOffsetTRelative, after its Prep).
uint32_t relative_offset(const State& state, Offset target) {
  if (target > state.offset()) raise_builder_error("OffsetArithmeticError", "flatbuffers: Offset arithmetic error.");
  return static_cast<uint32_t>(state.offset() - target + 4);
}

// Vtables this module wrote, kept in the builder's own `vtables` dict under their
// bytes; the builder's Python methods look up tuples there, so the two never meet.
// The dict is replaced when the builder is cleared, and an entry is still
// checked against the bytes it names before it is reused.
class VtableCache {
 public:
  explicit VtableCache(const State& state) {
    PyObject* vtables = PyObject_GetAttr(state.builder(), names().vtables.ptr());
    if (vtables == nullptr) {
      PyErr_Clear();
      return;
    }
    vtables_ = py::reinterpret_steal<py::object>(vtables);
    if (!PyDict_Check(vtables_.ptr())) vtables_ = py::object();
  }

  std::optional<Offset> find(const State& state, const std::vector<uint16_t>& vtable) {
    if (!vtables_) return std::nullopt;
    key_ = py::bytes(reinterpret_cast<const char*>(vtable.data()), 2 * vtable.size());
    PyObject* found = PyDict_GetItemWithError(vtables_.ptr(), key_.ptr());
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    const size_t offset = PyLong_AsSize_t(found);
    if (offset == size_t(-1) && PyErr_Occurred()) throw py::error_already_set();
    const size_t length = 2 * vtable.size();
    if (offset < length || offset > state.offset() || std::memcmp(state.at(offset), vtable.data(), length) != 0) {
      return std::nullopt;
    }
    return static_cast<Offset>(offset);
  }

  void remember(Offset offset) {
    if (vtables_ && key_ && PyDict_SetItem(vtables_.ptr(), key_.ptr(), py::int_(offset).ptr()) != 0) {
      throw py::error_already_set();
    }
  }

 private:
  py::object vtables_;
  py::object key_;
};

}  // namespace

Offset FbBuilder::string(std::string_view utf8) const {
  State state(builder_);
  state.prep(4, utf8.size() + 1);
  state.place<uint8_t>(0);
  state.place_bytes(utf8.data(), utf8.size());
  state.place(static_cast<uint32_t>(utf8.size()));
  state.store();
  return static_cast<Offset>(state.offset());
}

Offset FbBuilder::string(const py::handle& text) const {
  PyObject* object = text.ptr();
  if (PyUnicode_Check(object)) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
    if (utf8 == nullptr) throw py::error_already_set();
    return string(std::string_view(utf8, static_cast<size_t>(length)));
  }
  if (PyBytes_Check(object)) return string(std::string_view(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)));
  if (PyByteArray_Check(object)) {
    // Copied first: the bytearray could be the builder's own.
    const std::string copy(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    return string(std::string_view(copy));
  }
  raise_type_error("non-string passed to CreateString");
}

void FbBuilder::reserve(size_t bytes) const {
  State state(builder_);
  const size_t room = bytes + 64;  // room for alignment and the length prefix
  if (room > kMaxBufferSize) raise_too_large();
  state.make_room(room);
  state.store();
}

py::object FbBuilder::take_output() const {
  if (!truthy(attribute(builder_.ptr(), names().finished))) return builder_.attr("Output")();  // raises as Output does
  py::object bytes = builder_.attr("Bytes");
  const size_t head = builder_.attr("head").cast<size_t>();
  // Deleting from the front of a bytearray moves its start pointer; nothing is copied.
  if (PySequence_DelSlice(bytes.ptr(), 0, Py_ssize_t(head)) != 0) throw py::error_already_set();
  builder_.attr("head") = py::int_(0);
  return bytes;
}

Offset FbBuilder::raw_vector(const void* data, size_t element_size, size_t count, size_t alignment) const {
  if (element_size != 0 && count > kMaxBufferSize / element_size) {
    raise_too_large();
  }
  const size_t length = element_size * count;
  State state(builder_);
  state.prep(4, length);
  state.prep(alignment, length);
  state.place_bytes(data, length);
  state.place(static_cast<uint32_t>(count));
  state.store();
  return static_cast<Offset>(state.offset());
}

Offset FbBuilder::int32_vector(const Shape& values, const std::string& what) const {
  const auto narrow = narrowed<int32_t>(values, what, "int32");
  return raw_vector(narrow.data(), 4, narrow.size(), 4);
}

Offset FbBuilder::int16_vector(const Shape& values, const std::string& what) const {
  const auto narrow = narrowed<int16_t>(values, what, "int16");
  return raw_vector(narrow.data(), 2, narrow.size(), 2);
}

Offset FbBuilder::uint32_vector(const std::vector<uint32_t>& values) const {
  return raw_vector(values.data(), 4, values.size(), 4);
}

Offset FbBuilder::float32_vector(const std::vector<float>& values) const {
  return raw_vector(values.data(), 4, values.size(), 4);
}

Offset FbBuilder::byte_vector(const std::vector<uint8_t>& values) const {
  return raw_vector(values.data(), 1, values.size(), 1);
}

Offset FbBuilder::offset_vector(const std::vector<Offset>& offsets) const {
  State state(builder_);
  state.prep(4, 4 * offsets.size());
  for (auto offset = offsets.rbegin(); offset != offsets.rend(); ++offset) {
    state.place(relative_offset(state, *offset));
  }
  state.place(static_cast<uint32_t>(offsets.size()));
  state.store();
  return static_cast<Offset>(state.offset());
}

FbTable& FbTable::offset(FieldId field, Offset value) {
  if (value != 0) fields_.push_back({field, 0, value});
  return *this;
}

FbTable& FbTable::scalar(FieldId field, uint8_t size, uint32_t bits) {
  fields_.push_back({field, size, bits});
  return *this;
}

FbTable& FbTable::uint8(FieldId field, uint8_t value, uint8_t default_value) {
  if (value != default_value || truthy(attribute(builder_.object().ptr(), names().force_defaults))) {
    scalar(field, 1, value);
  }
  return *this;
}

// Builder.StartObject, the fields' Prepend and Slot, then Builder.WriteVtable.
Offset FbTable::end() {
  State state(builder_.object());
  const size_t object_end = state.offset();
  FieldId last = 2;
  for (const Field& field : fields_) {
    if (field.id < 4 || field.id % 2 != 0) raise_value_error("invalid table field id " + std::to_string(field.id));
    last = std::max(last, field.id);
  }
  // vtable: its size, the table's size, then each field's position in the table.
  std::vector<uint16_t> vtable(last / 2 + 1, 0);
  std::vector<size_t> positions(vtable.size(), 0);
  for (const Field& field : fields_) {
    if (field.size == 0) {
      state.prep(4, 0);
      state.place(relative_offset(state, field.bits));
    } else {
      state.prep(field.size, 0);
      if (field.size == 1) state.place(static_cast<uint8_t>(field.bits));
      else if (field.size == 2) state.place(static_cast<uint16_t>(field.bits));
      else state.place(field.bits);
    }
    positions[field.id / 2] = state.offset();
  }
  state.prep(4, 0);
  state.place<int32_t>(0);
  const size_t object_offset = state.offset();
  if (object_offset - object_end > std::numeric_limits<uint16_t>::max()) {
    raise_value_error("table too large for its vtable");
  }
  vtable[0] = static_cast<uint16_t>(2 * vtable.size());
  vtable[1] = static_cast<uint16_t>(object_offset - object_end);
  for (size_t slot = 2; slot < vtable.size(); ++slot) {
    if (positions[slot] != 0) vtable[slot] = static_cast<uint16_t>(object_offset - positions[slot]);
  }

  VtableCache cache(state);
  int32_t to_vtable = 0;
  if (const auto shared = cache.find(state, vtable)) {
    to_vtable = static_cast<int32_t>(int64_t(*shared) - int64_t(object_offset));
  } else {
    state.prep(2, 2 * vtable.size() - 2);
    state.place_bytes(vtable.data(), 2 * vtable.size());
    to_vtable = static_cast<int32_t>(state.offset() - object_offset);
    cache.remember(static_cast<Offset>(state.offset()));
  }
  std::memcpy(state.at(object_offset), &to_vtable, 4);
  state.store();
  return static_cast<Offset>(object_offset);
}

}  // namespace zk
