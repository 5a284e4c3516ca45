// Constants and convolutions turned channels-last: [1, N] constants read as N
// values lose their leading 1; filters go from (out, in per group, h, w) to
// (h, w, in, out), or (h, w, channels, 1) for depthwise convolutions.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

void turn_filter(const Record& filter, const Shape& order) {
  const py::object shape = filter["shape"];
  py::list turned;
  for (int64_t index : order) turned.append(shape[py::int_(index)]);
  filter.set("shape", turned);
  filter.set("output_shape", turned);
  filter.set("np_tensor", transpose(filter["np_tensor"], order));
}

// Keys under which a reader takes a [1, N] constant as its N values.
constexpr const char* kValueKeys[] = {"bias", "mean", "variance", "offset", "scale"};
// Operations that broadcast a [1, N] operand as N values where another operand
// has the result's rank (against a higher rank it takes that rank first).
bool broadcasts(const std::string& op) { return op == "add_n" || listed(kBroadcastingOps, op); }

bool names_operand(const py::handle& value, const std::string& operand) {
  if (is_text(value)) return value.cast<std::string>() == operand;
  if (!py::isinstance<py::list>(value)) return false;
  for (const auto& item : value) {
    if (is_text(item) && item.cast<std::string>() == operand) return true;
  }
  return false;
}

bool another_operand_has_its_rank(const Graph& graph, const std::string& reader, const std::string& operand) {
  const size_t rank = py::len(graph.node(reader)["output_shape"]);
  for (const auto& other : graph.predecessors(reader)) {
    if (other != operand && py::len(graph.node(other)["output_shape"]) == rank) return true;
  }
  return false;
}

bool reads_as_values(const Graph& graph, const std::string& reader, const std::string& operand) {
  const Record node = graph.node(reader);
  for (const auto& item : node.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (key == "op" || !names_operand(item.second, operand) || listed(kValueKeys, key)) continue;
    if (!broadcasts(node.op()) || !another_operand_has_its_rank(graph, reader, operand)) return false;
  }
  return true;
}

}  // namespace

bool aligns_from_the_end_differently(const Shape& shape, size_t rank) {
  return shape.size() < rank && std::any_of(shape.begin(), shape.end(), [](int64_t extent) { return extent != 1; });
}

bool read_as_values(const Graph& graph, const std::string& name) {
  const Names readers = graph.successors(name);
  return !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const std::string& reader) {
    return reads_as_values(graph, reader, name);
  });
}

void convert_variable(const Record& node) {
  const py::object shape = node["shape"];
  if (py::len(shape) != 2 || !py::object(shape[py::int_(0)]).equal(py::int_(1))) return;
  py::list flat;
  flat.append(shape[py::int_(1)]);
  node.set("shape", flat);
  if (node.has("np_tensor")) node.set("np_tensor", py::object(node["np_tensor"][py::int_(0)]));
  if (node.has("output_shape")) node.set("output_shape", flat);
}

// Convolutions other than 2-D, or over a filter without data, keep their records.
void convert_conv(const py::object& self, const Record& node, Converted& filters) {
  const Graph graph(self.attr("nxgraph"));
  const std::string filter_name = node.text("filter");
  const Record filter = graph.node(filter_name);
  const Record input = graph.node(node.text("input"));
  if (py::len(node["output_shape"]) != 4 || py::len(filter["shape"]) != 4 || !filter.has("np_tensor")) return;
  node.set("output_shape", convert_format_list(node["output_shape"], "nchw", "nhwc"));
  const int64_t channels = as_int(input["output_shape"][py::int_(3)]);
  // groups 0 is one group per channel; over one channel that is a plain convolution.
  const int64_t groups = as_int(node["groups"]) == 0 ? channels : as_int(node["groups"]);
  const bool depthwise = groups == channels && groups != 1;
  node.set("groups", groups);
  if (!filters.insert(filter_name).second) return;
  turn_filter(filter, {2, 3, 1, 0});
  const Shape turned = ints_of(filter["shape"]);
  if (turned[2] != channels && !(turned[2] == 1 && channels == turned[3])) {
    raise_assertion_error("Zorvane does not support grouped convolutions that are not depthwise.");
  }
  if (depthwise) turn_filter(filter, {0, 1, 3, 2});
}

void bind_node_conversions(ImporterClass& cls) {
  cls.def_static("convert_variable", [](const py::dict& node) { convert_variable(Record(node)); }, py::arg("node"));
  cls.def("convert_conv", [](py::object self, const py::dict& node) {
    Converted filters;
    convert_conv(self, Record(node), filters);
  }, py::arg("node"));
}

}  // namespace zk::nnef_reader
