// Convolution filters take the layout the writer reads, kernel dimensions
// first, as the TFLite road leaves the same layers: conv [kh, kw, cin, cout],
// grouped and depthwise conv [kh, kw, cout, cin/groups], transpose_conv
// [kh, kw, cin, cout].
// A quantized filter's axis moves with its dimension.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "core/permute.h"
#include "importing/graph_edits.h"
#include "importing/shape_math.h"
#include "importing/subgraph_names.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

const Shape weights_in_last = {2, 3, 1, 0};
const Shape weights_out_last = {2, 3, 0, 1};

// ONNX weights: conv [cout, cin/groups, kh, kw], transpose_conv [cin, cout/groups, kh, kw].
const Shape& filter_axes(const Record& conv) {
  if (conv.op() == "transpose_conv") return weights_out_last;
  return conv.get<int64_t>("groups") != 1 ? weights_out_last : weights_in_last;
}

int64_t moved_axis(const Shape& axes, int64_t axis) {
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i] == axis) return static_cast<int64_t>(i);
  }
  raise_value_error("Filter quantization axis " + std::to_string(axis) + " is not an axis of a four-dimensional filter");
}

// The filter's values are put back, permuted, into the memory they were read into when
// nothing else views it: the record's old array is not needed once replaced.
void transpose_value(const Record& constant, const Shape& axes, PermuteScratch& scratch) {
  const py::object values = constant["np_tensor"];
  const py::array permuted = permuted_in_place(values, axes, /* the record and `values` */ 2, scratch);
  constant.set("np_tensor", permuted);
  constant.set("output_shape", array_shape(permuted));
}

bool is_convolution(const Record& record) {
  const std::string op = record.op();
  return op == "conv" || op == "transpose_conv";
}

// True when a node other than a convolution turning it by `axes` reads the filter.
bool read_in_another_layout(const Graph& nodes, const std::string& filter_name, const Shape& axes) {
  for (const std::string& reader : nodes.successors(filter_name)) {
    const Record record = nodes.node(reader);
    if (!is_convolution(record) || record.text("filter") != filter_name || filter_axes(record) != axes) return true;
  }
  return false;
}

// The model inputs a computed node is read from, as lines name them.
std::string fed_from(const Graph& nodes, const std::string& name, const importing::NodeNamer& shown) {
  std::string inputs;
  std::unordered_set<std::string> met;
  Names stack{name};
  while (!stack.empty()) {
    const std::string node = stack.back();
    stack.pop_back();
    if (!met.insert(node).second) continue;
    if (nodes.node(node).op() == "external") inputs += (inputs.empty() ? "" : ", ") + shown(node);
    for (std::string& producer : nodes.predecessors(node)) stack.push_back(std::move(producer));
  }
  return inputs.empty() ? "" : " from model input " + inputs;
}

// A filter that is neither stored data nor an input the cut made at it, named
// as the model holds it (the integers behind a dequantized one).
[[noreturn]] void refuse_filter(const Graph& nodes, const std::string& name, bool quantized,
                                const importing::NodeNamer& shown) {
  const std::string is = nodes.node(name).op() == "external" ? " is a model input that no input cut made"
                                                             : " is computed" + fed_from(nodes, name, shown) +
                                                                   ", not stored data";
  if (quantized) {
    raise_value_error("Quantized filter " + shown(name) + is + ": a quantized filter is read from the model's stored "
                      "data only");
  }
  raise_value_error("Filter " + shown(name) + is + ": the file holds a convolution's filter as stored data, or as an "
                    "input that subgraph_names requests at the filter");
}

