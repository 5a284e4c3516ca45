// Construction: the parsed model's graph and the empty state of the import.
#include "onnx_reader/importer.h"

#include <algorithm>
#include <optional>

#include "core/arguments.h"
#include "core/array.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/files.h"
#include "core/say.h"
#include "importing/binary_shape.h"
#include "importing/reader_run.h"
#include "importing/shape_math.h"
#include "importing/subgraph_names.h"

namespace zk::onnx_reader {
namespace {

// `bytes` parsed as a ModelProto; bytes that are not one raise the module's
// ONNXDecodeError (protobuf's DecodeError and a ValueError) naming the file
// (or "the model bytes"). The parser's reason names only its own message type.
py::object parsed(const py::object& input_model, const py::object& bytes) {
  py::object model = import("onnx.onnx_ml_pb2").attr("ModelProto")();
  try {
    model.attr("ParseFromString")(bytes);
  } catch (py::error_already_set& error) {
    if (!error.matches(import("google.protobuf.message").attr("DecodeError"))) throw;
    const std::string source = PyUnicode_CheckExact(input_model.ptr()) ? path_bytes(input_model) + " is"
                                                                         : std::string("the model bytes are");
    PyErr_SetObject(decode_error().ptr(), message_text(source + " not an ONNX model: its bytes do not read as one "
                                                                "(a file cut short, or of another kind)").ptr());
    throw py::error_already_set();
  }
  return model;
}

bool has_raw_data(const InitializerLayout& layout) {
  return std::any_of(layout.initializers.begin(), layout.initializers.end(),
                     [](const RawSpan& span) { return span.raw.end != 0; });
}

// The model parsed without the raw bytes the walk found: the layout's
// initializers when the parse holds exactly those, nothing otherwise.
std::optional<std::vector<RawSpan>> parsed_without_raw_data(const py::object& input_model, std::string_view view,
                                                            py::object& model) {
  auto layout = initializer_layout(view);
  if (!layout) return std::nullopt;
  model = parsed(input_model, py::bytes(has_raw_data(*layout) ? without_raw_data(view, *layout) : std::string(view)));
  if (layout->initializers.size() != py::len(model.attr("graph").attr("initializer"))) return std::nullopt;
  return std::move(layout->initializers);
}

constexpr const char* kDefaultShapeTakes =
    "; default_shape takes the whole shape, batch first, of the inputs whose sizes the model leaves open: "
    "a list of positive whole numbers such as [1, 3, 224, 224]";

std::string batch_takes() {
  return "; batch takes the size that fills the model's open batch dimension: a whole number from 1 to " +
         std::to_string(kLargestGivenSize) + " such as 2";
}

// A default shape no input could take is refused naming the argument, before
// any work: an empty one, a size that is no whole number or not positive. The
// list given is kept when it holds ints alone; sizes given otherwise (3.0, a
// numpy integer) are kept as ints in a list of their own.
py::object checked_default_shape(const py::object& shape) {
  const PyObject* value = shape.ptr();
  if (!PySequence_Check(shape.ptr()) || PyUnicode_Check(value) || PyBytes_Check(value)) {
    raise_type_error("default_shape is " + type_name(shape) + ", not a list" + kDefaultShapeTakes);
  }
  if (py::len(shape) == 0) raise_value_error(std::string("default_shape is empty") + kDefaultShapeTakes);
  py::list sizes;
  bool all_ints = true;
  for (const auto& size : shape) {
    const std::string where = "default_shape[" + std::to_string(py::len(sizes)) + "]";
    sizes.append(given_size(size, where, kDefaultShapeTakes));
    all_ints = all_ints && PyLong_CheckExact(size.ptr());
  }
  return all_ints ? shape : py::object(std::move(sizes));
}

// An input that takes the default shape takes its first size as its batch, so
// a batch asked for (any but the default 1) beside a given default shape must be
// that size, or it would go unheeded.
void check_batch_of_default_shape(const py::object& batch, const py::object& default_shape) {
  const int64_t size = batch.cast<int64_t>();
  const Shape shape = default_shape.cast<Shape>();
  if (size == 1 || size == shape.front()) return;
  Shape agreeing = shape;
  agreeing.front() = size;
  raise_value_error("batch " + std::to_string(size) + " and default_shape " + importing::shape_text(shape) +
                    " disagree: an input that takes the default shape takes its first size as its batch; give "
                    "default_shape " + importing::shape_text(agreeing) + ", or leave batch out");
}

}  // namespace

const py::object& decode_error() {
  static const auto* error = new py::object([] {
    const py::tuple bases = py::make_tuple(import("google.protobuf.message").attr("DecodeError"),
                                           py::reinterpret_borrow<py::object>(PyExc_ValueError));
    py::dict body;
    body["__module__"] = "zorvane_kfm.onnx_reader";
    body["__doc__"] = "Bytes that protobuf cannot parse as an ONNX model.";
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))("ONNXDecodeError", bases,
                                                                                        body);
  }());
  return *error;
}

