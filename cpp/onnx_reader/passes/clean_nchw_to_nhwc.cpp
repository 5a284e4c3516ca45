// Every four-dimensional channels-first node is rewritten channels-last
// between a transpose of each operand to channels-last and a transpose of its
// result back to channels-first; transpose folding then cancels the pairs.
#include <map>
#include <optional>

#include "core/array.h"
#include "core/errors.h"
#include "importing/graph_edits.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

using namespace pybind11::literals;

const Shape to_last = {0, 2, 3, 1};
const Shape to_first = {0, 3, 1, 2};

Shape channels_last(const Shape& shape) { return {shape[0], shape[2], shape[3], shape[1]}; }

int64_t last_axis(const std::string& node, int64_t axis) {
  for (size_t i = 0; i < to_last.size(); ++i) {
    if (to_last[i] == axis) return static_cast<int64_t>(i);
  }
  raise_value_error("Axis " + std::to_string(axis) + " of node " + node + " is not an axis of a four-dimensional tensor");
}

bool converts(const Record& node) {
  const std::string tag = node.text("format"), op = node.op();
  return tag != "none" && tag != "nhwc" && op != "transpose" && op != "external" && node.output_shape().size() == 4;
}

// The channels-first shape an operand is read in: its own when it has four
// dimensions; a known value of fewer broadcasts as if it had leading 1s, so
// it turns channels-last in that shape.
std::optional<Shape> as_four_dimensions(const Record& operand) {
  Shape shape = operand.output_shape();
  if (shape.size() == 4) return shape;
  if (shape.empty() || shape.size() > 4 || !operand.has("np_tensor")) return std::nullopt;
  shape.insert(shape.begin(), 4 - shape.size(), 1);
  return shape;
}

// True when a key of the record other than op and format names `name`.
bool still_reads(const Record& consumer, const std::string& name) {
  for (const auto& item : consumer.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == "op" || key == "format") continue;
    if (py::isinstance<py::str>(item.second) && item.second.cast<std::string>() == name) return true;
    if (!py::isinstance<py::list>(item.second)) continue;
    for (const auto& entry : item.second) {
      if (py::isinstance<py::str>(entry) && entry.cast<std::string>() == name) return true;
    }
  }
  return false;
}

bool has_quantization(const Record& node) { return node.has("quant_scale") && node.has("zero_point"); }

void copy_quantization(const Record& from, const Record& to, const py::object& axis) {
  to.set("quant_scale", from["quant_scale"]);
  to.set("zero_point", from["zero_point"]);
  to.set("quant_axis", axis);
}

class Conversion {
 public:
  Conversion(const Graph& nodes, std::string name) : nodes_(nodes), name_(std::move(name)), node_(nodes.node(name_)) {}

  void run() {
    for (const char* key : {"x", "y", "input"}) {
      if (node_.has(key)) reroute(key);
    }
    if (node_.has("values")) reroute_values();
    const Shape shape = node_.output_shape();
    const std::string post = name_ + "_post_nchw_transpose_zq";
    const Record after = nodes_.add_node(post, py::dict("op"_a = "transpose", "input"_a = name_, "axes"_a = to_first,
                                                        "datatype"_a = node_["datatype"], "format"_a = "nchw",
                                                        "output_shape"_a = shape));
    if (node_.has("quant_axis")) node_.set("quant_axis", last_axis(name_, node_.get<int64_t>("quant_axis")));
    if (has_quantization(node_)) copy_quantization(node_, after, node_["quant_axis"]);
    // A known value keeps agreeing with the shape: channels-last on the node, channels-first after it.
    if (node_.has("np_tensor")) {
      after.set("np_tensor", node_["np_tensor"]);
      node_.set("np_tensor", transpose(node_["np_tensor"], to_last));
    }
    remap_parameters();
    for (const std::string& consumer : nodes_.successors(name_)) {
      rename_operand(nodes_.node(consumer), name_, post);
      nodes_.add_edge(post, consumer);
      nodes_.remove_edge(name_, consumer);
    }
    nodes_.add_edge(name_, post);
    node_.set("format", "nhwc");
    node_.set("output_shape", channels_last(shape));
  }

 private:
  // The transpose to channels-last of a producer that needs one, made once
  // however many operands name the producer.
  std::optional<std::string> pre_transpose(const std::string& producer, const std::string& suffix) {
    if (const auto made = made_.find(producer); made != made_.end()) return made->second;
    const Record from = nodes_.node(producer);
    const std::optional<Shape> shape = as_four_dimensions(from);
    if (from.text("format") == "nhwc" || !shape) return std::nullopt;
    const std::string pre = name_ + "_pre_nchw_transpose_zq_" + suffix;
    const Record before = nodes_.add_node(pre, py::dict("op"_a = "transpose", "input"_a = producer, "axes"_a = to_last,
                                                        "datatype"_a = from["datatype"], "format"_a = "nhwc",
                                                        "output_shape"_a = channels_last(*shape)));
    nodes_.add_edge(producer, pre);
    nodes_.add_edge(pre, name_);
    if (has_quantization(from)) copy_quantization(from, before, from["quant_axis"]);
    if (from.has("np_tensor")) before.set("np_tensor", transpose(reshape(from["np_tensor"], *shape), to_last));
    made_.emplace(producer, pre);
    return pre;
  }

  void reroute(const char* key) {
    const std::string producer = node_.text(key);
    const auto pre = pre_transpose(producer, key);
    if (!pre) return;
    node_.set(key, *pre);
    drop_edge_from(producer);
  }

  void reroute_values() {
    py::list values;
    Names replaced;
    size_t index = 0;
    for (const auto& entry : node_["values"]) {
      const std::string producer = entry.cast<std::string>();
      const auto pre = pre_transpose(producer, "values" + std::to_string(index++));
      values.append(py::str(pre ? *pre : producer));
      if (pre) replaced.push_back(producer);
    }
    node_.set("values", values);
    for (const std::string& producer : replaced) drop_edge_from(producer);
  }

  void drop_edge_from(const std::string& producer) {
    if (nodes_.has_edge(producer, name_) && !still_reads(node_, producer)) nodes_.remove_edge(producer, name_);
  }

  void remap_parameters() {
    if (node_.has("axes")) {
      Shape axes;
      for (const int64_t axis : node_.ints("axes")) axes.push_back(last_axis(name_, axis));
      std::sort(axes.begin(), axes.end());
      node_.set("axes", axes);
    }
    if (node_.has("axis")) node_.set("axis", last_axis(name_, node_.get<int64_t>("axis")));
    for (const char* key : {"begin", "end", "strides"}) {
      if (!node_.has(key)) continue;
      const Shape entries = node_.ints(key);
      if (entries.size() == 4) node_.set(key, channels_last(entries));
    }
  }

  const Graph nodes_;
  const std::string name_;
  const Record node_;
  std::map<std::string, std::string> made_;
};

}  // namespace

// A conversion adds only transposes, which are never converted, and changes no
// other node's tag, so one walk over the nodes as they stood converts them all.
void ONNXImporter::clean_nchw_to_nhwc() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    if (converts(nodes.node(name))) Conversion(nodes, name).run();
  }
}

}  // namespace zk::onnx_reader
