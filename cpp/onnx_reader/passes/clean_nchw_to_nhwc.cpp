// Channels-first nodes become channels-last, one node at a time: its 4-D data
// operands are read through a transpose to channels-last, its shape and axis
// parameters are rewritten, and a transpose back to channels-first feeds its
// consumers. clean_transpose then cancels the pairs this leaves.
#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "core/array.h"
#include "importing/graph_edits.h"
#include "importing/listed_names.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/passes/transpose_node.h"

namespace zk::onnx_reader {
namespace {

const Shape to_last = {0, 2, 3, 1};
const Shape to_first = {0, 3, 1, 2};

int64_t last_axis(int64_t axis) {
  const auto found = std::find(to_last.begin(), to_last.end(), axis);
  return found == to_last.end() ? axis : static_cast<int64_t>(found - to_last.begin());
}

// Quantization with a scale for each entry along its axis (a single scale reads no axis).
bool scaled_per_entry(const Record& node) { return py::len(np_call("ravel", node["quant_scale"])) > 1; }

Shape permuted(const Shape& shape) { return {shape[0], shape[2], shape[3], shape[1]}; }

bool has_quantization(const Record& node) { return node.has("quant_scale") && node.has("zero_point"); }

// The nodes this pass made channels-last. Another node tagged "nhwc" was tagged
// so by a Transpose: it holds the model's own dimension order.
using Turned = std::set<std::string>;

class Conversion {
 public:
  Conversion(const Graph& nodes, std::string name, Turned& turned)
      : nodes_(nodes), name_(std::move(name)), node_(nodes.node(name_)), turned_(turned) {}

  void run() {
    const Shape shape = node_.output_shape();
    const std::string post = name_ + "_post_nchw_transpose_zq";
    for (const char* key : {"x", "y", "input"}) {
      if (node_.has(key)) node_.set(key, operand(node_.text(key), key));
    }
    if (node_.has("values")) {
      Names values = node_.names("values");
      for (size_t i = 0; i < values.size(); ++i) values[i] = operand(values[i], "values" + std::to_string(i));
      node_.set("values", values);  // a new list: records may share the old one
    }
    const Names consumers = nodes_.successors(name_);
    const Record transpose = add_transpose(nodes_, post, name_, to_first, node_["datatype"], "nchw", shape);
    const py::object first_axis = node_.has("quant_axis") ? node_["quant_axis"] : py::none();
    if (node_.has("quant_axis")) node_.set("quant_axis", last_axis(node_.get<int64_t>("quant_axis")));
    if (has_quantization(node_)) copy_quantization(node_, transpose);
    // Several scales lie along the channels-first axis in the transpose back.
    if (has_quantization(node_) && scaled_per_entry(node_)) transpose.set("quant_axis", first_axis);
    rewrite_parameters();
    for (const std::string& consumer : consumers) move_consumer(nodes_, consumer, name_, post);
    nodes_.add_edge(name_, post);
    turned_.insert(name_);
    node_.set("format", "nhwc");
    node_.set("output_shape", permuted(shape));
    // A value the handler computed follows its node's layout.
    if (node_.has("np_tensor")) node_.set("np_tensor", transpose_value(node_["np_tensor"]));
  }

 private:
  static py::object transpose_value(const py::object& value) { return np_call("transpose", value, to_last); }

  // The name N reads a producer by: a transpose to channels-last when the producer
  // is 4-D and not already channels-last. A producer read twice gets one transpose.
  std::string operand(const std::string& producer, const std::string& key) {
    const Record source = nodes_.node(producer);
    Shape shape = source.output_shape();
    // An operand of fewer dimensions broadcasts channels-first; as 4-D it can turn.
    const bool broadcast = shape.size() < 4 && key != "input";
    if (broadcast) shape.insert(shape.begin(), 4 - shape.size(), 1);
    if (turned_.count(producer) != 0 || shape.size() != 4) return producer;
    if (const auto made = made_.find(producer); made != made_.end()) return made->second;
    std::string from = producer;
    if (broadcast && !source.has("np_tensor")) {
      from = reshaped(producer, source, shape, key);
      if (turned_.count(from) != 0) return from;
    }
    const std::string pre = name_ + "_pre_nchw_transpose_zq_" + key;
    const Record transpose = add_transpose(nodes_, pre, from, to_last, source["datatype"], "nhwc", permuted(shape));
    nodes_.add_edge(from, pre);
    link(producer, pre);
    // A dequantize's parameters are those of the integers it reads, not of its values.
    if (has_quantization(source) && source.op() != "dequant") copy_quantization(source, transpose);
    // Channels-last data is quantized along the axis its channels-first axis went to.
    if (!broadcast && transpose.has("quant_axis") && scaled_per_entry(transpose)) {
      transpose.set("quant_axis", last_axis(transpose.get<int64_t>("quant_axis")));
    }
    if (source.has("np_tensor")) transpose.set("np_tensor", transpose_value(reshape(source["np_tensor"], shape)));
    made_[producer] = pre;
    return pre;
  }

