// For callers holding an importer: plain names for the model's inputs and
// outputs, and a transpose back to channels-first ahead of a reshape.
#include "core/say.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Maps every name to `base` alone when there is exactly one name, else to `base` plus its 1-based
// position. For example, two outputs become "output1" and "output2". Only renamings among several
// names are reported.
py::dict label_map(const py::object& names, const char* base, bool report) {
  py::dict mapping;
  const size_t count = py::len(names);
  size_t position = 0;
  for (const auto& name : names) {
    ++position;
    const std::string label = count == 1 ? std::string(base) : base + std::to_string(position);
    mapping[name] = label;
    if (report && count != 1) {
      say("Output node '" + py::str(name).cast<std::string>() + "' relabelled to '" + label + "'");
    }
  }
  return mapping;
}

// Relabels the networkx graph in place (copy=false), inputs first and then outputs. It returns
// both maps so callers can translate the old names.
py::tuple relabel_input_output(const py::object& self) {
  const py::module_ nx = import("networkx");
  const py::object graph = self.attr("nxgraph");
  const py::dict inputs = label_map(self.attr("graph").attr("inputs"), "input", false);
  nx.attr("relabel_nodes")(graph, inputs, "copy"_a = false);
  const py::dict outputs = label_map(self.attr("graph").attr("outputs"), "output", true);
  nx.attr("relabel_nodes")(graph, outputs, "copy"_a = false);
  return py::make_tuple(inputs, outputs);
}

void matmul_transpose(const py::object& self, const py::dict& node_reshape, const std::string& reshape_name) {
  const Graph graph(self.attr("nxgraph"));
  const Record reshape(node_reshape);
  const std::string producer = reshape.text("input");
  const Record source = graph.node(producer);
  // Only a producer with a rank-4 output gets a transpose; for any other rank the reshape is left
  // untouched.
  if (py::len(source["output_shape"]) != 4) return;
  const std::string name = reshape_name + "_tr";
  // The transpose's own shape is channels-first, as its layer computes it.
  const Shape shape = ints_of(source["output_shape"]);
  // Axes (0, 3, 1, 2) move the last dimension to second place, so a producer shape [1, 8, 8, 3]
  // gives the transpose [1, 3, 8, 8].
  graph.add_node(name, py::dict("op"_a = "transpose", "input"_a = producer, "axes"_a = new_list({0, 3, 1, 2}),
                                "output_shape"_a = new_list({shape[0], shape[3], shape[1], shape[2]})));
  // Both the reshape's "input" key and its edges are rewired, giving the chain producer →
  // transpose → reshape.
  reshape.set("input", py::str(name));
  graph.remove_edge(producer, reshape_name);
  graph.add_edge(producer, name);
  graph.add_edge(name, reshape_name);
}

}  // namespace

void bind_relabelling(ImporterClass& cls) {
  cls.def("relabel_input_output", &relabel_input_output);
  cls.def("matmul_transpose", &matmul_transpose, py::arg("node_reshape"), py::arg("reshape_name"));
}

}  // namespace zk::nnef_reader
