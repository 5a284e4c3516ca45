// Convolution filters go from the TFLite layout [O, H, W, I] to [H, W, I, O]
// (depthwise [1, H, W, C] to [H, W, C, 1], or to [H, W, 1, C] over one input
// channel; grouped [O, H, W, I/groups] to [H, W, O, I/groups]); a quantized
// axis moves with them. A filter an input cut made a model input is fed in
// that order, as a line says.
#include <algorithm>
#include <unordered_set>

#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "importing/graph_edits.h"
#include "importing/input_order.h"
#include "importing/shape_math.h"
#include "tflite_reader/handlers/shaping_steps.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
namespace {

const Shape t_axis = {1, 2, 3, 0};
// A depthwise filter over one input channel, [1, H, W, C], serves a groups-1
// convolution: it takes that convolution's layout, [H, W, 1, C]. A grouped
// filter keeps its outputs before its inputs, as depthwise filters have them.
const Shape kernel_first_axes = {1, 2, 0, 3};

int64_t moved_axis(const std::string& filter, const Shape& axes, int64_t axis) {
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i] == axis) return static_cast<int64_t>(i);
  }
  raise_value_error("Filter " + filter + " is quantized along axis " + std::to_string(axis) +
                    ", which a four-dimensional filter lacks");
}

void rearrange(const std::string& name, const Record& filter, const Shape& axes) {
  const py::array permuted = np_call("ascontiguousarray", transpose(filter["np_tensor"], axes));
  filter.set("np_tensor", permuted);
  filter.set("output_shape", array_shape(permuted));
  if (filter.has("quant_axis")) filter.set("quant_axis", moved_axis(name, axes, filter.get<int64_t>("quant_axis")));
}

bool reads_as_filter(const Record& reader, const std::string& filter) {
  return (reader.op() == "conv" || reader.op() == "transpose_conv") && reader.text("filter") == filter;
}

// A filter fed as a model input is written in the convolutions' order. Every
// other reader reads the model's order back through a transpose of the input,
// so that all read what is fed.
void turn_fed_filter(const TFLiteImporter& importer, const Graph& nodes, const std::string& name, const Shape& axes) {
  const Record filter = nodes.node(name);
  const Shape own = filter.output_shape();
  Names others;
  for (const std::string& reader : nodes.successors(name)) {
    if (!reads_as_filter(nodes.node(reader), name)) others.push_back(reader);
  }
  if (!others.empty()) {
    Shape back(axes.size());
    for (size_t i = 0; i < axes.size(); ++i) back[static_cast<size_t>(axes[i])] = static_cast<int64_t>(i);
    const std::string model_order = nodes.unused_name(name + "_zq_model_order");
    const Record node =
        nodes.add_node(model_order, shaping::transpose_record(name, back, filter["datatype"], own));
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
      if (filter.has(key)) node.set(key, filter[key]);
    }
    nodes.add_edge(name, model_order);
    for (const std::string& reader : others) move_consumer(nodes, reader, name, model_order);
    importer.show_made(model_order, name);
  }
  const Shape held = importing::permuted(own, axes);
  filter.set("output_shape", held);
  if (filter.has("quant_axis")) filter.set("quant_axis", moved_axis(name, axes, filter.get<int64_t>("quant_axis")));
  if (importing::order_needs_line(axes)) importing::say_input_order(importer.shown_name(name), held, axes);
}

// A groups-1 convolution whose filter has the depthwise form: one leading
// entry and the output channels last (more than one, or both layouts agree).
bool depthwise_over_one_channel(const Record& conv, const Record& filter) {
  if (conv.op() != "conv" || !conv.has("groups") || conv.get<int64_t>("groups") != 1) return false;
  const Shape shape = filter.output_shape();
  const Shape out = conv.output_shape();
  return shape.size() == 4 && !out.empty() && shape[0] == 1 && shape[3] == out.back() && shape[3] != 1;
}

// A CONV_2D filter [O, H, W, I/groups] of more than one group; a depthwise
// filter has one leading entry.
bool grouped(const Record& conv, const Record& filter) {
  if (conv.op() != "conv" || !conv.has("groups") || conv.get<int64_t>("groups") == 1) return false;
  const Shape shape = filter.output_shape();
  return shape.size() == 4 && shape[0] != 1;
}

// Whether the file holds the filter `name` as the model declares it elsewhere
// too: a model output, or a tensor a layer other than a convolution reads.
bool held_as_declared(const Graph& nodes, const py::list& outputs, const std::string& name) {
  if (outputs.contains(py::str(name))) return true;
  const Names readers = nodes.successors(name);
  return std::any_of(readers.begin(), readers.end(),
                     [&](const std::string& reader) { return !reads_as_filter(nodes.node(reader), name); });
}

// The convolutions that read `name` read a copy of their own, which they turn.
std::string own_filter(const Graph& nodes, const std::string& conv, const std::string& name) {
  const std::string own = nodes.unused_name(conv + "_zq_filter");
  nodes.copy_node(name, own);
  for (const std::string& reader : nodes.successors(name)) {
    if (reads_as_filter(nodes.node(reader), name)) move_consumer(nodes, reader, name, own);
  }
  return own;
}

}  // namespace

void TFLiteImporter::clean_filters() {
  const Graph nodes = graph();
  std::unordered_set<std::string> cleaned;
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    const std::string op = record.op();
    if (op != "conv" && op != "transpose_conv") continue;
    std::string filter_name = record.text("filter");
    const std::string given_op = nodes.node(filter_name).op();
    const bool fed = given_op == "external" && input_names.contains(py::str(filter_name));
    if (given_op != "constant" && !fed) {
      refuse_filter_from_cut(name, filter_name);
      say(messages::filter_not_constant, shown_name(name));
      continue;
    }
    // A fed filter is turned in place: its other readers read it back through a transpose.
    if (!fed && held_as_declared(nodes, output_names, filter_name)) filter_name = own_filter(nodes, name, filter_name);
    const Record filter = nodes.node(filter_name);
    if (!cleaned.insert(filter_name).second) continue;
    const bool kernel_first = depthwise_over_one_channel(record, filter) || grouped(record, filter);
    const Shape& axes = kernel_first ? kernel_first_axes : t_axis;
    if (fed) {
      turn_fed_filter(*this, nodes, filter_name, axes);
    } else {
      rearrange(filter_name, filter, axes);
    }
    turned_filters_[filter_name] = axes;
  }
}

}  // namespace zk::tflite_reader
