// Before any table is written: every filter, weight, bias, batch-normalization,
// scale and zero-point array fits the axis its layer reads it along, so that no
// file is written whose layers cannot run together. A record the layer writers
// refuse on their own (a missing key, a value of the wrong kind) is left to them.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "importing/binary_shape.h"
#include "importing/shape_math.h"
#include "model_writer/bindings.h"
#include "model_writer/element_types.h"
#include "model_writer/layer_records.h"

namespace zk {
namespace {

using importing::shape_text;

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

// The arrays of the graph's constants: a constant's layer takes the element
// type of its array, any other layer its record's. Only a layer of integers
// reads its values through its scales and zero points.
class IntegerLayers {
 public:
  explicit IntegerLayers(py::object stored) : stored_(std::move(stored)) {}
  bool contains(const py::handle& name, const Record& node) const {
    const ElementType* type = element_type_of(element_type(name, node));
    return type != nullptr && std::string(type->name).find("int") != std::string::npos;
  }

 private:
  py::object element_type(const py::handle& name, const Record& node) const {
    if (node.has("op") && py::str("constant").equal(node["op"]) && PyDict_Check(stored_.ptr())) {
      PyObject* array = PyDict_GetItemWithError(stored_.ptr(), name.ptr());
      if (array == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (array != nullptr) return py::getattr(array, "dtype", py::none());
    }
    return node.get_or<py::object>("datatype", py::none());
  }

  py::object stored_;
};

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
  const auto shape = stated_shape(node);
  if (!shape || !known_sizes(*shape)) return std::nullopt;
  if (scales > 1 && zeros > 1 && scales != zeros) {
    return counted(scales, "scales") + " and " + counted(zeros, "zero points");
  }
  const auto rank = static_cast<int64_t>(shape->size());
  const auto axis = node.has("quant_axis") ? whole_number(node["quant_axis"]) : std::optional<int64_t>(rank - 1);
  if (!axis) return std::nullopt;
  const bool inside = axis_inside(*axis, shape->size());
  const int64_t size = inside ? (*shape)[importing::normalized_axis(*axis, shape->size())] : 0;
  if (inside && size == std::max(scales, zeros)) return std::nullopt;
  const std::string values = scales > 1 ? counted(scales, "scales") : counted(zeros, "zero points");
  return values + " along axis " + std::to_string(*axis) + " of " + shape_text(*shape) + ", which has " +
         (inside ? std::to_string(size) : counted(rank, "axes"));
}

void check_quantization(const IntegerLayers& integers, const py::handle& name, const Record& node) {
  if (!node.has("quant_scale") || !node.has("zero_point")) return;
  const auto misfit = quantization_misfit(node);
  if (misfit && integers.contains(name, node)) raise_value_error("Tensor " + name_text(name) + ": " + *misfit);
}

[[noreturn]] void refuse(const Layer& layer, const std::string& what) {
  raise_value_error("Node " + layer.name_text() + ": " + what);
}

std::string named(const char* role, const Operand& operand) {
  return std::string(role) + " " + name_text(operand.name) + " of shape " + shape_text(operand.shape);
}

// One value, or one for each of `channels`, laid along the last axis.
bool per_channel(const Shape& shape, int64_t channels) {
  if (shape.empty()) return true;
  if (!std::all_of(shape.begin(), shape.end() - 1, [](int64_t size) { return size == 1; })) return false;
  return shape.back() == channels || shape.back() == 1;
}

void check_per_channel(const Layer& layer, const char* role, int64_t channels, const char* which) {
  const auto values = layer.known_operand(role);
  if (!values || per_channel(values->shape, channels)) return;
  refuse(layer, named(role, *values) + " is not one value for each of its " + std::to_string(channels) + " " +
                    which + " channels");
}

// Filters are [kh, kw, in, out] (one group, and every transposed convolution)
// or [kh, kw, out, in / groups]: the filter's input size is the data's channels
// over the groups, and the bias runs along the output channels.
template <bool transposed>
void check_convolution(const Layer& layer, const IntegerLayers& integers) {
  const auto input = layer.operand("input");
  const auto filter = layer.known_operand("filter");
  if (!input || !filter) return;
  if (filter->shape.size() != 4) refuse(layer, named("filter", *filter) + " is not 4-D");
  const auto groups = transposed ? std::optional<int64_t>(1) : layer.integer("groups");
  if (input->shape.size() != 4 || input->shape[3] < 0 || !groups || *groups < 1) return;
  const int64_t channels = input->shape[3];
  const bool grouped = *groups > 1;
  const int64_t per_group = filter->shape[grouped ? 3 : 2];
  const int64_t outputs = filter->shape[grouped ? 2 : 3];
  if (importing::checked_multiply(per_group, *groups) != channels) {
    const std::string reads = std::to_string(per_group) + " input channels" +
                              (grouped ? " in each of " + std::to_string(*groups) + " groups" : "");
    refuse(layer, named("filter", *filter) + " reads " + reads + "; " + named("its input", *input) + " has " +
                      std::to_string(channels));
  }
  if (outputs % *groups != 0) {
    refuse(layer, named("filter", *filter) + " has " + std::to_string(outputs) +
                      " output channels, which do not divide into " + std::to_string(*groups) + " groups");
  }
  check_quantization(integers, filter->name, filter->record);
  check_per_channel(layer, "bias", outputs, "output");
}

// A dense layer reads its weight as [inputs, units], a linear one as
// [units, inputs]; the input is taken as rows of `inputs` values, and the bias
// adds to the [rows, units] product without widening it.
template <bool units_first>
void check_fully_connected(const Layer& layer, const IntegerLayers& integers) {
  const auto a = layer.operand("A");
  const auto b = layer.known_operand("B");
  if (!a || !b) return;
  if (b->shape.size() != 2) {
    refuse(layer, named("weight", *b) + " is not the 2-D " + (units_first ? "[units, inputs]" : "[inputs, units]") +
                      " a " + (units_first ? "linear" : "dense") + " layer reads");
  }
  check_quantization(integers, b->name, b->record);
  const int64_t inputs = b->shape[units_first ? 1 : 0];
  const int64_t units = b->shape[units_first ? 0 : 1];
  const auto input_values = importing::known_volume(a->shape);
  if (inputs <= 0 || !input_values) return;
  const int64_t values = *input_values;
  if (values % inputs != 0) {
    refuse(layer, named("weight", *b) + " reads rows of " + std::to_string(inputs) + " values; " +
                      named("its input", *a) + " holds " + std::to_string(values));
  }
  const auto bias = layer.known_operand("bias");
  const Shape product{values / inputs, units};
  if (bias && broadcast_shape(bias->shape, product) != product) {
    refuse(layer, named("bias", *bias) + " does not add to the " + shape_text(product) +
                      " product of its input and weight");
  }
}

// The mean, variance, offset and scale hold one value for each channel, the
// input's last axis.
void check_batch_normalization(const Layer& layer, const IntegerLayers&) {
  const auto input = layer.operand("input");
  if (!input || input->shape.empty() || input->shape.back() < 0) return;
  for (const char* role : {"mean", "variance", "offset", "scale"}) {
    check_per_channel(layer, role, input->shape.back(), "input");
  }
}

using Check = void (*)(const Layer& layer, const IntegerLayers& integers);

const std::unordered_map<std::string, Check>& checks() {
  static const std::unordered_map<std::string, Check> table{
      {"conv", check_convolution<false>},
      {"transpose_conv", check_convolution<true>},
      {"dense", check_fully_connected<false>},
      {"linear", check_fully_connected<true>},
      {"batch_normalization", check_batch_normalization},
  };
  return table;
}

void check_array_fit(const py::object& exporter) {
  const py::object export_graph = exporter.attr("graph");
  const LayerRecords records(Graph(export_graph.attr("dz_nx_graph")));
  const IntegerLayers integers(py::getattr(export_graph, "tensor_dict", py::none()));
  LayerRules<Check> own_checks(exporter, checks());
  // Layers first: a filter whose scales do not fit is named before the bias
  // whose scales a reader derived from them.
  std::vector<std::pair<py::handle, Record>> quantized;
  check_layers(
      records, own_checks, [&](const Layer& layer, Check check) { check(layer, integers); },
      [&](const py::handle& name, const Record& node) {
        if (value_of(node, "quant_scale")) quantized.emplace_back(name, node);
      });
  for (const auto& [name, node] : quantized) check_quantization(integers, name, node);
}

}  // namespace

void bind_array_fit(py::class_<ZorvaneExporter>& cls) {
  cls.def("check_array_fit", [](py::object exporter) { check_array_fit(exporter); });
}

}  // namespace zk
