// Steps on the caller's graph before any table is written: copy layers and the
// validation of quantization scales.
#include <algorithm>
#include <cmath>

#include "core/array.h"
#include "core/errors.h"
#include "core/graph.h"
#include "core/say.h"
#include "model_writer/bindings.h"
#include "model_writer/element_types.h"

namespace zk {
namespace {

// Element types whose arrays the tensor writer stores as they are.
bool storable(const std::string& element_type) {
  return element_type == "uint8" || element_type == "int8" || element_type == "int16" || element_type == "int32" ||
         element_type == "float32";
}

// A copy target starts as zeros of its own element type where a variable can
// carry that type, else float32.
const char* zero_type(const Record& target) {
  if (!target.has("datatype")) return "float32";
  const ElementType* element_type = element_type_of(target["datatype"]);
  return element_type != nullptr && storable(element_type->name) ? element_type->name : "float32";
}

// The copy node's name; a later copy of the same source, or a node already using
// the name, gets a numbered one so that no copy overwrites another node.
std::string copy_node_name(const Graph& graph, const std::string& source) {
  const std::string base = "zq_" + source + "_copy";
  std::string name = base;
  for (int suffix = 1; graph.has(name); ++suffix) name = base + "_" + std::to_string(suffix);
  return name;
}

void add_copy_pair(const Graph& graph, const py::object& tensor_dict, const py::object& save_layers,
                   const py::handle& pair) {
  const std::string source = py::str(pair[py::int_(0)]);
  const std::string target = py::str(pair[py::int_(1)]);
  for (const auto& name : {source, target}) {
    if (!graph.has(name)) {
      say("Unable to add copy for %s, it does not exist in the graph", name);
      return;
    }
  }
  const Record source_node = graph.node(source);
  const Record target_node = graph.node(target);
  const std::string target_op = target_node.op();
  if (target_op != "constant" && target_op != "external") {
    say("Unable to add copy for %s, target is not a constant or external", target);
    return;
  }
  if (source_node.output_shape() != target_node.output_shape()) {
    say("Unable to add copy for %s, shape mistmatch", source);
    return;
  }
  target_node.set("op", "variable");
  tensor_dict[py::str(target)] = np_call("zeros", py::cast(target_node.output_shape()), dtype(zero_type(target_node)));
  if (!save_layers.contains(py::str(target))) save_layers.attr("append")(py::str(target));
  const std::string copy = copy_node_name(graph, source);
  py::dict record;
  record["op"] = "copy";
  record["input"] = source;
  record["target"] = target;
  record["output_shape"] = source_node["output_shape"];
  graph.add_node(copy, record);
  graph.add_edge(source, copy);
}

void add_copy(const py::object& self) {
  py::object export_graph = self.attr("graph");
  const Graph graph(export_graph.attr("dz_nx_graph"));
  const py::object tensor_dict = export_graph.attr("tensor_dict");
  const py::object save_layers = self.attr("save_layers");
  for (const auto& pair : self.attr("copy_layers")) add_copy_pair(graph, tensor_dict, save_layers, pair);
}

void check_scales(const Record& node) {
  // numpy's float64 conversion (as asarray makes it), read in place.
  const py::array_t<double, py::array::c_style | py::array::forcecast> scales(node["quant_scale"]);
  const double* first = scales.data();
  const double* last = first + scales.size();
  if (!std::all_of(first, last, [](double scale) { return std::isfinite(scale); })) {
    raise_value_error("Model contains NaN/Inf scale values");
  }
  if (std::any_of(first, last, [](double scale) { return scale < 0; })) {
    raise_value_error("Model contains negative scale values");
  }
}

void validate_model(const py::object& self) {
  const Graph graph(self.attr("graph").attr("dz_nx_graph"));
  for (const auto& name : graph.nodes()) {
    const Record node = graph.node(name);
    if (!node.has("quant_scale")) continue;
    placed([&] { check_scales(node); },
           [&] { return node_place(name, py::str(node["op"])); });
  }
}

}  // namespace

void bind_model_checks(py::class_<ZorvaneExporter>& cls) {
  cls.def("add_copy", [](py::object self) { add_copy(self); });
  cls.def("validate_model", [](py::object self) { validate_model(self); });
}

}  // namespace zk
