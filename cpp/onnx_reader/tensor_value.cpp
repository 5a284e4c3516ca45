// TensorProto values as numpy arrays: raw bytes read in place, the typed
// fields converted, external data read through ExternalData.
#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

constexpr int kExternal = 1;  // TensorProto.DataLocation.EXTERNAL

// The typed field a type's values stand in, and the numpy type they are read as
// before being viewed as the element type (float16 and complex values are stored
// as their bit patterns and as pairs of reals).
struct TypedField {
  const char* type;
  const char* field;
  const char* stored_as;
};
// Searched in order by numpy type name. float16 arrives as uint16 bit patterns in int32_data.
// Complex values arrive as pairs of reals, so float_data [1, 2, 3, 4] viewed as complex64 gives
// 1+2j and 3+4j.
constexpr TypedField typed_fields[] = {
    {"float32", "float_data", "float32"},   {"float64", "double_data", "float64"},
    {"int32", "int32_data", "int32"},       {"int16", "int32_data", "int16"},
    {"int8", "int32_data", "int8"},         {"uint16", "int32_data", "uint16"},
    {"uint8", "int32_data", "uint8"},       {"bool", "int32_data", "bool"},
    {"float16", "int32_data", "uint16"},    {"int64", "int64_data", "int64"},
    {"uint32", "uint64_data", "uint32"},    {"uint64", "uint64_data", "uint64"},
    {"complex64", "float_data", "float32"}, {"complex128", "double_data", "float64"},
};

// When stored_as differs from the type, the array is reinterpreted with view, which halves the
// count for complex types. A type missing from the table is refused.
py::array typed_values(const py::handle& tensor, const py::object& datatype, const std::string& name) {
  const std::string type = dtype_name(datatype);
  for (const auto& entry : typed_fields) {
    if (type != entry.type) continue;
    py::array values;
    try {
      values = as_array(tensor.attr(entry.field), entry.stored_as);
    } catch (py::error_already_set& error) {
      // Only an out-of-range value becomes a tensor error naming the field; other Python errors
      // pass on unchanged.
      if (!error.matches(PyExc_OverflowError)) throw;
      tensor_error(name, "holds a value in " + std::string(entry.field) + " outside the range of " + entry.stored_as +
                             ": " + py::str(error.value()).cast<std::string>());
    }
    return type == entry.stored_as ? values : py::array(values.attr("view")(datatype));
  }
  tensor_error(name, "has an element type without a typed field");
}

// For example, 10 bytes of float32 (4 bytes each) leave 2 over and are refused.
void require_whole_elements(const std::string& name, size_t bytes, const py::object& datatype) {
  if (bytes % dtype_itemsize(datatype) != 0) {
    tensor_error(name, "holds " + std::to_string(bytes) + " bytes, not a whole number of " + dtype_name(datatype) +
                           " elements");
  }
}

// Checked first so a ragged length gets this message and not frombuffer's. frombuffer views the
// buffer rather than copying it.
py::array raw_values(const py::object& raw, const py::object& datatype, const std::string& name) {
  require_whole_elements(name, py::len(raw), datatype);
  return np_call("frombuffer", raw, datatype);
}

// Dims of a tensor holding `count` values (dims none: a scalar, any count) must take them all.
void require_dims_filled(const ONNXImporter& importer, const std::string& name, const Shape& dims, size_t count) {
  // Empty dims mean a scalar, which is left unchecked here and unshaped by read_tensor_value.
  if (dims.empty()) return;
  importing::require_addressable(dims, "Tensor " + importer.line_name(name));
  int64_t product = 1;
  for (const int64_t size : dims) {
    // A negative size or an overflowing product becomes -1, which matches no count. For example,
    // dims [2, 3] pass with 6 values and fail with 5, and [0] passes with none.
    if (size < 0 || __builtin_mul_overflow(product, size, &product)) product = -1;
    if (product < 0) break;
  }
  if (product != static_cast<int64_t>(count)) {
    tensor_error(name, "holds " + std::to_string(count) + " values, which do not fill its dims");
  }
}

// Where a refusal while reading tensor `name` arose, for its line.
Place reading_place(const std::string& name) { return Place{name.empty() ? "" : "reading tensor " + name, {name}}; }

}  // namespace

void tensor_error(const std::string& name, const std::string& what) {
  raise_value_error((name.empty() ? std::string("A tensor without a name") : "Tensor " + name) + " " + what);
}

// The place is built only if reading fails, so a refusal's line names the tensor being read.
py::array ONNXImporter::tensor_value(const py::handle& tensor, const std::string& name,
                                     const py::object& raw_in_place) const {
  return placed([&] { return read_tensor_value(tensor, name, raw_in_place); },
                [&] { return reading_place(name); });
}

// External tensors, unknown types and strings are left to the full read. When the raw byte count
// is known, only the count is checked: 24 float32 bytes give 6 values, which fill dims [2, 3].
// Otherwise the whole value is read, and its checks run.
void ONNXImporter::require_values_fill(const py::handle& tensor, const std::string& name,
                                       std::optional<size_t> index) const {
  if (tensor.attr("data_location").cast<int>() == kExternal) return;
  const py::object code = tensor.attr("data_type");
  if (!onnx_type_map().contains(code) || dtype_name(onnx_type_map()[code]) == "object") return;
  const std::optional<size_t> raw_size = index ? raw_source_.raw_size(*index, name) : std::nullopt;
  // Bytes left in the model file are counted, not read.
  if (!raw_size) {
    tensor_value(tensor, name);
    return;
  }
  placed([&] {
    const py::object datatype = onnx_type_map()[code];
    require_whole_elements(name, *raw_size, datatype);
    require_dims_filled(*this, name, tensor.attr("dims").cast<Shape>(), *raw_size / dtype_itemsize(datatype));
  }, [&] { return reading_place(name); });
}

py::array ONNXImporter::read_tensor_value(const py::handle& tensor, const std::string& name,
                                          const py::object& raw_in_place) const {
  // The type is resolved and strings refused before any bytes are read.
  const py::object datatype = element_type(tensor.attr("data_type"), "tensor " + name);
  refuse_object_data(datatype, line_name(name));
  const Shape dims = tensor.attr("dims").cast<Shape>();
  py::array values;
  if (tensor.attr("data_location").cast<int>() == kExternal) {
    values = external_data_.values(tensor, datatype, name);
  } else {
    // A buffer passed as raw_in_place is read in place of the message's own raw_data. Empty raw
    // bytes fall back to the typed fields.
    const py::object raw = raw_in_place.is_none() ? py::object(tensor.attr("raw_data")) : raw_in_place;
    values = py::len(raw) > 0 ? raw_values(raw, datatype, name) : typed_values(tensor, datatype, name);
  }
  if (dims.empty()) return values;
  require_dims_filled(*this, name, dims, values.size());
  return reshape(values, dims);
}

}  // namespace zk::onnx_reader
