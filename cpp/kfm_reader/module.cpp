// zorvane_kfm.kfm_reader: KFMImporter and the read-only views of a verified
// model file that its handlers receive.
#include "core/arguments.h"
#include "core/collector.h"
#include "core/errors.h"
#include "kfm_reader/importer.h"

namespace kfm {
namespace {

// Python-facing element access: an absent vector or an out-of-range position raises IndexError.
template <class T>
typename flatbuffers::Vector<T>::return_type element(const flatbuffers::Vector<T>* vector, size_t j) {
  if (!has_element(vector, j)) zk::raise_index_error("vector index out of range");
  return vector->Get(static_cast<flatbuffers::uoffset_t>(j));
}

// A vector field of a parameter tensor; a missing parameter has none.
template <class Field>
auto tensor_field(const TensorView& tensor, Field field) -> decltype(field(tensor.table())) {
  return tensor.table() == nullptr ? nullptr : field(tensor.table());
}

// FlatBuffers-style accessors for Python. The LayerView methods Name, ShapeAsNumpy and Inputs read
// the table directly: nothing is charged, the name is not UTF-8 checked, and Inputs does not apply
// the earlier-layer rule.
void bind_views(py::module_& m) {
  py::class_<ModelView>(m, "ModelView")
      .def("LayersLength", [](const ModelView& model) { return model.file->layer_count(); })
      .def("Layers", [](const ModelView& model, size_t i) { return LayerView(model.file, i); }, py::arg("j"));

  py::class_<LayerView>(m, "LayerView")
      .def("Name", [](const LayerView& layer) { return raw_bytes(layer.table().name()); })
      .def("Type", &LayerView::type_code)
      .def("ShapeAsNumpy", [](const LayerView& layer) { return int_array(layer.table().shape()); })
      .def("InputsLength", &LayerView::input_count)
      .def("Inputs", [](const LayerView& layer, size_t j) { return element(layer.table().inputs(), j); },
           py::arg("j"))
      .def("ParamsLength", &LayerView::param_count)
      .def(
          "Params",
          [](const LayerView& layer, size_t k) {
            // Unlike LayerView::param, which gives an empty tensor past the end, Python callers
            // get IndexError.
            if (k >= layer.param_count()) zk::raise_index_error("parameter index out of range");
            return layer.param(k);
          },
          py::arg("j"));

  py::class_<TensorView>(m, "TensorView")
      .def("Name",
           [](const TensorView& tensor) {
             return raw_bytes(tensor_field(tensor, [](const fbs::Tensor* t) { return t->name(); }));
           })
      .def("ShapeAsNumpy", &TensorView::shape_array)
      .def("DataF32AsNumpy", &TensorView::float_data)
      .def(
          "DataF32",
          [](const TensorView& tensor, size_t j) {
            return element(tensor_field(tensor, [](const fbs::Tensor* t) { return t->data_f32(); }), j);
          },
          py::arg("j"))
      .def(
          "DataI16",
          [](const TensorView& tensor, size_t j) {
            return element(tensor_field(tensor, [](const fbs::Tensor* t) { return t->data_i16(); }), j);
          },
          py::arg("j"))
      .def(
          "DataStr",
          [](const TensorView& tensor, size_t j) {
            return raw_bytes(element(tensor_field(tensor, [](const fbs::Tensor* t) { return t->data_str(); }), j));
          },
          py::arg("j"));
}

void bind_importer(py::module_& m) {
  // dynamic_attr lets Python code set extra attributes on importer instances.
  ImporterClass cls(m, "KFMImporter", py::dynamic_attr());
  cls.def(py::init<const py::object&>(), py::arg("filename"));
  zk::refuse_other_arguments(cls, "KFMImporter", {"filename"}, 1);
  cls      .def_readwrite("op_dict", &KFMImporter::op_dict)
      .def_readwrite("layer_names", &KFMImporter::layer_names)
      .def_readwrite("nx_graph", &KFMImporter::nx_graph)
      .def_readwrite("model", &KFMImporter::model)
      .def("run",
           [](const py::object& self) {
             const zk::CollectorPause pause;
             // Calling through getattr means a create_nodes defined on a Python subclass is the
             // one that runs.
             py::getattr(self, "create_nodes")();
             // The graph is returned only after every layer has been handled.
             return self.cast<const KFMImporter&>().nx_graph;
           })
      .def("create_nodes", [](const py::object& self) { self.cast<KFMImporter&>().create_nodes(self); });
  // Each family adds its import_<op> methods and records their names in handler_names, which
  // create_nodes uses for dispatch.
  bind_data_and_elementwise(cls);
  bind_shaping(cls);
  bind_compute(cls);
  bind_reductions_and_skipped(cls);
}

}  // namespace
}  // namespace kfm

PYBIND11_MODULE(kfm_reader, m) {
  zk::translate_cast_errors();
  m.doc() = "Reads a KFM model file back into an import graph.";
  kfm::bind_views(m);
  kfm::bind_importer(m);
}
