// Graph sources: model inputs, constants written in the graph file, and
// variables with their data from the model folder (random data without it).
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

void import_external(const Op& op) {
  const py::object shape = op.attr("shape");
  op.add(op.output("output"), py::dict("op"_a = "external", "shape"_a = shape, "output_shape"_a = shape), {});
}

const char* element_type(const py::object& nnef_type) {
  const std::string type = nnef_type.is_none() ? "scalar" : nnef_type.cast<std::string>();
  if (type == "integer") return "int32";
  if (type == "logical") return "bool";
  return "float32";
}

// Whether `count` values are one for each element of a tensor of shape `dims`.
bool one_for_each_element(const Shape& dims, uint64_t count) {
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return count == 0;
  for (const int64_t extent : dims) {
    if (extent < 0 || count % static_cast<uint64_t>(extent) != 0) return false;
    count /= static_cast<uint64_t>(extent);
  }
  return count == 1;
}

// The value list holds either a single value repeated over the shape or one
// value for every element; any other count is a malformed file.
void import_constant(const Op& op) {
  const std::string name = op.output("output");
  const py::object shape = op.attr("shape");
  const py::object value = op.attr("value");
  const char* type = element_type(op.operation().attr("dtype"));
  const Shape dims = ints_of(shape);
  importing::require_fillable_sizes(dims, "Constant " + name);
  const size_t values = py::len(value);
  py::array data;
  if (values == 1) {
    data = op.filled(name, shape, value[py::int_(0)], type);
  } else if (one_for_each_element(dims, values)) {
    data = reshape(as_array(value, type), dims);
  } else {
    raise_value_error("Node " + name + "'s constant of shape " + py::str(shape).cast<std::string>() + " holds " +
                      std::to_string(values) + " values, neither one nor one for each element");
  }
  op.add(name, py::dict("op"_a = "constant", "shape"_a = shape, "value"_a = value, "output_shape"_a = shape,
                        "np_tensor"_a = data, "np_dtype"_a = data.attr("dtype")), {});
}

py::object loaded_data(const Op& op, const std::string& name) {
  const py::object data = op.self().attr("graph").attr("tensors")[py::str(name)].attr("data");
  std::string type = dtype_name(data.attr("dtype"));
  for (size_t at = type.find("64"); at != std::string::npos; at = type.find("64")) type.replace(at, 2, "32");
  return data.attr("astype")(type);
}

// Random data of the declared shape for a model read without its folder,
// taken from the import's budget first.
py::object random_data(const Op& op, const std::string& name, const py::object& shape) {
  const std::string type = op.self().attr("graph").attr("tensors")[py::str(name)].attr("dtype").cast<std::string>();
  if (type != "integer" && type != "logical" && type != "scalar") raise_assertion_error("Unknown nnef dtype: " + type);
  const Shape dims = ints_of(shape);
  importing::require_fillable_sizes(dims, "Variable " + name);
  // Logical data is drawn as float32 and compared: five bytes an element at once.
  importer_of(op.self()).budget.charge_shape(dims, type == "logical" ? 5 : 4,
                                             "Variable " + name + "'s random data of shape " +
                                                 py::str(shape).cast<std::string>());
  if (type == "integer") {
    return numpy().attr("random").attr("randint")(0, 255, "size"_a = py::tuple(shape), "dtype"_a = dtype("int32"));
  }
  if (type == "logical") return np_call("greater", importing::random_float32(dims), 0.5);
  return importing::random_float32(dims);
}

void import_variable(const Op& op) {
  const std::string name = op.output("output");
  const py::object label = op.attr("label");
  py::object shape = op.attr("shape");
  const bool with_weights = op.self().attr("with_weights").cast<bool>();
  py::object data = with_weights ? loaded_data(op, name) : random_data(op, name, shape);
  // The writer's refusals say a bound or weight of random values is one.
  if (!with_weights) op.self().attr("nxgraph").attr("graph")["variables_random"] = true;
  if (py::len(shape) == 0) {
    shape = py::make_tuple(1);
    data = np_call("reshape", data, shape);
  }
  op.add(name, py::dict("op"_a = "constant", "label"_a = label, "shape"_a = shape, "np_dtype"_a = data.attr("dtype"),
                        "np_tensor"_a = data, "output_shape"_a = shape), {});
}

}  // namespace

void bind_source_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_external", import_external},
                      {"import_constant", import_constant},
                      {"import_variable", import_variable}});
}

}  // namespace zk::nnef_reader
