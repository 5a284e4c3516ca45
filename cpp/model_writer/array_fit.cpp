// Before any table is written: every filter, weight, bias, batch-normalization,
// scale and zero-point array fits the axis its layer reads it along, so that no
// file is written whose layers cannot run together. A record the layer writers
// refuse on their own (a missing key, a value of the wrong kind) is left to them.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "core/graph.h"
#include "importing/binary_shape.h"
#include "importing/shape_math.h"
#include "model_writer/bindings.h"
#include "model_writer/element_types.h"

namespace zk {
namespace {

using importing::shape_text;

std::string text(const py::handle& name) { return py::str(name).cast<std::string>(); }

// The integer that the emitters make of the value (int()), or nothing.
std::optional<int64_t> whole_number(const py::handle& value) {
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!number) {
    PyErr_Clear();
    return std::nullopt;
  }
  try {
    return number.cast<int64_t>();
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

// A value the layer writer casts as it is (the quantized axis), or nothing.
std::optional<int64_t> exact_integer(const py::handle& value) {
  try {
    return value.cast<int64_t>();
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

// How many numbers an array of numbers holds; nothing for anything else.
std::optional<int64_t> number_count(const py::handle& values) {
  try {
    const py::array array = py::isinstance<py::array>(values) ? py::reinterpret_borrow<py::array>(values)
                                                               : as_array(values);
    if (std::string("biuf").find(array.dtype().kind()) == std::string::npos) return std::nullopt;
    return static_cast<int64_t>(array.size());
  } catch (const py::error_already_set&) {
    return std::nullopt;
  }
}

// A shape of known sizes, or nothing.
std::optional<Shape> known_shape(const py::handle& value) {
  try {
    Shape shape = value.cast<Shape>();
    if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) return std::nullopt;
    return shape;
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

std::optional<Shape> output_shape(const Record& record) {
  return record.has("output_shape") ? known_shape(record["output_shape"]) : std::nullopt;
}

// The graph's records by name, looked up in networkx's own map, and the arrays
// of its constants.
class Records {
 public:
  Records(py::dict map, py::object stored) : map_(std::move(map)), stored_(std::move(stored)) {}
  const py::dict& map() const { return map_; }
  // A constant's layer takes the element type of its array, any other layer its record's.
  py::object element_type(const py::handle& name, const Record& node) const {
    if (node.has("op") && py::str("constant").equal(node["op"]) && PyDict_Check(stored_.ptr())) {
      PyObject* array = PyDict_GetItemWithError(stored_.ptr(), name.ptr());
      if (array == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (array != nullptr) return py::getattr(array, "dtype", py::none());
    }
    return node.get_or<py::object>("datatype", py::none());
  }
  std::optional<Record> find(const py::handle& name) const {
    PyObject* record = PyDict_GetItemWithError(map_.ptr(), name.ptr());
    if (record == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    if (!PyDict_Check(record)) return std::nullopt;
    return Record(py::reinterpret_borrow<py::dict>(record));
  }

 private:
  py::dict map_;
  py::object stored_;
};

// Only a layer of integers reads its values through its scales and zero points.
bool integer_layer(const Records& records, const py::handle& name, const Record& node) {
  const ElementType* type = element_type_of(records.element_type(name, node));
  return type != nullptr && std::string(type->name).find("int") != std::string::npos;
}

struct Operand {
  py::object name;
  Record record;
  Shape shape;
};

// The node that the record's `key` names, with its output shape.
std::optional<Operand> operand(const Records& records, const Record& node, const char* key) {
  if (!node.has(key)) return std::nullopt;
  py::object name = node[key];
  if (!PyUnicode_Check(name.ptr())) return std::nullopt;
  const auto record = records.find(name);
  if (!record) return std::nullopt;
  const auto shape = output_shape(*record);
  if (!shape) return std::nullopt;
  return Operand{std::move(name), *record, *shape};
}

std::string counted(int64_t count, const char* what) { return std::to_string(count) + " " + what; }

// What does not fit in the record's scales and zero points, or nothing: more
// than one value run along the quantized axis (the last one when the record
// names none), one value for each of its entries.
std::optional<std::string> quantization_misfit(const Record& node) {
  const auto scale_count = number_count(node["quant_scale"]);
  const auto zero_count = number_count(node["zero_point"]);
  if (!scale_count || !zero_count) return std::nullopt;
  const int64_t scales = *scale_count, zeros = *zero_count;
  if (scales == 0 || zeros == 0 || (scales == 1 && zeros == 1)) return std::nullopt;
  const auto shape = output_shape(node);
  if (!shape) return std::nullopt;
  if (scales > 1 && zeros > 1 && scales != zeros) {
    return counted(scales, "scales") + " and " + counted(zeros, "zero points");
  }
  const auto rank = static_cast<int64_t>(shape->size());
  const auto axis = node.has("quant_axis") ? exact_integer(node["quant_axis"]) : std::optional<int64_t>(rank - 1);
  if (!axis) return std::nullopt;
  const bool inside = *axis >= -rank && *axis < rank;
  const int64_t size = inside ? (*shape)[static_cast<size_t>(*axis < 0 ? *axis + rank : *axis)] : 0;
  if (inside && size == std::max(scales, zeros)) return std::nullopt;
  const std::string values = scales > 1 ? counted(scales, "scales") : counted(zeros, "zero points");
  return values + " along axis " + std::to_string(*axis) + " of " + shape_text(*shape) + ", which has " +
         (inside ? std::to_string(size) : counted(rank, "axes"));
}

void check_quantization(const Records& records, const py::handle& name, const Record& node) {
  if (!node.has("quant_scale") || !node.has("zero_point")) return;
  const auto misfit = quantization_misfit(node);
  if (misfit && integer_layer(records, name, node)) raise_value_error("Tensor " + text(name) + ": " + *misfit);
}

[[noreturn]] void refuse(const py::handle& node, const std::string& what) {
  raise_value_error("Node " + text(node) + ": " + what);
}

std::string named(const char* role, const Operand& operand) {
  return std::string(role) + " " + text(operand.name) + " of shape " + shape_text(operand.shape);
}

// One value, or one for each of `channels`, laid along the last axis.
bool per_channel(const Shape& shape, int64_t channels) {
  if (shape.empty()) return true;
  if (!std::all_of(shape.begin(), shape.end() - 1, [](int64_t size) { return size == 1; })) return false;
  return shape.back() == channels || shape.back() == 1;
}

void check_per_channel(const py::handle& name, const char* role, const std::optional<Operand>& values,
                       int64_t channels, const char* which) {
  if (!values || per_channel(values->shape, channels)) return;
  refuse(name, named(role, *values) + " is not one value for each of its " + std::to_string(channels) + " " + which +
                   " channels");
}

// Filters are [kh, kw, in, out] (one group, and every transposed convolution)
// or [kh, kw, out, in / groups]: the filter's input size is the data's channels
// over the groups, and the bias runs along the output channels.
void check_convolution(const py::handle& name, const Record& node, const Records& records, bool transposed) {
  const auto input = operand(records, node, "input");
  const auto filter = operand(records, node, "filter");
  if (!input || !filter || input->shape.size() != 4 || (!transposed && !node.has("groups"))) return;
  const auto groups = transposed ? std::optional<int64_t>(1) : whole_number(node["groups"]);
  if (!groups || *groups < 1) return;
  if (filter->shape.size() != 4) refuse(name, named("filter", *filter) + " is not 4-D");
  const int64_t channels = input->shape[3];
  const bool grouped = *groups > 1;
  const int64_t per_group = filter->shape[grouped ? 3 : 2];
  const int64_t outputs = filter->shape[grouped ? 2 : 3];
  if (per_group * *groups != channels) {
    const std::string reads = std::to_string(per_group) + " input channels" +
                              (grouped ? " in each of " + std::to_string(*groups) + " groups" : "");
    refuse(name, named("filter", *filter) + " reads " + reads + "; " + named("its input", *input) + " has " +
                     std::to_string(channels));
  }
  if (outputs % *groups != 0) {
    refuse(name, named("filter", *filter) + " has " + std::to_string(outputs) +
                     " output channels, which do not divide into " + std::to_string(*groups) + " groups");
  }
  check_quantization(records, filter->name, filter->record);
  check_per_channel(name, "bias", operand(records, node, "bias"), outputs, "output");
}

// A dense layer reads its weight as [inputs, units], a linear one as
// [units, inputs]; the input is taken as rows of `inputs` values, and the bias
// adds to the [rows, units] product without widening it.
void check_fully_connected(const py::handle& name, const Record& node, const Records& records, bool units_first) {
  const auto a = operand(records, node, "A");
  const auto b = operand(records, node, "B");
  if (!a || !b) return;
  if (b->shape.size() != 2) {
    refuse(name, named("weight", *b) + " is not the 2-D " + (units_first ? "[units, inputs]" : "[inputs, units]") +
                     " a " + (units_first ? "linear" : "dense") + " layer reads");
  }
  check_quantization(records, b->name, b->record);
  const int64_t inputs = b->shape[units_first ? 1 : 0];
  const int64_t units = b->shape[units_first ? 0 : 1];
  if (inputs <= 0) return;
  const int64_t values = importing::volume(a->shape);
  if (values % inputs != 0) {
    refuse(name, named("weight", *b) + " reads rows of " + std::to_string(inputs) + " values; " +
                     named("its input", *a) + " holds " + std::to_string(values));
  }
  const auto bias = operand(records, node, "bias");
  const Shape product{values / inputs, units};
  if (bias && broadcast_shape(bias->shape, product) != product) {
    refuse(name, named("bias", *bias) + " does not add to the " + shape_text(product) +
                     " product of its input and weight");
  }
}

// The mean, variance, offset and scale hold one value for each channel, the
// input's last axis.
void check_batch_normalization(const py::handle& name, const Record& node, const Records& records) {
  const auto input = operand(records, node, "input");
  if (!input || input->shape.empty()) return;
  for (const char* role : {"mean", "variance", "offset", "scale"}) {
    check_per_channel(name, role, operand(records, node, role), input->shape.back(), "input");
  }
}

using LayerCheck = void (*)(const py::handle& name, const Record& node, const Records& records);

struct CheckedLayer {
  const char* op;
  LayerCheck check;
};

void check_conv(const py::handle& n, const Record& r, const Records& g) { check_convolution(n, r, g, false); }
void check_transpose_conv(const py::handle& n, const Record& r, const Records& g) { check_convolution(n, r, g, true); }
void check_dense(const py::handle& n, const Record& r, const Records& g) { check_fully_connected(n, r, g, false); }
void check_linear(const py::handle& n, const Record& r, const Records& g) { check_fully_connected(n, r, g, true); }

constexpr std::array<CheckedLayer, 5> kCheckedLayers = {{
    {"conv", check_conv},
    {"transpose_conv", check_transpose_conv},
    {"dense", check_dense},
    {"linear", check_linear},
    {"batch_normalization", check_batch_normalization},
}};

// A layer that a plug-in or a subclass writes is its own: its arrays may mean
// something else.
bool written_by_us(const py::object& exporter, const std::string& op) {
  const std::string handler = "export_" + op;
  for (const auto& plugin : exporter.attr("user_ops")) {
    if (py::hasattr(plugin, handler.c_str())) return false;
  }
  const py::object base = import("zorvane_kfm.model_writer").attr("ZorvaneExporter");
  return py::type::of(exporter).attr(handler.c_str()).is(base.attr(handler.c_str()));
}

void check_array_fit(const py::object& exporter) {
  // The op of each layer checked here -> its row of kCheckedLayers.
  py::dict checks;
  for (size_t i = 0; i < kCheckedLayers.size(); ++i) {
    if (written_by_us(exporter, kCheckedLayers[i].op)) checks[py::str(kCheckedLayers[i].op)] = py::int_(i);
  }
  const py::object export_graph = exporter.attr("graph");
  const Records records(Graph(export_graph.attr("dz_nx_graph")).records(),
                        py::getattr(export_graph, "tensor_dict", py::none()));
  // Layers first: a filter whose scales do not fit is named before the bias
  // whose scales a reader derived from them.
  std::vector<std::pair<py::handle, Record>> quantized;
  for (const auto& [name, value] : records.map()) {
    if (!PyDict_Check(value.ptr())) continue;
    const Record node(py::reinterpret_borrow<py::dict>(value));
    if (node.has("quant_scale")) quantized.emplace_back(name, node);
    PyObject* op = PyDict_GetItemString(value.ptr(), "op");
    if (op == nullptr || !PyUnicode_Check(op)) continue;
    PyObject* index = PyDict_GetItemWithError(checks.ptr(), op);
    if (index == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    kCheckedLayers[PyLong_AsSize_t(index)].check(name, node, records);
  }
  for (const auto& [name, node] : quantized) check_quantization(records, name, node);
}

}  // namespace

void bind_array_fit(py::class_<ZorvaneExporter>& cls) {
  cls.def("check_array_fit", [](py::object self) { check_array_fit(self); });
}

}  // namespace zk
