// Constants and convolutions turned channels-last: [1, N] constants read as N
// values lose their leading 1; filters go from (out, in per group, h, w) to
// (h, w, in, out), or (h, w, channels, 1) for depthwise convolutions.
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

}  // namespace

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
