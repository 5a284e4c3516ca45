#include "core/flatbuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/errors.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zk {
namespace {

constexpr size_t kMaxBufferSize = size_t(1) << 31;
// Below this a vector body is small enough for the builder's own growth.
constexpr size_t kReserveThreshold = 4096;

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

// Large buffers are first written by one big copy: on Linux, ask for huge pages
// (as numpy does for its arrays) so that the copy is not paced by page faults.
void advise_huge_pages(char* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
  if (end > begin + (size_t(4) << 20)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

[[noreturn]] void raise_offset_error() {
  py::object error = import("flatbuffers.builder").attr("OffsetArithmeticError");
  PyErr_SetString(error.ptr(), "flatbuffers: Offset arithmetic error.");
  throw py::error_already_set();
}

}  // namespace

py::module_ kfmx() {
  static auto* module = new py::module_(import("zorvane.kfmx"));
  return *module;
}

Offset FbBuilder::string(const std::string& text) const { return builder_.attr("CreateString")(text).cast<Offset>(); }

Offset FbBuilder::string(const py::handle& text) const {
  return builder_.attr("CreateString")(text).cast<Offset>();
}

void FbBuilder::reserve(size_t bytes) const {
  const size_t needed = bytes + 64;  // room for alignment and the length prefix
  const size_t head = builder_.attr("head").cast<size_t>();
  if (head >= needed) return;
  py::object old_bytes = builder_.attr("Bytes");
  const size_t old_size = static_cast<size_t>(PyByteArray_Size(old_bytes.ptr()));
  const size_t new_size = std::min(kMaxBufferSize, std::max(2 * old_size, old_size + needed));
  if (new_size - old_size + head < needed) raise_value_error("flatbuffers: cannot grow buffer beyond 2 gigabytes");
  // Uninitialised on purpose: everything past the write position is copied over,
  // and every byte the builder writes later is written explicitly.
  py::object grown = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(new_size)));
  if (!grown) throw py::error_already_set();
  advise_huge_pages(PyByteArray_AS_STRING(grown.ptr()), new_size);
  const size_t used = old_size - head;
  std::memcpy(PyByteArray_AS_STRING(grown.ptr()) + new_size - used, PyByteArray_AS_STRING(old_bytes.ptr()) + head, used);
  builder_.attr("Bytes") = grown;
  builder_.attr("head") = py::int_(new_size - used);
}

py::object FbBuilder::take_output() const {
  if (!builder_.attr("finished").cast<bool>()) return builder_.attr("Output")();  // raises as Output does
  py::object bytes = builder_.attr("Bytes");
  const size_t head = builder_.attr("head").cast<size_t>();
  // Deleting from the front of a bytearray moves its start pointer; nothing is copied.
  if (PySequence_DelSlice(bytes.ptr(), 0, Py_ssize_t(head)) != 0) throw py::error_already_set();
  builder_.attr("head") = py::int_(0);
  return bytes;
}

Offset FbBuilder::raw_vector(const void* data, size_t element_size, size_t count, size_t alignment) const {
  const size_t length = element_size * count;
  if (length > kReserveThreshold) reserve(length + alignment);
  builder_.attr("StartVector")(element_size, count, alignment);
  const size_t head = builder_.attr("head").cast<size_t>() - length;
  if (length != 0) {
    py::object bytes = builder_.attr("Bytes");
    std::memcpy(PyByteArray_AS_STRING(bytes.ptr()) + head, data, length);
  }
  builder_.attr("head") = py::int_(head);
  return builder_.attr("EndVector")(count).cast<Offset>();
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
  const size_t count = offsets.size();
  builder_.attr("StartVector")(4, count, 4);
  const size_t head = builder_.attr("head").cast<size_t>() - 4 * count;
  py::object bytes = builder_.attr("Bytes");
  const size_t size = static_cast<size_t>(PyByteArray_Size(bytes.ptr()));
  char* out = PyByteArray_AS_STRING(bytes.ptr());
  for (size_t i = 0; i < count; ++i) {
    const size_t slot = head + 4 * i;
    const size_t slot_offset = size - slot;  // the slot's own offset from the end
    if (offsets[i] + 4 > slot_offset) raise_offset_error();
    const uint32_t relative = static_cast<uint32_t>(slot_offset - offsets[i]);
    std::memcpy(out + slot, &relative, 4);
  }
  builder_.attr("head") = py::int_(head);
  return builder_.attr("EndVector")(count).cast<Offset>();
}

void FbBuilder::start(const char* table) const { kfmx().attr((std::string(table) + "Start").c_str())(builder_); }

void FbBuilder::add(const char* field_function, const py::handle& value) const {
  kfmx().attr(field_function)(builder_, value);
}

Offset FbBuilder::end(const char* table) const {
  return kfmx().attr((std::string(table) + "End").c_str())(builder_).cast<Offset>();
}

}  // namespace zk