// One convolution's filter (and the constant behind a dequantized one) turned,
// once; `turned` gets each with its permutation. A float filter that an input
// cut made a model input (one of `requested`) is turned in shape: it is fed the
// model's data turned.
void turn_filter(const Graph& nodes, const Record& conv, std::map<std::string, Shape>& turned, PermuteScratch& scratch,
                 const py::list& requested, const importing::NodeNamer& shown) {
  const std::string filter_name = conv.text("filter");
  if (turned.count(filter_name) != 0) return;
  const Record filter = nodes.node(filter_name);
  const bool dequantized = filter.op() == "dequant";
  const std::string constant_name = dequantized ? filter.text("x") : filter_name;
  const Record constant = nodes.node(constant_name);
  const Shape& axes = filter_axes(conv);
  const bool cut_there = constant.op() == "external" && requested.contains(py::str(constant_name));
  if (cut_there && read_in_another_layout(nodes, filter_name, axes)) {
    raise_value_error("Filter " + shown(filter_name) +
                      " is a model input that other layers read in another layout than the convolution; the file "
                      "holds an input in one layout only");
  }
  // a value a handler computed (a Cast of a float16 initializer) turns as a constant does
  if (!cut_there && (!constant.has("np_tensor") || (dequantized && constant.op() != "constant"))) {
    refuse_filter(nodes, constant_name, dequantized || filter.has("quant_scale"), shown);
  }
  if (turned.emplace(constant_name, axes).second) {
    // A filter the cut made an input is fed the model's data turned: its shape turns.
    if (cut_there) {
      constant.set("output_shape", importing::permuted(constant.output_shape(), axes));
    } else {
      transpose_value(constant, axes, scratch);
    }
    if (dequantized && constant.has("quant_axis")) {
      constant.set("quant_axis", moved_axis(axes, constant.get<int64_t>("quant_axis")));
    }
  }
  if (dequantized) filter.set("output_shape", constant["output_shape"]);
  if (filter.has("quant_axis")) filter.set("quant_axis", moved_axis(axes, filter.get<int64_t>("quant_axis")));
  turned.emplace(filter_name, axes);
}

// Whether the file holds `name` as the model computes it elsewhere too: a
// model output, in the model's layout, or a tensor another node reads.
bool kept_in_model_layout(const Graph& nodes, const py::list& outputs, const std::string& name, const Shape& axes) {
  return outputs.contains(py::str(name)) || read_in_another_layout(nodes, name, axes);
}

// Whether the integers `values` behind a dequantized filter are a model output
// or read by another node than a dequantize.
bool values_read_elsewhere(const Graph& nodes, const py::list& outputs, const std::string& values) {
  if (outputs.contains(py::str(values))) return true;
  const Names readers = nodes.successors(values);
  return std::any_of(readers.begin(), readers.end(),
                     [&](const std::string& reader) { return nodes.node(reader).op() != "dequant"; });
}

// A convolution whose filter another node reads in another layout (a Mul, a
// convolution of another kind), or that is a model output, reads a copy of its
// own, which it alone turns; so does one whose dequantized filter's integers are
// such. A dequantized filter's copy reads a copy of the integers.
void own_shared_filter(const Graph& nodes, const std::string& conv_name, const Record& conv,
                       const py::list& outputs) {
  const std::string filter_name = conv.text("filter");
  const Record filter = nodes.node(filter_name);
  const bool dequantized = filter.op() == "dequant";
  if (!dequantized && !filter.has("np_tensor")) return;
  const std::string values = dequantized ? filter.text("x") : "";
  const bool shared = outputs.contains(py::str(filter_name)) ||
                      read_in_another_layout(nodes, filter_name, filter_axes(conv)) ||
                      (dequantized && nodes.has(values) && values_read_elsewhere(nodes, outputs, values));
  if (!shared) return;
  const std::string own = nodes.unused_name(conv_name + "_zq_filter");
  const Record copy = nodes.copy_node(filter_name, own);
  for (const std::string& operand : nodes.predecessors(filter_name)) {
    if (operand != values) nodes.add_edge(operand, own);
  }
  if (dequantized && nodes.has(values)) {
    const std::string own_values = nodes.unused_name(own + "_values");
    nodes.copy_node(values, own_values);
    copy.set("x", own_values);
    nodes.add_edge(own_values, own);
  }
  move_consumer(nodes, conv_name, filter_name, own);
}

}  // namespace

void ONNXImporter::clean_filters() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record conv = nodes.node(name);
    if (is_convolution(conv)) own_shared_filter(nodes, name, conv, output_names);
  }
  PermuteScratch scratch;
  const py::list requested = importing::requested_side(trim_input_names, "trim_input_names");
  for (const std::string& name : nodes.nodes()) {
    const Record conv = nodes.node(name);
    if (!is_convolution(conv)) continue;
    placed([&] { turn_filter(nodes, conv, turned_filters_, scratch, requested, line_namer()); },
           [&] { return Place{"at node " + line_name(name) + " (" + conv.op() + ")", {name}}; });
  }
  for (const auto& [name, axes] : turned_filters_) {
    if (nodes.node(name).op() == "external") note_input_order(name, axes);
  }
}

}  // namespace zk::onnx_reader
