// TensorProto values as numpy arrays: raw bytes read in place, the typed
// fields converted, external data read from the model's own folder only.
#include <optional>

#include "core/array.h"
#include "core/errors.h"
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
constexpr TypedField typed_fields[] = {
    {"float32", "float_data", "float32"},   {"float64", "double_data", "float64"},
    {"int32", "int32_data", "int32"},       {"int16", "int32_data", "int16"},
    {"int8", "int32_data", "int8"},         {"uint16", "int32_data", "uint16"},
    {"uint8", "int32_data", "uint8"},       {"bool", "int32_data", "bool"},
    {"float16", "int32_data", "uint16"},    {"int64", "int64_data", "int64"},
    {"uint32", "uint64_data", "uint32"},    {"uint64", "uint64_data", "uint64"},
    {"complex64", "float_data", "float32"}, {"complex128", "double_data", "float64"},
};

[[noreturn]] void tensor_error(const std::string& name, const std::string& what) {
  raise_value_error("Tensor " + name + " " + what);
}

py::array typed_values(const py::handle& tensor, const py::object& datatype, const std::string& name) {
  const std::string type = dtype_name(datatype);
  if (type == "object") {
    return as_array(py::list(tensor.attr("string_data")), "object");
  }
  for (const auto& entry : typed_fields) {
    if (type != entry.type) continue;
    py::array values = as_array(tensor.attr(entry.field), entry.stored_as);
    return type == entry.stored_as ? values : py::array(values.attr("view")(datatype));
  }
  tensor_error(name, "has an element type without a typed field");
}

py::array raw_values(const py::object& raw, const py::object& datatype, const std::string& name) {
  const int64_t itemsize = dtype_itemsize(datatype);
  if (dtype_name(datatype) == "object") tensor_error(name, "holds strings, which are never stored as raw bytes");
  if (py::len(raw) % itemsize != 0) {
    tensor_error(name, "holds " + std::to_string(py::len(raw)) + " bytes, not a whole number of " +
                           dtype_name(datatype) + " elements");
  }
  return np_call("frombuffer", raw, datatype);
}

int64_t number(const std::string& text, const std::string& key, const std::string& name) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  tensor_error(name, "has an external data " + key + " that is not a non-negative integer: " + text);
}

// The location must stay inside the model's folder, also through links.
py::array external_values(const py::handle& tensor, const py::object& datatype, const std::string& name,
                          const std::string& folder) {
  std::string location;
  int64_t offset = 0;
  std::optional<int64_t> length;
  for (const auto& entry : tensor.attr("external_data")) {
    const std::string key = entry.attr("key").cast<std::string>();
    const std::string value = entry.attr("value").cast<std::string>();
    if (key == "location") location = value;
    if (key == "offset") offset = number(value, key, name);
    if (key == "length") length = number(value, key, name);
  }
  if (folder.empty()) {
    tensor_error(name, "keeps its data in the file \"" + location +
                           "\" beside the model; give the model by its path so that the file can be read");
  }
  const py::module_ os_path = import("os.path");
  const bool outside = location.empty() || truthy(os_path.attr("isabs")(location));
  const std::string path = os_path.attr("realpath")(os_path.attr("join")(folder, location)).cast<std::string>();
  const std::string common = outside ? "" : os_path.attr("commonpath")(py::make_tuple(folder, path)).cast<std::string>();
  if (outside || common != folder || !truthy(os_path.attr("isfile")(path))) {
    tensor_error(name, "names the data file \"" + location + "\", which is not a file inside the model's folder");
  }
  const int64_t file_size = os_path.attr("getsize")(path).cast<int64_t>();
  if (offset > file_size || (length && *length > file_size - offset)) {
    tensor_error(name, "reads past the end of its data file \"" + location + "\"");
  }
  const int64_t bytes = length.value_or(file_size - offset);
  const int64_t itemsize = dtype_itemsize(datatype);
  if (dtype_name(datatype) == "object" || bytes % itemsize != 0) {
    tensor_error(name, "has external data that is not a whole number of " + dtype_name(datatype) + " elements");
  }
  return np_call("fromfile", path, py::arg("dtype") = datatype, py::arg("count") = bytes / itemsize,
                 py::arg("offset") = offset);
}

}  // namespace

py::array ONNXImporter::tensor_value(const py::handle& tensor, const std::string& name,
                                     const py::object& raw_in_place) const {
  const py::object datatype = element_type(tensor.attr("data_type"), "tensor " + name);
  const Shape dims = tensor.attr("dims").cast<Shape>();
  py::array values;
  if (tensor.attr("data_location").cast<int>() == kExternal) {
    values = external_values(tensor, datatype, name, model_folder_);
  } else {
    const py::object raw = raw_in_place.is_none() ? py::object(tensor.attr("raw_data")) : raw_in_place;
    values = py::len(raw) > 0 ? raw_values(raw, datatype, name) : typed_values(tensor, datatype, name);
  }
  if (dims.empty()) return values;
  int64_t count = 1;
  for (const int64_t size : dims) {
    if (size < 0 || __builtin_mul_overflow(count, size, &count)) count = -1;
    if (count < 0) break;
  }
  if (count != static_cast<int64_t>(values.size())) {
    tensor_error(name, "holds " + std::to_string(values.size()) + " values, which do not fill its dims");
  }
  return reshape(values, dims);
}

}  // namespace zk::onnx_reader
