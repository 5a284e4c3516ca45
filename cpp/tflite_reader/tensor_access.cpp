// The helpers that read a tensor of the first subgraph and the tensor map.

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "core/placed_errors.h"
#include "importing/shape_math.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

template <class T>
py::array to_array(const flatbuffers::Vector<T>& values) {
  return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

// Returns a borrowed reference, or null for an absent key. A failed lookup, such as one with an
// unhashable key, is rethrown instead of being taken as absence.
PyObject* dict_item(const py::dict& dict, const py::handle& key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// The interpreter reads the values of the shape from a longer buffer; a shorter
// one, or an open size, keeps all `stored` for reshape to refuse.
size_t values_read(const Shape& shape, size_t stored) {
  // Example: for shape {2,3}, 10 stored values give 6, but 4 give 4 so that reshape refuses. {0,5}
  // gives 0 and {-1,3} gives all stored. The division test keeps the product from overflowing.
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) return stored;
  size_t product = 1;
  for (const int64_t size : shape) {
    if (size == 0) return 0;
    if (static_cast<size_t>(size) > stored / product) return stored;
    product *= static_cast<size_t>(size);
  }
  return product;
}

}  // namespace

// A subgraph without a tensor vector has no tensors, so every index fails the check in tensor().
size_t TFLiteImporter::tensor_count() const { return subgraph_->tensors() ? subgraph_->tensors()->size() : 0; }

const tflite::Tensor& TFLiteImporter::tensor(int32_t tensor_index) const {
  // Each accessor goes through here, so a bad index raises ValueError before tensor_names_ or the
  // FlatBuffer vector is indexed.
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= tensor_count()) {
    raise_value_error("Tensor index " + std::to_string(tensor_index) + " is out of range (the subgraph has " +
                      std::to_string(tensor_count()) + " tensors)");
  }
  return *subgraph_->tensors()->Get(tensor_index);
}

const std::string& TFLiteImporter::tensor_name(int32_t tensor_index) const {
  // Called only for its range check.
  tensor(tensor_index);
  return tensor_names_[tensor_index];
}

py::object TFLiteImporter::tensor_datatype(int32_t tensor_index) const {
  const py::int_ code(static_cast<int>(tensor(tensor_index).type()));
  // A code the table lacks raises a placed KeyError, named by its enum name or, failing that, by
  // the number.
  PyObject* type = dict_item(tflite_type_map(), code);
  if (type == nullptr) {
    const std::string type_name = tflite::EnumNameTensorType(tensor(tensor_index).type());
    raise_placed_key_error(code, "tensor " + tensor_name(tensor_index) + " has element type " +
                                     (type_name.empty() ? "code " + std::string(py::str(code)) : type_name) +
                                     ", which a KFM model cannot hold");
  }
  // Borrowing takes a new reference to the dict's value.
  return py::reinterpret_borrow<py::object>(type);
}

// Keeps an absent shape apart from an empty one (a scalar); buffer_array treats the two
// differently.
bool TFLiteImporter::has_shape(int32_t tensor_index) const { return tensor(tensor_index).shape() != nullptr; }

Shape TFLiteImporter::tensor_shape(int32_t tensor_index) const {
  const auto* shape = tensor(tensor_index).shape();
  return shape == nullptr ? Shape() : Shape(shape->begin(), shape->end());
}

void TFLiteImporter::copy_quantization(const Record& record, int32_t tensor_index) const {
  const auto* quantization = tensor(tensor_index).quantization();
  if (quantization == nullptr) return;
  const size_t scales = length(quantization->scale());
  const size_t zeros = length(quantization->zero_point());
  // Zero points without scales leave a tensor not quantized in every runtime.
  if (scales == 0) return;
  // Scales without zero points are reported, and nothing is copied.
  if (zeros == 0) {
    say_scales_without_zero_points(tensor_index);
    return;
  }
  py::array zero_points = to_array(*quantization->zero_point());
  // A count mismatch in either direction gives each scale the first zero point. For example, 4
  // scales and zero points {3} give [3,3,3,3] as int64.
  if (zeros != scales) {
    const int64_t first = quantization->zero_point()->Get(0);
    say_unpaired_zero_points(tensor_index, scales, zeros, first);
    zero_points = as_array(np_call("full", scales, first, "int64"));
  }
  record.set("quant_scale", to_array(*quantization->scale()));
  record.set("zero_point", zero_points);
  // The axis is copied even when there is only one scale.
  record.set("quant_axis", quantization->quantized_dimension());
}

bool TFLiteImporter::has_buffer_data(int32_t tensor_index) const {
  const auto* buffers = model_->buffers();
  const uint32_t buffer = tensor(tensor_index).buffer();
  // An out-of-range buffer index or empty data counts as no data; read_buffer expects a tensor for
  // which this returned true.
  if (buffers == nullptr || buffer >= buffers->size()) return false;
  const auto* data = buffers->Get(buffer)->data();
  return data != nullptr && data->size() > 0;
}

