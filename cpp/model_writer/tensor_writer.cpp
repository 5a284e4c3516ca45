// Tensor tables: named layer parameters and blocks of constant data.
#include <cstring>

#include "core/array.h"
#include "core/errors.h"
#include "model_writer/element_types.h"
#include "model_writer/bindings.h"

namespace zk {
namespace {

// Selects which data field of the Tensor table receives the vector; none means no data field is
// written.
enum class Kind { none, text, int16, float32, uint8, int8, int32 };

bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }

// numpy scalars count as the Python numbers they stand for.
char numpy_scalar_kind(const py::handle& value) {
  // Looked up once and kept on the heap for the process's life, so no destructor runs after the
  // interpreter is gone.
  static auto* generic = new py::object(numpy().attr("generic"));
  if (!py::isinstance(value, *generic)) return 0;
  // numpy's dtype kind letter: 'i' signed, 'u' unsigned, 'b' bool, 'f' float; 0 for anything that
  // is not a numpy scalar.
  return value.attr("dtype").attr("kind").cast<char>();
}

bool is_integer(const py::handle& value) {
  // Python bool is a subclass of int, so True and False count as integers here.
  if (PyLong_Check(value.ptr())) return true;
  const char kind = numpy_scalar_kind(value);
  return kind == 'i' || kind == 'u' || kind == 'b';
}

bool is_float(const py::handle& value) { return PyFloat_Check(value.ptr()) || numpy_scalar_kind(value) == 'f'; }

int64_t integer_value(const py::handle& value, const std::string& tensor) {
  // PyNumber_Long turns a numpy integer or bool into a Python int; on failure the pending Python
  // error is rethrown.
  py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Long(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  // Only values beyond the 64-bit range set overflow here, e.g. 2**70.
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) {
    raise_value_error(tensor + ": value " + py::str(number).cast<std::string>() + " does not fit int16");
  }
  return result;
}

bool is_sequence(const py::handle& value) {
  // A str is also a Sequence, but write_data tests for text first, so strings never reach this
  // path.
  static auto* sequence = new py::object(import("collections.abc").attr("Sequence"));
  return py::isinstance(value, *sequence);
}

Offset one_entry_shape(const FbBuilder& builder, int64_t entry) { return builder.int32_vector({entry}, "shape"); }

Offset text_vector(const FbBuilder& builder, const py::sequence& texts) {
  std::vector<Offset> strings;
  for (const auto& text : texts) strings.push_back(builder.string(text));
  return builder.offset_vector(strings);
}

struct Data {
  Offset vector = 0;
  Kind kind = Kind::none;
};

Data sequence_data(const FbBuilder& builder, const std::string& name, const py::sequence& values) {
  // Each flag stays true only while every element fits it. An empty sequence keeps all three true
  // and becomes an empty text vector; [True, 3] gives int16; [1, 2.5] fails both number tests,
  // because 1 is not a float, and is refused.
  bool texts = true, integers = true, floats = true;
  for (const auto& value : values) {
    texts = texts && is_text(value);
    integers = integers && is_integer(value);
    floats = floats && is_float(value);
  }
  if (texts) return {text_vector(builder, values), Kind::text};
  if (integers) {
    Shape numbers;
    for (const auto& value : values) numbers.push_back(integer_value(value, name));
    return {builder.int16_vector(numbers, name), Kind::int16};
  }
  if (floats) {
    std::vector<float> numbers;
    for (const auto& value : values) numbers.push_back(value.cast<float>());
    return {builder.float32_vector(numbers), Kind::float32};
  }
  raise_value_error("Sequence has inconsistent or unsupported data:", py::type::handle_of(values));
}

Kind array_kind(const std::string& element_type) {
  if (element_type == "uint8") return Kind::uint8;
  if (element_type == "int8") return Kind::int8;
  if (element_type == "int16") return Kind::int16;
  if (element_type == "int32") return Kind::int32;
  if (element_type == "float32") return Kind::float32;
  return Kind::none;
}

// The array's bytes, row-major and little-endian, copied once into the buffer.
Data array_data(const FbBuilder& builder, const py::array& array, const ElementType& element_type,
                const py::handle& data) {
  const Kind kind = array_kind(element_type.name);
  if (kind == Kind::none) raise_value_error("Tensor data is unsupported:", py::type::handle_of(data));
  py::array contiguous = array;
  // Only explicit big-endian dtypes are converted; native and byte-order-free ones are kept as
  // they are.
  if (array.dtype().byteorder() == '>') {
    contiguous = array.attr("astype")(array.dtype().attr("newbyteorder")("<"));
  }
  // A non-C-contiguous array, such as a transposed view, is copied so that its bytes lie in
  // row-major order.
  if (!(contiguous.flags() & py::array::c_style)) contiguous = np_call("ascontiguousarray", contiguous);
  const size_t item = static_cast<size_t>(contiguous.itemsize());
  return {builder.raw_vector(contiguous.data(), item, static_cast<size_t>(contiguous.size()), item), kind};
}

FieldId data_field(Kind kind) {
  using Tensor = zorvane::kfmx::Tensor;
  switch (kind) {
    case Kind::text: return Tensor::VT_DATA_STR;
    case Kind::uint8: return Tensor::VT_DATA_RAW;
    case Kind::int8: return Tensor::VT_DATA_I8;
    case Kind::int16: return Tensor::VT_DATA_I16;
    case Kind::int32: return Tensor::VT_DATA_I32;
    case Kind::float32: return Tensor::VT_DATA_F32;
    case Kind::none: break;
  }
  // Reached only for Kind::none; export_tensor never writes a field for that kind.
  return 0;
}

// The data vector of `data`; texts, numbers and sequences replace the shape
// vector by their own ([1] or [n]), an array brings one when none was given.
Data write_data(const FbBuilder& builder, const std::string& name, const py::handle& data,
                std::optional<Offset>& shape) {
  // Text is tested first so that a string is not taken as a sequence of characters, and integers
  // before floats so that numpy ints and bools stay integers.
  if (is_text(data)) {
    shape = one_entry_shape(builder, 1);
    const Offset text = builder.string(data);
    return {builder.offset_vector({text}), Kind::text};
  }
  if (is_integer(data)) {
    shape = one_entry_shape(builder, 1);
    return {builder.int16_vector({integer_value(data, name)}, name), Kind::int16};
  }
  if (is_float(data)) {
    shape = one_entry_shape(builder, 1);
    return {builder.float32_vector({data.cast<float>()}), Kind::float32};
  }
  if (is_array(data)) {
    py::array array = py::reinterpret_borrow<py::array>(data);
    const ElementType* element_type = element_type_of(array.dtype());
    if (element_type == nullptr) raise_value_error("Numpy NDArray has unsupported type:", array.dtype());
    // A shape the caller gave wins over the array's own.
    if (!shape) shape = builder.int32_vector(array_shape(array), name);
    return array_data(builder, array, *element_type, data);
  }
  if (is_sequence(data)) {
    py::sequence values = py::reinterpret_borrow<py::sequence>(data);
    // A sequence's shape is always [n], replacing any given shape.
    shape = one_entry_shape(builder, static_cast<int64_t>(py::len(values)));
    return sequence_data(builder, name, values);
  }
  raise_value_error("Unsupported data type:", py::type::handle_of(data));
}

}  // namespace

