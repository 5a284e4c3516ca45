// Typed view of a zorvane.flatbuffers Builder: strings, vectors and tables of the
// KFM schema, written natively into the builder's own state (its byte array,
// `head` and `minalign`), laid out exactly as the builder's Python methods lay
// them out. Python code may keep building in the same builder between these
// writes: every write starts from the state the Python builder holds and leaves
// its result there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk {

// A FlatBuffers offset, counted from the end of the buffer.
using Offset = uint32_t;
// A table field as the generated C++ code names it (`Layer::VT_NAME`): its byte
// position in the vtable.
using FieldId = uint16_t;

class FbBuilder {
 public:
  explicit FbBuilder(py::object builder) : builder_(std::move(builder)) {}

  const py::object& object() const { return builder_; }

  // UTF-8 text, as CreateString writes it.
  Offset string(std::string_view utf8) const;
  // A str (encoded UTF-8) or bytes; anything else raises TypeError as CreateString does.
  Offset string(const py::handle& text) const;

  // Vectors in natural order. Integers that do not fit the element type raise
  // ValueError naming `what`.
  Offset int32_vector(const Shape& values, const std::string& what) const;
  Offset uint32_vector(const std::vector<uint32_t>& values) const;
  Offset int16_vector(const Shape& values, const std::string& what) const;
  Offset float32_vector(const std::vector<float>& values) const;
  Offset byte_vector(const std::vector<uint8_t>& values) const;
  // Offsets of strings or tables.
  Offset offset_vector(const std::vector<Offset>& offsets) const;
  // `count` elements of `element_size` bytes each, copied from `data` as they are.
  Offset raw_vector(const void* data, size_t element_size, size_t count, size_t alignment) const;

  // Grows the byte array once so that `bytes` more fit ahead of the write position.
  void reserve(size_t bytes) const;

  // The finished buffer, as Output gives it, without copying it: the builder's
  // own byte array loses the unused room ahead of the data. The builder is
  // spent afterwards.
  py::object take_output() const;

 private:
  py::object builder_;
};

// One table: fields are collected, then written by `end` in the order they were
// added, each aligned to its size, followed by the table's vtable, as the
// schema module's Start/Add/End functions would write them. Tables with the
// same vtable share one vtable in the buffer.
class FbTable {
 public:
  explicit FbTable(const FbBuilder& builder) : builder_(builder) {}

  // A string, vector or table; an offset of 0 leaves the field out.
  FbTable& offset(FieldId field, Offset value);
  // A scalar that is always written (optional scalars of the schema).
  FbTable& int8(FieldId field, int8_t value) { return scalar(field, 1, uint8_t(value)); }
  FbTable& int32(FieldId field, int32_t value) { return scalar(field, 4, uint32_t(value)); }
  FbTable& uint32(FieldId field, uint32_t value) { return scalar(field, 4, value); }
  // A scalar with a schema default: left out when equal to it, unless the
  // builder forces defaults (ForceDefaults).
  FbTable& uint8(FieldId field, uint8_t value, uint8_t default_value);

  Offset end();

 private:
  struct Field {
    FieldId id;
    uint8_t size;  // 0 for an offset
    uint32_t bits;
  };
  FbTable& scalar(FieldId field, uint8_t size, uint32_t bits);

  FbBuilder builder_;
  std::vector<Field> fields_;
};

}  // namespace zk
