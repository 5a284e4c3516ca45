// Shape and Fill are known at import time and become constants.
#include <algorithm>

#include "core/array.h"
#include "core/placed_errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// The input's recorded shape becomes an int32 constant with no input edges. An input of [1, 224,
// 224, 3] gives the constant [1, 224, 224, 3] with shape [4].
void import_Shape(const OpFrame& frame) {
  const py::list value = copy_list(frame.input_record(0)["output_shape"]);
  const int64_t rank = static_cast<int64_t>(py::len(value));
  frame.add(frame.name(), py::dict("op"_a = "constant", "np_tensor"_a = value, "shape"_a = Shape{rank},
                                   "output_shape"_a = Shape{rank}, "dtype"_a = scalar_type("int32")));
}

// Every node from which `name` can be reached, each once.
void collect_producers(const Graph& graph, const std::string& name, Names& found) {
  // The search is depth-first over predecessors. The found list doubles as the visited set, so
  // shared ancestors are listed once and the recursion ends.
  for (const std::string& producer : graph.predecessors(name)) {
    if (std::find(found.begin(), found.end(), producer) != found.end()) continue;
    found.push_back(producer);
    collect_producers(graph, producer, found);
  }
}

// Removes what fed the folded node `name`, except producers that other
// layers still read; the node itself keeps no input.
void drop_producers(const Graph& graph, const std::string& name) {
  Names producers;
  collect_producers(graph, name, producers);
  Names removed{name};
  for (const std::string& producer : producers) {
    const Names consumers = graph.successors(producer);
    // A producer is removed only when every one of its consumers is already marked for removal. In
    // a chain A → B → fill, B goes first because it feeds only fill, and then A follows because B
    // is marked.
    const bool only_feeds_fill = std::all_of(consumers.begin(), consumers.end(), [&](const std::string& consumer) {
      return std::find(removed.begin(), removed.end(), consumer) != removed.end();
    });
    if (only_feeds_fill) removed.push_back(producer);
  }
  // Cutting every incoming edge leaves the folded node with no inputs even when a producer is
  // kept.
  for (const std::string& producer : graph.predecessors(name)) graph.remove_edge(producer, name);
  // The node itself is dropped from the list so that it survives remove_nodes_from.
  removed.erase(removed.begin());
  graph.object().attr("remove_nodes_from")(removed);
}

void import_Fill(const OpFrame& frame) {
  const std::string name = frame.importer().gen_name(frame.name());
  const auto [dims_name, dims] = frame.producer(0);
  const auto [value_name, value] = frame.known_producer(1, "fill value");
  // The dims are read entry by entry from the Pack that gives them.
  if (!dims.has("_values")) {
    raise_placed_key_error(py::str("_values"), "Fill " + frame.name() + " reads its dims from " + dims_name +
                                                   ", which no Pack gives; only dims a Pack gives convert");
  }
  // The node is first added with edges from the dims and the value, so drop_producers can find
  // them as predecessors. Its record is rewritten as a constant afterwards.
  frame.add(name, py::dict("op"_a = "constant"), {dims_name, value_name});
  Shape shape;
  for (const auto& entry : dims["_values"]) {
    const py::object evaluated = value_of(frame.self(), py::reinterpret_borrow<py::dict>(entry));
    // Each Pack entry is evaluated, and its first element is taken as one dimension.
    shape.push_back(integer_of(first_element(evaluated)));
  }
  frame.make_room(name, shape, 4);
  const py::object fill_value = first_element(value["np_tensor"]);
  // The array is always float32 and is filled with the first element of the fill value. The
  // record's dtype is copied from the value node.
  const py::object array = np_call("full", shape, fill_value, py::arg("dtype") = scalar_type("float32"));
  const py::object element_type = value["dtype"];
  // Producers are dropped before the record is rewritten, and the node's op and shape attributes
  // are then replaced in place.
  drop_producers(frame.graph(), name);
  const Record record = frame.graph().node(name);
  const py::object target = py::cast(shape);
  record.set("op", py::str("constant"));
  record.set("output_shape", target);
  record.set("shape", target);
  record.set("dtype", element_type);
  record.set("np_tensor", array);
}

}  // namespace

void bind_shape_fill_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_Shape", &import_Shape}, {"import_Fill", &import_Fill}});
}

}  // namespace zk::mmdnn_reader