Offset export_tensor(const FbBuilder& builder, const std::string& name, const std::optional<Shape>& shape,
                     const py::handle& data) {
  // Name, shape and data are all written before the table starts, as FlatBuffers requires.
  const Offset name_string = builder.string(name);
  std::optional<Offset> shape_offset;
  if (shape) shape_offset = builder.int32_vector(*shape, name);
  // None writes no data: the tensor carries only its name and any given shape.
  const Data written = data.is_none() ? Data{} : write_data(builder, name, data, shape_offset);

  FbTable tensor(builder);
  tensor.offset(zorvane::kfmx::Tensor::VT_NAME, name_string);
  if (shape_offset) tensor.offset(zorvane::kfmx::Tensor::VT_SHAPE, *shape_offset);
  if (written.kind != Kind::none) tensor.offset(data_field(written.kind), written.vector);
  return tensor.end();
}

// The values travel as the tensor's shape, e.g. strides {2, 2} give shape [2, 2] and no data.
Offset tensor_list(const FbBuilder& builder, const std::string& name, const Shape& values) {
  return export_tensor(builder, name, values, py::none());
}

Offset tensor_text(const FbBuilder& builder, const std::string& name, const std::string& text) {
  return export_tensor(builder, name, std::nullopt, py::str(text));
}

Offset tensor_int(const FbBuilder& builder, const std::string& name, int64_t value) {
  // The integer is stored in an int16 vector with shape [1].
  return export_tensor(builder, name, std::nullopt, py::int_(value));
}

Offset tensor_float(const FbBuilder& builder, const std::string& name, double value) {
  return export_tensor(builder, name, std::nullopt, py::float_(value));
}

}  // namespace zk

namespace zk {

// shape and data default to None, giving a tensor with its name alone.
void bind_tensor_writer(py::class_<ZorvaneExporter>& cls) {
  cls.def(
      "export_tensor",
      [](py::object, py::object builder, std::string name, std::optional<Shape> shape, py::object data) {
        return export_tensor(FbBuilder(std::move(builder)), name, shape, data);
      },
      py::arg("builder"), py::arg("name"), py::arg("shape") = py::none(), py::arg("data") = py::none());
}

}  // namespace zk