// Only immutable bytes may back arrays. When the walk finds every initializer,
// the message is parsed without their raw bytes, which the arrays then view in
// `model_bytes`: the weights are held once, not a second time by the message.
py::object ONNXImporter::parse_model(const py::object& input_model, const py::object& model_bytes) {
  if (PyBytes_CheckExact(model_bytes.ptr())) {
    const auto bytes = py::reinterpret_borrow<py::bytes>(model_bytes);
    const std::string_view view(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
    py::object model;
    if (auto spans = parsed_without_raw_data(input_model, view, model)) {
      raw_source_ = RawSource(bytes, std::move(*spans));
      graph_whole_ = false;
      return model;
    }
  }
  return parsed(input_model, model_bytes);
}

// A model file is mapped, not read: the message is parsed without the raw
// bytes, and each initializer's bytes are read later into an array of its own.
py::object ONNXImporter::parse_model_file(const py::object& path, ModelFile& file) {
  return with_mapped_file(file.file, [&](std::string_view view) {
    py::object model;
    if (auto spans = parsed_without_raw_data(path, view, model)) {
      raw_source_ = RawSource(path, file.keep(), file.identity, std::move(*spans));
      graph_whole_ = false;
      return model;
    }
    return parsed(path, py::bytes(view.data(), view.size()));
  });
}

py::object ONNXImporter::raw_in_place(size_t index, const std::string& name) const {
  return raw_source_.raw(index, name);
}

bool ONNXImporter::holds_scalar(const std::string& name) const {
  if (scalars_.count(name) != 0) return true;
  const Graph nodes = graph();
  if (!nodes.has(name)) return false;
  const Record node = nodes.node(name);
  return node.has("np_tensor") && py::len(node["np_tensor"].attr("shape")) == 0;
}

py::object ONNXImporter::whole_graph() {
  if (!graph_whole_) raw_source_.fill(onnx_graph.attr("initializer"));
  graph_whole_ = true;
  return onnx_graph;
}

void ONNXImporter::replace_graph(py::object graph) {
  onnx_graph = std::move(graph);
  node_list_.reset();
  raw_source_ = RawSource();
  graph_whole_ = true;
}

py::list ONNXImporter::named_data_files() const {
  py::list tensors(onnx_graph.attr("initializer"));
  for (const auto& sparse : onnx_graph.attr("sparse_initializer")) {
    tensors.append(sparse.attr("values"));
    tensors.append(sparse.attr("indices"));
  }
  for (const auto& node : onnx_graph.attr("node")) {
    if (node.attr("op_type").cast<std::string>() != "Constant") continue;
    for (const auto& attribute : node.attr("attribute")) {
      if (truthy(attribute.attr("HasField")("t"))) tensors.append(attribute.attr("t"));
    }
  }
  return external_data_.files(tensors);
}

namespace {

// The element type of inputs made at requested inputs: None (the model's own) or a
// numpy element type, as a type or a dtype; float32, int8 and uint8 are taken and
// any other reads as float32, which one warning says. Text or a number would
// read as float32 too, so it is refused.
void check_model_input_type(const py::handle& type) {
  if (type.is_none()) return;
  if (!PyType_Check(type.ptr()) && !py::isinstance(type, import("numpy").attr("dtype"))) {
    raise_type_error("model_input_type is " + type_name(type) + ", not a numpy element type; model_input_type takes "
                     "the element type of the inputs a cut makes: numpy.float32, numpy.int8 or numpy.uint8");
  }
  for (const char* name : {"float32", "int8", "uint8"}) {
    if (type.equal(scalar_type(name))) return;
  }
  // A type by its name as written (numpy.int16, int), a dtype as its repr.
  const bool is_type = PyType_Check(type.ptr());
  const std::string module = is_type ? py::str(type.attr("__module__")).cast<std::string>() : "";
  const std::string shown = !is_type ? py::repr(type).cast<std::string>()
                            : module == "builtins" ? py::str(type.attr("__qualname__")).cast<std::string>()
                                                   : module + "." + py::str(type.attr("__qualname__")).cast<std::string>();
  say("WARNING: model_input_type " + kept_short(shown) +
      " is not one of numpy.float32, numpy.int8, numpy.uint8: the inputs a cut makes are float32");
}

}  // namespace

ONNXImporter::ONNXImporter(const py::object& input_model, py::object input_format_, py::object batch_,
                           py::object default_shape_, py::object subgraph_names, py::object model_input_type_) {
  const bool shape_given = !default_shape_.is_none();
  if (!shape_given) default_shape_ = py::cast(Shape{1, 224, 224, 3});
  default_shape_ = checked_default_shape(default_shape_);
  batch_ = given_size(batch_, "batch", batch_takes());
  if (shape_given) check_batch_of_default_shape(batch_, default_shape_);
  check_model_input_type(model_input_type_);
  // Every layer the inputs lead to takes the value as its layout tag, which is text.
  if (!PyUnicode_Check(input_format_.ptr())) {
    raise_type_error("input_format must be text ('none', 'nchw' or 'nhwc'), not " + type_name(input_format_));
  }
  py::object model;
  if (is_text_or_path_like(input_model)) {
    const py::str path = given_path(input_model);
    source_ = path_bytes(path);
    ModelFile file(path);
    external_data_ = ExternalData(real_path(path), file.size);
    model = file.mappable() ? parse_model_file(path, file) : parse_model(path, file.read(path));
  } else {
    if (!PyObject_CheckBuffer(input_model.ptr())) refuse_model_argument(input_model);
    source_ = "given as bytes";
    model = parse_model(input_model, input_model);
  }
  onnx_graph = model.attr("graph");
  model_shell_ = model.attr("__class__")();
  model_shell_.attr("ir_version") = model.attr("ir_version");
  model_shell_.attr("opset_import").attr("extend")(model.attr("opset_import"));
  model_shell_.attr("functions").attr("extend")(model.attr("functions"));
  for (const py::handle& entry : model.attr("opset_import")) {
    const auto domain = entry.attr("domain").cast<std::string>();
    if (domain.empty() || domain == "ai.onnx") opset_ = entry.attr("version").cast<int64_t>();
  }
  data_files_ = named_data_files();
  external_data_.count_files(data_files_);
  nxgraph = Graph::create().object();
  import_nxgraph = Graph::create().object();
  input_format = std::move(input_format_);
  input_names = py::list();
  output_names = py::list();
  onnx_nodes = orig_nodes = opt_nodes = py::int_(0);
  default_shape = std::move(default_shape_);
  default_shape_given_ = shape_given;
  batch = std::move(batch_);
  model_input_type_given_ = !model_input_type_.is_none();
  model_input_type = model_input_type_given_ ? std::move(model_input_type_) : scalar_type("float32");
  importing::SubgraphNames requested = importing::requested_subgraph(subgraph_names);
  trim_input_names = std::move(requested.inputs);
  trim_output_names = std::move(requested.outputs);
}

void bind_importer(py::module_&, ImporterClass& cls) {
  cls.def(py::init<const py::object&, py::object, py::object, py::object, py::object, py::object>(),
          py::arg("input_model"), py::arg("input_format") = "none", py::arg("batch") = 1,
          py::arg("default_shape") = py::none(), py::arg("subgraph_names") = py::none(),
          py::arg("model_input_type") = py::none());
  refuse_other_arguments(cls, "ONNXImporter",
                         {"input_model", "input_format", "batch", "default_shape", "subgraph_names", "model_input_type"},
                         1);
  cls.def_property("onnx_graph", &ONNXImporter::whole_graph, &ONNXImporter::replace_graph)
      // The graph without filling in raw_data: for a look at the nodes and inputs that
      // does not bring all weights into the message.
      .def_property_readonly("graph_without_weights", [](const ONNXImporter& self) { return self.onnx_graph; })
      .def_readwrite("nxgraph", &ONNXImporter::nxgraph)
      .def_readwrite("import_nxgraph", &ONNXImporter::import_nxgraph)
      .def_readwrite("input_format", &ONNXImporter::input_format)
      .def_readwrite("input_names", &ONNXImporter::input_names)
      .def_readwrite("output_names", &ONNXImporter::output_names)
      .def_readwrite("onnx_nodes", &ONNXImporter::onnx_nodes)
      .def_readwrite("orig_nodes", &ONNXImporter::orig_nodes)
      .def_readwrite("opt_nodes", &ONNXImporter::opt_nodes)
      .def_readwrite("default_shape", &ONNXImporter::default_shape)
      .def_readwrite("batch", &ONNXImporter::batch)
      .def_readwrite("trim_input_names", &ONNXImporter::trim_input_names)
      .def_readwrite("trim_output_names", &ONNXImporter::trim_output_names)
      .def_readwrite("model_input_type", &ONNXImporter::model_input_type);
  cls.def("data_files", &ONNXImporter::data_files);
  cls.def("batch_axis", &ONNXImporter::batch_axis, py::arg("name"));
  cls.def("run",
          [](const py::object& self) {
            return importing::run_reader(self, [&] { return self.cast<ONNXImporter&>().run(self); });
          })
      .def("generate_import_graph", &ONNXImporter::generate_import_graph)
      .def("import_inputs", &ONNXImporter::import_inputs)
      .def("import_constants", &ONNXImporter::import_constants)
      .def("import_nodes", [](const py::object& self) { self.cast<ONNXImporter&>().import_nodes(self); })
      .def("clean_graph", [](const py::object& self) { self.cast<ONNXImporter&>().clean_graph(self); })
      .def("set_batch", &ONNXImporter::set_batch)
      .def("calc_binary_shape", [](const ONNXImporter&, const Shape& x, const Shape& y) {
        return calc_binary_shape(x, y);
      }, py::arg("x"), py::arg("y"))
      .def("back_propagate_format", &ONNXImporter::back_propagate_format)
      .def("clean_pad", &ONNXImporter::clean_pad)
      .def("clean_clip_to_relu6", &ONNXImporter::clean_clip_to_relu6)
      .def("clean_expand_mul_to_resize_quant", &ONNXImporter::clean_expand_mul_to_resize_quant)
      .def("qdq_resolver", &ONNXImporter::qdq_resolver)
      .def("clean_nchw_to_nhwc", &ONNXImporter::clean_nchw_to_nhwc)
      .def("clean_transpose", &ONNXImporter::clean_transpose)
      .def("clean_filters", &ONNXImporter::clean_filters)
      .def("clean_reduce_ops", &ONNXImporter::clean_reduce_ops)
      .def("clean_params", &ONNXImporter::clean_params)
      .def("clean_constants", &ONNXImporter::clean_constants)
      .def("clean_quant_dequant", &ONNXImporter::clean_quant_dequant)
      .def("find_subgraph_inputs", &ONNXImporter::find_subgraph_inputs)
      .def("prune_graph", &ONNXImporter::prune_graph);
}

}  // namespace zk::onnx_reader
