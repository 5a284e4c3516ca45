// Typed view of a zorvane.flatbuffers Builder: strings, vectors and tables of the
// KFM schema. Vector bodies are copied straight into the builder's byte array,
// so an array of weights costs one memcpy, not one Python call per element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk {

// A FlatBuffers offset, counted from the end of the buffer.
using Offset = uint32_t;

class FbBuilder {
 public:
  explicit FbBuilder(py::object builder) : builder_(std::move(builder)) {}

  const py::object& object() const { return builder_; }

  Offset string(const std::string& text) const;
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

  // Table building through the schema module: kfmx.<table>Start(builder), ...
  void start(const char* table) const;
  void add(const char* field_function, const py::handle& value) const;
  Offset end(const char* table) const;

  // Grows the byte array once so that `bytes` more fit ahead of the write position.
  void reserve(size_t bytes) const;

  // The finished buffer, as Output gives it, without copying it: the builder's
  // own byte array loses the unused room ahead of the data. The builder is
  // spent afterwards.
  py::object take_output() const;

 private:
  py::object builder_;
};

// The schema module zorvane.kfmx.
py::module_ kfmx();

}  // namespace zk
