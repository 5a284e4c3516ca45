/*
 * Maps numpy element-type names to the model file's Datatype numbers through one fixed table of
 * ten rows, searched by name. element_type_of first passes anything that is not already a dtype
 * through numpy.dtype, so types and names reach the same lookup, and turns any Python error into
 * no row. dtype_flag and dtype_flag_named turn a missing row into KeyError.
 * add_element_type_tables publishes the same rows to Python as two dicts keyed by dtype, and
 * float32_copy narrows arrays to float32 once no finite value would overflow.
 */
#include "model_writer/element_types.h"

#include <array>

#include "core/array.h"
#include "core/errors.h"
#include "kfm_generated.h"
#include "model_writer/writer.h"

namespace zk {
namespace {

using zorvane::kfmx::Datatype;

// Datatype is an enum class, so rows hold its number through this cast rather than the enum
// itself.
constexpr int value(Datatype type) { return static_cast<int>(type); }

const std::array<ElementType, 10> kElementTypes = {{
    {"int8", "Int8Flags", "I8", value(Datatype::I8)},
    {"uint8", "Uint8Flags", "U8", value(Datatype::U8)},
    {"int16", "Int16Flags", "I16", value(Datatype::I16)},
    {"uint16", "Uint16Flags", "U16", value(Datatype::U16)},
    {"int32", "Int32Flags", "I32", value(Datatype::I32)},
    {"uint32", "Uint32Flags", "U32", value(Datatype::U32)},
    {"int64", "Int64Flags", "I64", value(Datatype::I64)},
    {"uint64", "Uint64Flags", "U64", value(Datatype::U64)},
    {"float32", "Float32Flags", "F32", value(Datatype::F32)},
    {"float64", "Float64Flags", "F64", value(Datatype::F64)},
}};

}  // namespace

// A linear scan over the ten names, which are all distinct: "float32" matches the ninth row, while
// a name missing from the table, such as "bool", gives nullptr.
const ElementType* element_type(const std::string& numpy_name) {
  for (const auto& row : kElementTypes) {
    if (numpy_name == row.name) return &row;
  }
  return nullptr;
}

const ElementType* element_type_of(const py::handle& element_type_object) {
  try {
    // A dtype is named directly; a scalar type or a text goes through numpy.dtype first, so
    // np.float32 and "float32" both resolve to the name "float32".
    if (py::isinstance<py::dtype>(element_type_object)) return element_type(dtype_name(element_type_object));
    return element_type(dtype_name(np_call("dtype", element_type_object)));
  } catch (const py::error_already_set&) {
    return nullptr;
  }
}

int dtype_flag(const py::handle& element_type_object) {
  const ElementType* row = element_type_of(element_type_object);
  if (row == nullptr) raise_key_error(element_type_object);
  return row->datatype_value;
}

int dtype_flag_named(const std::string& numpy_name) {
  const ElementType* row = element_type(numpy_name);
  if (row == nullptr) raise_key_error(numpy_name);
  return row->datatype_value;
}

void add_element_type_tables(py::module_& module) {
  py::object number_types = module.attr("nt");
  py::object datatype = module.attr("kfmx").attr("Datatype");
  py::dict type_flags, dtype_flags;
  for (const auto& row : kElementTypes) {
    // Keys are dtype objects rather than texts, so Python lookups go by dtype equality.
    py::object key = dtype(row.name);
    type_flags[key] = number_types.attr(row.flags);
    dtype_flags[key] = datatype.attr(row.datatype);
  }
  module.attr("type_flags") = type_flags;
  module.attr("dtype_flags") = dtype_flags;
}

py::array float32_copy(const py::handle& array, const std::string& what) {
  const py::array values = as_array(array);
  // Only floats wider than four bytes are checked; integer and narrower float arrays go straight
  // to the cast.
  if (values.dtype().kind() == 'f' && values.dtype().itemsize() > 4) {
    const py::object magnitude = np_call("abs", values);
    // Infinities and NaN are excluded because the cast keeps them as they are; a finite float64
    // 1e39 is above float32's largest value and is rejected.
    const py::object past = np_call("logical_and", np_call("isfinite", values),
                                    np_call("greater", magnitude, numpy().attr("finfo")("float32").attr("max")));
    if (truthy(np_call("any", past))) {
      // The boolean mask keeps the offending values in flattened order, and the message names the
      // first of them.
      const py::object first = values.attr("__getitem__")(past).attr("__getitem__")(0);
      raise_value_error(what + " holds " + py::str(first).cast<std::string>() +
                        ", past the largest float32, in which the file stores it");
    }
  }
  return as_array(values, "float32");
}

}  // namespace zk
