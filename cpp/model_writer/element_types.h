// The ten element types the model file names, with their FlatBuffers number
// type and Datatype member.
#pragma once

#include <optional>
#include <string>

#include "core/python.h"

namespace zk {

struct ElementType {
  const char* name;        // numpy name
  const char* flags;       // class name in zorvane.flatbuffers.number_types
  const char* datatype;    // member of zorvane.kfmx.Datatype
  int datatype_value;
};

// The row of a numpy element-type name, or none.
const ElementType* element_type(const std::string& numpy_name);

// The row of an element type given as a numpy dtype, a scalar type or a name, or none.
const ElementType* element_type_of(const py::handle& element_type);

// A float32 copy of `array`, which the file stores in float32: ValueError
// naming `what` where a finite value lies past float32's range (the cast would
// make it infinite).
py::array float32_copy(const py::handle& array, const std::string& what);

// Builds the module tables type_flags and dtype_flags, keyed by numpy dtype.
void add_element_type_tables(py::module_& module);

}  // namespace zk