void TFLiteImporter::refuse_outside_data(int32_t tensor_index) const {
  const auto* buffers = model_->buffers();
  const uint32_t buffer = tensor(tensor_index).buffer();
  if (buffers == nullptr || buffer >= buffers->size()) return;
  const auto& table = *buffers->Get(buffer);
  // Offsets 0 and 1 are treated as data inside the FlatBuffer; only larger ones are refused.
  if (table.offset() <= 1) return;
  raise_value_error("Tensor " + tensor_name(tensor_index) + " keeps its data outside the FlatBuffer (" +
                    std::to_string(table.size()) + " bytes at offset " + std::to_string(table.offset()) +
                    " of the file), which the reader does not read");
}

// Stored data read as little-endian values of the tensor's element type. No
// shape vector means one value; an empty one (a scalar) takes the value count.
py::array TFLiteImporter::buffer_array(int32_t tensor_index) {
  // Any error from the read gets a place naming the tensor by its index and its name.
  return placed([&] { return read_buffer(tensor_index); }, [&] {
    const std::string& name = tensor_name(tensor_index);
    const std::string tensor = "tensor " + std::to_string(tensor_index);
    return Place{"reading " + tensor + " (" + name + ")", {tensor, name}};
  });
}

py::array TFLiteImporter::read_buffer(int32_t tensor_index) {
  const py::object type = tensor_datatype(tensor_index);
  const auto& data = *model_->buffers()->Get(tensor(tensor_index).buffer())->data();
  const py::dtype element = py::dtype::from_args(type);
  if (element.kind() == 'O') {
    raise_value_error("Tensor " + tensor_name(tensor_index) + " holds string data, which cannot be read as an array");
  }
  // The buffer holds only the stored values and the shape is the dense one.
  if (tensor(tensor_index).sparsity() != nullptr) {
    raise_value_error("Tensor " + tensor_name(tensor_index) +
                      " is stored sparse (for DENSIFY), which cannot be read as an array");
  }
  const size_t width = static_cast<size_t>(element.itemsize());
  // Example: 10 bytes of float32 are refused, since 10 is not a multiple of 4.
  if (data.size() % width != 0) {
    raise_value_error("Tensor " + tensor_name(tensor_index) + " holds " + std::to_string(data.size()) +
                      " bytes, not a whole number of " + std::to_string(width) + "-byte values");
  }
  const size_t count = data.size() / width;
  // A tensor without a shape reads one value.
  Shape shape = has_shape(tensor_index) ? tensor_shape(tensor_index) : Shape{1};
  // a scalar is held as [1]: the interpreter reads the first value of a longer buffer
  if (shape.empty()) shape = {std::min<int64_t>(static_cast<int64_t>(count), 1)};
  // Example: a scalar whose buffer is empty takes shape {0}, while one with 3 stored values takes
  // {1} and views only the first.
  const py::array values = stored_data_.view(data.data(), values_read(shape, count), element,
                                             [&] { return tensor_name(tensor_index); });
  try {
    return reshape(values, shape);
  } catch (py::error_already_set& error) {
    // Only reshape's ValueError is rewritten to give the count and shape; other errors propagate
    // unchanged.
    if (!error.matches(PyExc_ValueError)) throw;
    raise_value_error("Tensor " + tensor_name(tensor_index) + " stores " + std::to_string(count) +
                      " values, which do not make its shape " + importing::shape_text(shape));
  }
}

std::string TFLiteImporter::node_of(int32_t tensor_index) const {
  const py::int_ key(tensor_index);
  PyObject* name = dict_item(tensor_map, key);
  // An unmapped tensor raises KeyError with its index as the key.
  if (name == nullptr) raise_key_error(key);
  return py::reinterpret_borrow<py::str>(name).cast<std::string>();
}

std::string TFLiteImporter::operand_node(const Operator& op, int32_t tensor_index) const {
  // The placed KeyError explains why the tensor was not imported and names the operator that needs
  // it.
  if (!is_mapped(tensor_index)) {
    raise_placed_key_error(py::int_(tensor_index), not_imported_.needed_by(tensor_name(tensor_index),
                                                                           output_name(op, 0) + " (" + op_name(op) + ")"));
  }
  return node_of(tensor_index);
}

std::optional<int32_t> TFLiteImporter::tensor_named(const std::string& name) const {
  // A linear scan: when several tensors share a name, the lowest index wins.
  for (size_t i = 0; i < tensor_count(); ++i) {
    if (tensor_name(static_cast<int32_t>(i)) == name) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

bool TFLiteImporter::is_mapped(int32_t tensor_index) const {
  return dict_item(tensor_map, py::int_(tensor_index)) != nullptr;
}

void TFLiteImporter::map_tensor(int32_t tensor_index, const std::string& name) const {
  // Replaces any earlier mapping, which restore_in_space relies on to put the original node back.
  tensor_map[py::int_(tensor_index)] = py::str(name);
}

}  // namespace zk::tflite_reader
