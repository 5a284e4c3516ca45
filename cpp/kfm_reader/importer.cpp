/*
 * Builds the table from layer type codes to operation names, opens and verifies a model file, and
 * turns its layers into graph nodes in file order. The constructor checks that `filename` is a
 * path, reads the whole file and hands the bytes to ModelFile, which verifies them before anything
 * is read. create_nodes then walks the layers. For each one it records the name in `layer_names`,
 * rejects a repeated name or an unknown type code, and calls the matching import_<op> handler on
 * the Python object. Handlers resolve their inputs through operand(), which accepts only earlier
 * layers, so every producer node already exists when add_layer_node draws its edges.
 */
#include "kfm_reader/importer.h"

#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/place_notes.h"
#include "core/placed_errors.h"

namespace kfm {
namespace {

// Layer type code -> operation name; the handler is import_<name>.
constexpr std::pair<int, const char*> kLayerTypes[] = {
    {1, "external"},           {2, "constant"},          {3, "variable"},
    {10, "pad"},               {11, "concat"},           {12, "slice"},
    {13, "transpose"},         {20, "add"},              {21, "sub"},
    {22, "mul"},               {23, "div"},              {30, "abs"},
    {31, "sqrt"},              {32, "rsqrt"},            {40, "sigmoid"},
    {41, "tanh"},              {42, "relu"},             {43, "relu6"},
    {44, "softmax"},           {50, "matmul"},           {60, "conv"},
    {61, "pool"},              {70, "sum_reduce"},       {71, "min_reduce"},
    {72, "max_reduce"},        {73, "mean_reduce"},      {74, "prod_reduce"},
    {100, "cudnn_gru"},        {101, "reshape"},         {102, "batch_normalization"},
    {110, "image_standardize"}, {120, "svm"},            {121, "svm_update_kernel"},
    {122, "svm_decision_stats"}, {123, "svm_soft_probability"}, {124, "final"},
};

// The writer's layer types beyond those codes, at the values the schema gives
// them, so that every file the writer writes reads back.
constexpr std::pair<fbs::Op, const char*> kWriterLayerTypes[] = {
    {fbs::Op::dense, "dense"},
    {fbs::Op::linear, "linear"},
    {fbs::Op::dequant, "dequant"},
    {fbs::Op::quant, "quant"},
    {fbs::Op::exp, "exp"},
    {fbs::Op::log, "log"},
    {fbs::Op::leaky_relu, "leaky_relu"},
    {fbs::Op::pow, "pow"},
    {fbs::Op::prelu, "prelu"},
    {fbs::Op::resize, "resize"},
    {fbs::Op::swish, "swish"},
    {fbs::Op::copy, "copy"},
    {fbs::Op::deconv2d, "transpose_conv"},
    {fbs::Op::cos, "cos"},
    {fbs::Op::sin, "sin"},
    {fbs::Op::elu, "elu"},
    {fbs::Op::neg, "neg"},
    {fbs::Op::add_n, "add_n"},
};

// The second loop runs after the first, so a writer code equal to a code in kLayerTypes would
// replace that entry's name.
py::dict layer_type_table() {
  py::dict table;
  for (const auto& [code, name] : kLayerTypes) table[py::int_(code)] = py::str(name);
  for (const auto& [code, name] : kWriterLayerTypes) table[py::int_(static_cast<int>(code))] = py::str(name);
  return table;
}

// PyDict_GetItemWithError returns a borrowed reference, or nullptr both for a missing key and for
// a failed lookup. An error that is already set is rethrown as it stands; a plain miss becomes a
// KeyError carrying `key`.
py::object dict_item(const py::dict& dict, const py::object& key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    zk::raise_key_error(key);
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

// A function-local static, so the registry exists before the first bind_handler call during module
// initialisation, and the same object is used by binding and by dispatch.
zk::HandlerNames& handler_names() {
  static zk::HandlerNames names("import_");
  return names;
}

// Each importer builds its own op_dict, so reassigning or editing it from Python affects only that
// instance.
KFMImporter::KFMImporter(const py::object& filename)
    : op_dict(layer_type_table()), layer_names(), nx_graph(zk::Graph::create().object()) {
  // The type is checked before any file access, so a wrong argument fails with TypeError rather
  // than an I/O error.
  if (!zk::is_path(filename)) {
    zk::raise_type_error("filename must be the path of a KFM model file (str, bytes or os.PathLike), not " +
                         zk::type_name(filename));
  }
  const py::str path = zk::given_path(filename);
  py::bytes content = zk::read_binary_file(path);
  // The ModelFile constructor verifies the bytes and raises ValueError if they are not a model
  // buffer, so `model` is only ever set over a verified file.
  file_ = std::make_shared<const ModelFile>(std::move(content), zk::message_bytes(path));
  model = py::cast(ModelView{file_});
}

// layer_names is writable from Python, so a missing index is reported as a KeyError by dict_item
// rather than assumed present.
std::string KFMImporter::recorded_name(int64_t index) const {
  return dict_item(layer_names, py::int_(index)).cast<std::string>();
}

void KFMImporter::create_nodes(const py::object& self) {
  const size_t count = file_->layer_count();
  // Resetting the count lets a second call of create_nodes read the layers again with the whole
  // copy budget.
  file_->restart_charges();
  // Layer name -> the index of the layer that has it: one node per name.
  std::unordered_map<std::string, size_t> named;
  for (size_t i = 0; i < count; ++i) {
    LayerView layer(file_, i);
    const std::string layer_index = "layer " + std::to_string(i);
    // Any error raised while decoding the name is given a place "at layer i", because the name
    // itself is not yet known.
    const std::string& name = zk::placed_in_message([&]() -> const std::string& { return layer.name(); },
                                                    [&] { return zk::Place{"at " + layer_index, {layer_index}}; });
    // emplace keeps the first index for a name. For example, if layers 2 and 5 are both named "a",
    // the message reads "layer 5 (a) has the name of layer 2".
    const auto [first, fresh] = named.emplace(name, i);
    if (!fresh) {
      file_->fail(layer_index + " (" + name + ") has the name of layer " + std::to_string(first->second) +
                  ": each layer needs a name of its own");
    }
    // The name is stored before the type check and the handler, so a later layer can resolve index
    // i through recorded_name.
    layer_names[py::int_(i)] = py::str(name);
    const py::int_ code(layer.type_code());
    // op_dict is checked per layer because Python may have edited it; an unknown code is a
    // KeyError that carries the code.
    if (!op_dict.contains(code)) {
      const std::string type_code = py::str(code);
      zk::raise_placed_key_error(code, layer_index + " (" + name + ") has the type code " + type_code +
                                           ", which names no layer type the reader knows");
    }
    const py::object op = dict_item(op_dict, code);
    const std::string op_name = py::str(op).cast<std::string>();
    // The lookup goes through `self`, and a None result becomes AttributeError naming the handler
    // import_<op>.
    py::object handler = handler_names().find(self, op_name);
    if (handler.is_none()) zk::raise_attribute_error("KFMImporter has no handler " + handler_names().prefix() + op_name);
    // Errors raised inside the handler get a place giving both the layer index and its name.
    zk::placed_in_message([&] { handler(layer); },
                          [&] { return zk::Place{"at " + layer_index + " (" + name + ")", {layer_index, name}}; });
  }
}

// A data input names an earlier layer: one naming itself or a later layer would
// make the graph cyclic, so it fails like an index that names no layer.
std::string operand(const KFMImporter& importer, const LayerView& layer, size_t position) {
  // input_index raises ValueError when the position is past the layer's inputs. For layer 3, an
  // index of 3 or 5 is refused here, while an index of 1 yields the name recorded for layer 1.
  const uint32_t index = layer.input_index(position);
  if (index >= layer.index()) {
    zk::raise_placed_key_error(py::int_(index), "layer " + std::to_string(layer.index()) + " (" + layer.name() +
                                                    ") reads layer " + std::to_string(index) +
                                                    ", which is not an earlier layer");
  }
  std::string name = importer.recorded_name(index);
  // Each operand copies a name out of the file, so the index and the name bytes are counted
  // against the file's copy budget.
  layer.file().charge(sizeof(index) + name.size());
  return name;
}

// Inputs are kept in their stored order; a layer with no inputs gives an empty list.
Names all_operands(const KFMImporter& importer, const LayerView& layer) {
  Names names;
  for (size_t j = 0; j < layer.input_count(); ++j) names.push_back(operand(importer, layer, j));
  return names;
}

// The node is added before its edges. Producers are earlier layers, so their nodes already exist
// from previous iterations of the layer loop.
zk::Record add_layer_node(const KFMImporter& importer, const std::string& name, const py::dict& keys,
                          const Names& producers) {
  const zk::Graph graph = importer.graph();
  zk::Record record = graph.add_node(name, keys);
  for (const auto& producer : producers) graph.add_edge(producer, name);
  return record;
}

}  // namespace kfm