  // N reads `operand` in place of `producer`.
  void link(const std::string& producer, const std::string& operand) const {
    nodes_.add_edge(operand, name_);
    if (nodes_.has_edge(producer, name_)) nodes_.remove_edge(producer, name_);
  }

  // An operand known only at run time, reshaped to its 4-D `shape`; where the
  // reshape keeps the element order it goes to channels-last at once.
  std::string reshaped(const std::string& producer, const Record& source, const Shape& shape, const std::string& key) {
    const bool last = importing::order_kept_channels_last(shape);
    const std::string name = name_ + "_zq_broadcast_" + key;
    const Record reshape =
        nodes_.add_node(name, reshape_record(producer, source["datatype"], last ? permuted(shape) : shape));
    nodes_.add_edge(producer, name);
    if (has_quantization(source)) copy_quantization(source, reshape);
    if (!last) return name;
    reshape.set("format", "nhwc");
    link(producer, name);
    turned_.insert(name);
    made_[producer] = name;
    return name;
  }

  void rewrite_parameters() const {
    if (node_.has("axes")) rewrite_axes();
    if (node_.has("axis")) node_.set("axis", last_axis(node_.get<int64_t>("axis")));
    // Lists of one entry per dimension: slice bounds without axes, a pad's amounts.
    for (const char* key : {"begin", "end", "strides", "head", "tail"}) {
      if (!node_.has(key) || node_.ints(key).size() != 4 || listed_per_axis(key)) continue;
      node_.set(key, permuted(node_.ints(key)));
    }
  }

  // Slice bounds given one per entry of the node's axes.
  bool listed_per_axis(const char* key) const {
    return node_.has("axes") && node_.ints(key).size() == node_.ints("axes").size();
  }

  // The axes are mapped and sorted; bounds given per axis keep their axis. A
  // transpose's axes are mapped and put in channels-last order instead: it
  // reads its input channels-last and gives its result so.
  void rewrite_axes() const {
    Shape axes = node_.ints("axes");
    for (auto& axis : axes) axis = last_axis(axis);
    if (node_.op() == "transpose") return node_.set("axes", permuted(axes));
    std::vector<size_t> order(axes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return axes[a] < axes[b]; });
    for (const char* key : {"begin", "end", "strides"}) {
      if (node_.has(key) && listed_per_axis(key)) node_.set(key, by_order(node_.ints(key), order));
    }
    node_.set("axes", by_order(axes, order));
  }

  static Shape by_order(const Shape& values, const std::vector<size_t>& order) {
    Shape result;
    for (const size_t i : order) result.push_back(values[i]);
    return result;
  }

  const Graph& nodes_;
  std::string name_;
  Record node_;
  Turned& turned_;
  std::map<std::string, std::string> made_;
};

// A reshape keeps the element order of its input. Turned channels-last it
// computes the same only where both layouts order its input and its output
// alike, or where it keeps batch and channels and regroups the image alone;
// any other reshape reads and writes channels-first data, so a channel shuffle
// through 5-D keeps its element order.
bool reshape_converts(const Graph& nodes, const Record& reshape, const Turned& turned) {
  // A known value is turned with its node.
  if (reshape.has("np_tensor")) return true;
  const Record producer = nodes.node(reshape.text("input"));
  if (reshape.has("base_shape") || producer.has("base_shape")) return false;
  const Shape out = reshape.output_shape();
  const Shape in = producer.output_shape();
  // Such an input gets no transpose: the reshape reads it as it is.
  using importing::order_kept_channels_last;
  if (in.size() != 4 || turned.count(reshape.text("input")) != 0) return order_kept_channels_last(out);
  return (in[0] == out[0] && in[1] == out[1]) || (order_kept_channels_last(in) && order_kept_channels_last(out));
}

// A matrix product multiplies its last two axes whatever their tag; a node of
// more than four dimensions holds them in the model's order, and so does any
// but a reshape that reads data held in more than four (a reduction to four
// dimensions counts its axes in them). A transpose turns only as a model
// output tagged channels-first, which is then written channels-last as any
// other channels-first one.
bool converts(const Graph& nodes, const Record& node, const Turned& turned, bool output) {
  const std::string format = node.text("format");
  const std::string op = node.op();
  const bool transpose_kept = op == "transpose" && !(output && format == "nchw");
  const bool skipped = format == "none" || format == "nhwc" || transpose_kept || op == "external" ||
                       op == "matmul" || node.has("base_shape");
  if (skipped || node.output_shape().size() != 4) return false;
  if (op == "reshape") return reshape_converts(nodes, node, turned);
  return !node.has("input") || nodes.node(node.text("input")).output_shape().size() <= 4;
}

}  // namespace

// Conversions add only transposes, none a model output, so never converted: one walk in
// insertion order meets every node a rescan after each conversion would.
void ONNXImporter::clean_nchw_to_nhwc() {
  const Graph nodes = graph();
  const importing::ListedNames outputs(output_names);
  Turned turned;
  for (const std::string& name : nodes.nodes()) {
    if (converts(nodes, nodes.node(name), turned, outputs.contains(name))) Conversion(nodes, name, turned).run();
  }
}

}  // namespace zk::onnx_reader
