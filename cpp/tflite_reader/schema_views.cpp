// Read-only Python views of the model's first subgraph and its operators,
// with the schema's accessor names; every position is checked.
#include "core/array.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// The view holds the importer's Python object rather than a pointer, so each call finds the
// importer through it and the view keeps the importer referenced.
struct SubGraph {
  py::object owner;
};

const TFLiteImporter& importer_of(const py::object& owner) { return owner.cast<const TFLiteImporter&>(); }

// A position at or past InputsLength raises IndexError in Python: with three inputs, position 3 is
// refused before the flatbuffer is read.
int32_t checked_input(const Operator& op, size_t position) {
  const TFLiteImporter& importer = importer_of(op.owner);
  if (position >= importer.inputs_length(op)) throw py::index_error("operator input position out of range");
  return importer.table(op).inputs()->Get(position);
}

template <class T>
py::array numpy_of(const flatbuffers::Vector<T>* values) {
  // An absent flatbuffer vector gives an empty array of length 0 instead of failing.
  if (values == nullptr) return py::array_t<T>(0);
  return py::array_t<T>(static_cast<py::ssize_t>(values->size()), values->data());
}

}  // namespace

// Operator and SubGraph methods take the schema's capitalized names, and each lambda reaches the
// importer through the view's owner.
void bind_schema_views(py::module_& m, ImporterClass& cls) {
  py::class_<Operator>(m, "Operator")
      .def_readonly("index", &Operator::index)
      .def("OpcodeIndex", [](const Operator& op) { return importer_of(op.owner).table(op).opcode_index(); })
      .def("InputsLength", [](const Operator& op) { return importer_of(op.owner).inputs_length(op); })
      .def("Inputs", &checked_input, py::arg("j"))
      .def("OutputsLength", [](const Operator& op) { return importer_of(op.owner).outputs_length(op); })
      .def("Outputs", [](const Operator& op, size_t j) { return importer_of(op.owner).output_index(op, j); },
           py::arg("j"));
  py::class_<SubGraph>(m, "SubGraph")
      .def("OperatorsLength", [](const SubGraph& g) { return importer_of(g.owner).operator_count(); })
      .def("Operators", [](const SubGraph& g, uint32_t i) { return importer_of(g.owner).operator_at(g.owner, i); },
           py::arg("j"))
      .def("TensorsLength", [](const SubGraph& g) { return importer_of(g.owner).tensor_count(); })
      .def("InputsAsNumpy", [](const SubGraph& g) { return numpy_of(importer_of(g.owner).subgraph().inputs()); })
      .def("OutputsAsNumpy", [](const SubGraph& g) { return numpy_of(importer_of(g.owner).subgraph().outputs()); });
  // Each access builds a fresh SubGraph bound to this importer object.
  cls.def_property_readonly("tflite_graph", [](const py::object& self) { return SubGraph{self}; });
  // Python callers get an Operator for an index through the same operator_at that the SubGraph
  // view uses.
  cls.def("operator_at", [](const py::object& self, uint32_t index) {
    return importer_of(self).operator_at(self, index);
  }, py::arg("index"));
}

}  // namespace zk::tflite_reader
