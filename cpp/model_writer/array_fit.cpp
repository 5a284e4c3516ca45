// Before any table is written: every filter, weight, bias, batch-normalization,
// scale and zero-point array fits the axis its layer reads it along, so that no
// file is written whose layers cannot run together. A record the layer writers
// refuse on their own (a missing key, a value of the wrong kind) is left to them.
#include <algorithm>
#include <array>
#include <optional>

#include "core/array.h"
#include "core/errors.h"
#include "core/graph.h"
#include "importing/binary_shape.h"
#include "importing/shape_math.h"
#include "model_writer/bindings.h"

namespace zk {
namespace {

using importing::shape_text;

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
    const py::array array = as_array(values);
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

struct Operand {
  std::string name;
  Shape shape;
};

// The node that the record's `key` names, with its output shape.
std::optional<Operand> operand(const Graph& graph, const Record& node, const char* key) {
  if (!node.has(key)) return std::nullopt;
  const py::object name = node[key];
  if (!PyUnicode_Check(name.ptr()) || !graph.has(name)) return std::nullopt;
  const std::string text = name.cast<std::string>();
  const auto shape = output_shape(graph.node(text));
  if (!shape) return std::nullopt;
  return Operand{text, *shape};
}

std::string counted(int64_t count, const char* what) { return std::to_string(count) + " " + what; }

// Scales and zero points of more than one value run along the quantized axis
// (the last one when the record names none), one value for each of its entries.
void check_quantization(const std::string& name, const Record& node) {
  if (!node.has("quant_scale") || !node.has("zero_point")) return;
  const auto shape = output_shape(node);
  if (!shape) return;
  const auto scale_count = number_count(node["quant_scale"]);
  const auto zero_count = number_count(node["zero_point"]);
  if (!scale_count || !zero_count) return;
  const int64_t scales = *scale_count, zeros = *zero_count;
  if (scales == 0 || zeros == 0) return;
  const std::string tensor = "Tensor " + name + ": ";
  if (scales > 1 && zeros > 1 && scales != zeros) {
    raise_value_error(tensor + counted(scales, "scales") + " and " + counted(zeros, "zero points"));
  }
  if (scales == 1 && zeros == 1) return;
  const auto rank = static_cast<int64_t>(shape->size());
  const auto axis = node.has("quant_axis") ? exact_integer(node["quant_axis"]) : std::optional<int64_t>(rank - 1);
  if (!axis) return;
  const std::string values = scales > 1 ? counted(scales, "scales") : counted(zeros, "zero points");
  const std::string along = tensor + values + " along axis " + std::to_string(*axis) + " of " + shape_text(*shape);
  if (*axis < -rank || *axis >= rank) raise_value_error(along + ", which has " + counted(rank, "axes"));
  const int64_t size = (*shape)[static_cast<size_t>(*axis < 0 ? *axis + rank : *axis)];
  if (size != std::max(scales, zeros)) raise_value_error(along + ", which has " + std::to_string(size));
}

std::string named(const char* role, const Operand& operand) {
  return std::string(role) + " " + operand.name + " of shape " + shape_text(operand.shape);
}

// One value, or one for each of `channels`, laid along the last axis.
bool per_channel(const Shape& shape, int64_t channels) {
  if (shape.empty()) return true;
  if (!std::all_of(shape.begin(), shape.end() - 1, [](int64_t size) { return size == 1; })) return false;
  return shape.back() == channels || shape.back() == 1;
}

void check_per_channel(const std::string& name, const char* role, const std::optional<Operand>& values,
                       int64_t channels, const char* which) {
  if (!values || per_channel(values->shape, channels)) return;
  raise_value_error("Node " + name + ": " + named(role, *values) + " is not one value for each of its " +
                    std::to_string(channels) + " " + which + " channels");
}

// Filters are [kh, kw, in, out] (one group, and every transposed convolution)
// or [kh, kw, out, in / groups]: the filter's input size is the data's channels
// over the groups, and the bias runs along the output channels.
void check_convolution(const std::string& name, const Record& node, const Graph& graph, bool transposed) {
  const auto input = operand(graph, node, "input");
  const auto filter = operand(graph, node, "filter");
  if (!input || !filter || input->shape.size() != 4 || (!transposed && !node.has("groups"))) return;
  const auto groups = transposed ? std::optional<int64_t>(1) : whole_number(node["groups"]);
  if (!groups || *groups < 1) return;
  const std::string layer = "Node " + name + ": ";
  if (filter->shape.size() != 4) raise_value_error(layer + named("filter", *filter) + " is not 4-D");
  const int64_t channels = input->shape[3];
  const bool grouped = *groups > 1;
  const int64_t per_group = filter->shape[grouped ? 3 : 2];
  const int64_t outputs = filter->shape[grouped ? 2 : 3];
  if (per_group * *groups != channels) {
    const std::string reads = grouped ? std::to_string(per_group) + " input channels in each of " +
                                            std::to_string(*groups) + " groups"
                                      : std::to_string(per_group) + " input channels";
    raise_value_error(layer + named("filter", *filter) + " reads " + reads + "; " + named("its input", *input) +
                      " has " + std::to_string(channels));
  }
  if (outputs % *groups != 0) {
    raise_value_error(layer + named("filter", *filter) + " has " + std::to_string(outputs) +
                      " output channels, which do not divide into " + std::to_string(*groups) + " groups");
  }
  check_quantization(filter->name, graph.node(filter->name));
  check_per_channel(name, "bias", operand(graph, node, "bias"), outputs, "output");
}

// A dense layer reads its weight as [inputs, units], a linear one as
// [units, inputs]; the input is taken as rows of `inputs` values, and the bias
// adds to the [rows, units] product without widening it.
void check_fully_connected(const std::string& name, const Record& node, const Graph& graph, bool units_first) {
  const auto a = operand(graph, node, "A");
  const auto b = operand(graph, node, "B");
  if (!a || !b) return;
  const std::string layer = "Node " + name + ": ";
  if (b->shape.size() != 2) {
    raise_value_error(layer + named("weight", *b) + " is not the 2-D " +
                      (units_first ? "[units, inputs]" : "[inputs, units]") + " a " + node.op() + " layer reads");
  }
  check_quantization(b->name, graph.node(b->name));
  const int64_t inputs = b->shape[units_first ? 1 : 0];
  const int64_t units = b->shape[units_first ? 0 : 1];
  if (inputs <= 0) return;
  const int64_t values = importing::volume(a->shape);
  if (values % inputs != 0) {
    raise_value_error(layer + named("weight", *b) + " reads rows of " + std::to_string(inputs) + " values; " +
                      named("its input", *a) + " holds " + std::to_string(values));
  }
  const auto bias = operand(graph, node, "bias");
  if (!bias) return;
  const Shape product{values / inputs, units};
  if (broadcast_shape(bias->shape, product) != product) {
    raise_value_error(layer + named("bias", *bias) + " does not add to the " + shape_text(product) +
                      " product of its input and weight");
  }
}

// The mean, variance, offset and scale hold one value for each channel, the
// input's last axis.
void check_batch_normalization(const std::string& name, const Record& node, const Graph& graph) {
  const auto input = operand(graph, node, "input");
  if (!input || input->shape.empty()) return;
  for (const char* role : {"mean", "variance", "offset", "scale"}) {
    check_per_channel(name, role, operand(graph, node, role), input->shape.back(), "input");
  }
}

using LayerCheck = void (*)(const std::string& name, const Record& node, const Graph& graph);

struct CheckedLayer {
  const char* op;
  LayerCheck check;
};

constexpr std::array<CheckedLayer, 5> kCheckedLayers = {{
    {"conv", [](const std::string& n, const Record& r, const Graph& g) { check_convolution(n, r, g, false); }},
    {"transpose_conv", [](const std::string& n, const Record& r, const Graph& g) { check_convolution(n, r, g, true); }},
    {"dense", [](const std::string& n, const Record& r, const Graph& g) { check_fully_connected(n, r, g, false); }},
    {"linear", [](const std::string& n, const Record& r, const Graph& g) { check_fully_connected(n, r, g, true); }},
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
  std::vector<CheckedLayer> checks;
  for (const auto& layer : kCheckedLayers) {
    if (written_by_us(exporter, layer.op)) checks.push_back(layer);
  }
  const Graph graph(exporter.attr("graph").attr("dz_nx_graph"));
  const Names names = graph.nodes();
  // Layers first: a filter whose scales do not fit is named before the bias
  // whose scales a reader derived from them.
  for (const auto& name : names) {
    const Record node = graph.node(name);
    const py::object op = node.get_or<py::object>("op", py::none());
    if (!PyUnicode_Check(op.ptr())) continue;
    const std::string op_name = op.cast<std::string>();
    for (const auto& layer : checks) {
      if (op_name == layer.op) layer.check(name, node, graph);
    }
  }
  for (const auto& name : names) check_quantization(name, graph.node(name));
}

}  // namespace

void bind_array_fit(py::class_<ZorvaneExporter>& cls) {
  cls.def("check_array_fit", [](py::object self) { check_array_fit(self); });
}

}  // namespace zk
