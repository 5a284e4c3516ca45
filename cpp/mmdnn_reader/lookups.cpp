// Node lookup and naming: IR input strings to import-graph names and records,
// with producers imported on demand.
#include <algorithm>

#include "core/errors.h"
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {
namespace {


// Everything before the first colon, or the whole name when there is none: "split:1" gives
// "split".
std::string cut_at_colon(const std::string& name) { return name.substr(0, name.find(':')); }

// The name an alias stands for, or the name itself.
std::string resolve_alias(const py::object& node_alias, const std::string& name) {
  const py::str key(name);
  // An alias resolves one step only; an alias of an alias is not followed.
  if (!node_alias.contains(key)) return name;
  return py::str(node_alias[key]).cast<std::string>();
}

}  // namespace

// Guards one on-demand import: Python's recursion limit bounds a deep chain of
// producers, and a producer that needs itself is refused.
class OnDemandImport {
 public:
  OnDemandImport(const MMdnnImporter& importer, const std::string& name) : importer_(importer) {
    auto& active = importer_.importing_;
    if (std::find(active.begin(), active.end(), name) != active.end()) {
      raise_value_error("The IR graph has a cycle through node " + name);
    }
    // Past Python's recursion limit this sets RecursionError, which the throw carries out; the
    // name is not yet pushed, so nothing needs undoing.
    if (Py_EnterRecursiveCall(" while importing IR producers on demand")) throw py::error_already_set();
    active.push_back(name);
  }
  // Pops the name pushed in the constructor; guards nest, so the last name pushed is this one's.
  ~OnDemandImport() {
    importer_.importing_.pop_back();
    Py_LeaveRecursiveCall();
  }
  // A copy would pop the list and leave the recursion depth a second time.
  OnDemandImport(const OnDemandImport&) = delete;
  OnDemandImport& operator=(const OnDemandImport&) = delete;

 private:
  const MMdnnImporter& importer_;
};

std::string MMdnnImporter::without_read_suffix(std::string name) const {
  const std::string read = node_name_read.cast<std::string>();
  // A suffix test against node_name_read, which Python may reassign; a name that is only the
  // suffix comes out empty.
  const bool ends_in_read =
      name.size() >= read.size() && name.compare(name.size() - read.size(), read.size(), read) == 0;
  if (ends_in_read) name.resize(name.size() - read.size());
  return name;
}

std::string MMdnnImporter::gen_name(const std::string& input) const {
  // The alias is resolved first and then the suffix is stripped, so "conv/weights/read" becomes
  // "conv/weights".
  std::string name = without_read_suffix(resolve_alias(node_alias, input));
  // Output i of a split or unpack is a node of its own, named with ":" and i.
  if (!graph_view().has(name)) name = cut_at_colon(name);
  // Only a leading caret marks a control input, and then every caret in the name is removed.
  if (!name.empty() && name[0] == '^') name.erase(std::remove(name.begin(), name.end(), '^'), name.end());
  const Graph import_graph = graph_view();
  if (import_graph.has(name)) {
    const Record record = import_graph.node(name);
    // An identity answers with the name of the node it passes on, one step only.
    if (record.has("op") && py::str(record["op"]).cast<std::string>() == "idn") return record.text("x");
  }
  return name;
}

std::string MMdnnImporter::get_dnn_node_input(const py::handle& dnn_node, size_t idx) {
  const py::object inputs = dnn_node.attr("input");
  if (idx >= py::len(inputs)) {
    raise_assertion_error("Bad index for accessing dnn node " + dnn_node.attr("name").cast<std::string>() +
                          " op input " + std::to_string(idx));
  }
  return inputs[py::int_(idx)].cast<std::string>();
}

Record MMdnnImporter::get_node_by_name(const std::string& node_name) const {
  // Here the suffix is stripped before the alias is resolved, the reverse of gen_name.
  const std::string name = resolve_alias(node_alias, without_read_suffix(node_name));
  const Graph import_graph = graph_view();
  if (!import_graph.has(name)) raise_assertion_error("Graph doesn't contain required node: " + name);
  return import_graph.node(name);
}

Record MMdnnImporter::get_node_from_graph(const py::object& self, const py::handle& dnn_node, size_t idx) const {
  const std::string written = get_dnn_node_input(dnn_node, idx);
  // The colon part is cut for the lookup but kept in written for the check further down.
  const std::string name = without_read_suffix(cut_at_colon(written));
  Record record;
  try {
    record = get_node_by_name(name);
  } catch (py::error_already_set& error) {
    // Only a missing node is taken as a producer not yet imported; other errors go up.
    if (!error.matches(PyExc_AssertionError)) throw;
    for (const auto& ir_node : graph.attr("node")) {
      // The matching IR node runs through the importer's own handler under the guard; when no node
      // matches or its op is empty, the second lookup raises.
      if (ir_node.attr("name").cast<std::string>() != name) continue;
      const std::string op = ir_node.attr("op").cast<std::string>();
      if (!op.empty()) {
        OnDemandImport guard(*this, name);
        placed([&] { own_handler(self, op)(ir_node); }, [&] { return ir_node_place(ir_node); });
      }
      break;
    }
    record = get_node_by_name(name);
  }
  // A split or unpack output has its own node named with the colon, and that node is preferred
  // when it exists.
  if (written != name && graph_view().has(written)) record = graph_view().node(written);
  if (record.has("op") && py::str(record["op"]).cast<std::string>() == "idn") {
    record = get_node_by_name(record.text("x"));
  }
  return record;
}

void bind_lookups(ImporterClass& cls) {
  cls.def("gen_name", &MMdnnImporter::gen_name, py::arg("name"))
      .def_static("get_dnn_node_input", &MMdnnImporter::get_dnn_node_input, py::arg("dnn_node"), py::arg("idx"))
      .def("get_node_by_name", [](const MMdnnImporter& importer, const std::string& node_name) {
        return importer.get_node_by_name(node_name).dict();
      }, py::arg("node_name"))
      .def("get_node_from_graph", [](const py::object& self, const py::object& dnn_node, size_t idx) {
        return self.cast<const MMdnnImporter&>().get_node_from_graph(self, dnn_node, idx).dict();
      }, py::arg("dnn_node"), py::arg("idx"));
}

}  // namespace zk::mmdnn_reader
