// The SVM classifier head: seven parameter constants read from a folder, then
// kernel, decision and probability layers chained behind the layer "output".
#include <array>

#include "core/array.h"
#include "core/errors.h"
#include "model_writer/bindings.h"

namespace zk {
namespace {

// Key names both the file read, folder + key + ".bin", and the constant layer "svm_" + key; shape
// gives the rows and columns of float32 values the file must hold.
struct SvmParameter {
  const char* key;
  Shape shape;
};

// The three inputs are layer names resolved through the layer index map when the layer is written,
// so each must already be in the map by then.
struct HeadLayer {
  const char* name;
  Op type;
  Shape shape;
  std::array<const char*, 3> inputs;
};

// Calls pathlib's Path(path).<method>() with no arguments: "read_bytes" yields bytes and
// "read_text" a str.
py::object read_file(const std::string& path, const char* method) {
  return import("pathlib").attr("Path")(path).attr(method)();
}

int64_t positive_size(const py::dict& sizes, const char* key) {
  const int64_t value = py::object(sizes[key]).cast<int64_t>();
  // A value of 0 or below is refused with ValueError naming the key.
  if (value < 1) raise_value_error(std::string("kld.json: ") + key + " must be a positive integer");
  return value;
}

// The file's raw float32 values in the parameter's shape; a file of another
// size is refused with a message naming it.
py::object parameter_values(const std::string& path, const Shape& shape) {
  const py::bytes raw = read_file(path, "read_bytes");
  const size_t bytes = static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()));
  // For example, shape {3, 5} expects 15 values, so exactly 60 bytes.
  const auto expected = static_cast<size_t>(shape[0] * shape[1]);
  if (bytes != 4 * expected) {
    raise_value_error(path + " holds " + std::to_string(bytes) + " bytes; " + std::to_string(expected) +
                      " float32 values (" + std::to_string(4 * expected) + " bytes) were expected");
  }
  return reshape(np_call("frombuffer", raw, py::arg("dtype") = dtype("float32")), shape);
}

void append_layer(py::list layers, const py::dict& layers_map, const py::object& counter, Offset layer,
                  const std::string& name) {
  layers.append(py::int_(layer));
  layers_map[py::str(name)] = next_item(counter);
}

void export_svm(const FbBuilder& builder, const py::dict& layers_map, const py::object& counter,
                py::list layers, const std::string& svm) {
  // Checked before svm.back(), which on an empty string would read out of range.
  if (svm.empty()) raise_index_error("The SVM folder path is empty");
  // The trailing slash lets folder + file name form a path whether or not the caller gave one.
  const std::string folder = svm.back() == '/' ? svm : svm + "/";
  const py::dict sizes = import("json").attr("loads")(read_file(folder + "kld.json", "read_text"));
  const int64_t k = positive_size(sizes, "K"), l = positive_size(sizes, "L"), d = positive_size(sizes, "D");
  // One entry per pair of classes: K = 4 gives 4 * 3 / 2 = 6; K = 1 gives 0, so the pairwise
  // parameters get 0 rows.
  const int64_t p = k * (k - 1) / 2;
  const std::array<SvmParameter, 7> parameters = {{{"alpha", {k - 1, l}},
                                                   {"a", {p, 1}},
                                                   {"b", {p, 1}},
                                                   {"sv", {l, d}},
                                                   {"nsv", {k, 1}},
                                                   {"rho", {p, 1}},
                                                   {"label", {k, 1}}}};
  // Order matters: svm_kernel reads "output" and the svm_sv and svm_nsv constants written before
  // it, and each later layer reads the one written just before it.
  const std::array<HeadLayer, 3> head = {{{"svm_kernel", Op::svm_update_kernel, {k, l}, {"output", "svm_sv", "svm_nsv"}},
                                          {"svm_decision", Op::svm_decision_stats, {p, 1}, {"svm_kernel", "svm_alpha", "svm_rho"}},
                                          {"svm_output", Op::svm_soft_probability, {k, 1}, {"svm_decision", "svm_a", "svm_b"}}}};
  // A head layer under a name already written would take that name's place in
  // the layer index map, and with it the place of a model output or operand.
  for (const auto& parameter : parameters) {
    if (layers_map.contains(std::string("svm_") + parameter.key)) {
      raise_value_error(std::string("SVM layer name svm_") + parameter.key + " is already used in the model");
    }
  }
  for (const auto& layer : head) {
    if (layers_map.contains(layer.name)) {
      raise_value_error(std::string("SVM layer name ") + layer.name + " is already used in the model");
    }
  }

  // All name checks run before anything is written, so a clash adds nothing to the builder, the
  // list or the map.
  for (const auto& parameter : parameters) {
    const std::string name = std::string("svm_") + parameter.key;
    const Offset name_string = builder.string(name);
    const Offset shape = shape_vector(builder, parameter.shape, name);
    const py::object values = parameter_values(folder + parameter.key + ".bin", parameter.shape);
    // No shape is passed, so the array's own (rows, columns) shape is written with its data.
    const Offset data = export_tensor(builder, "data", std::nullopt, values);
    const Offset params = builder.offset_vector({data});
    append_layer(layers, layers_map, counter,
                 LayerTable(builder).type(Op::constant).name(name_string).shape(shape).params(params).end(), name);
  }
  for (const auto& layer : head) {
    const Offset name_string = builder.string(layer.name);
    const Offset shape = shape_vector(builder, layer.shape, layer.name);
    std::vector<py::object> input_names;
    for (const char* input : layer.inputs) input_names.push_back(py::str(input));
    // Input names are looked up in layers_map now, after the constants and earlier head layers
    // were added.
    const Offset inputs = index_vector(builder, layers_map, input_names);
    append_layer(layers, layers_map, counter,
                 LayerTable(builder).type(layer.type).name(name_string).shape(shape).inputs(inputs).end(), layer.name);
  }
}

}  // namespace

// self and graph are accepted for the Python signature but not used.
void bind_svm_head(py::class_<ZorvaneExporter>& cls) {
  cls.def(
      "export_svm",
      [](py::object, py::object builder, py::object, py::dict layers_map, py::object layer_index, py::list layers,
         std::string svm) { export_svm(FbBuilder(std::move(builder)), layers_map, layer_index, layers, svm); },
      py::arg("builder"), py::arg("graph"), py::arg("layers_map"), py::arg("layer_index"), py::arg("layers"),
      py::arg("svm"));
}

}  // namespace zk
