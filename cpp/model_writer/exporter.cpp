// ZorvaneExporter: its options, and `run`, which reads top to bottom as the
// steps of one export.
#include <algorithm>

#include "core/arguments.h"
#include "core/collector.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/graph.h"
#include "core/say.h"
#include "importing/made_names.h"
#include "importing/plugins.h"
#include "model_writer/bindings.h"
#include "model_writer/exporter_arguments.h"
#include "model_writer/failure_words.h"

namespace zk {
namespace {

// The same value goes to memory_map as the block size to plan with and into the model table's
// block size field, so the file records the size the plan was made for.
constexpr uint32_t kBlockSize = 1024;
using Model = zorvane::kfmx::Model;
using Resource = zorvane::kfmx::Resource;

// memory_map's result is read as int64 and refused, rather than wrapped by the narrowing cast,
// when it falls outside 0 to 4294967295; a count of 4294967296 raises a ValueError naming uint32
// instead of becoming 0.
uint32_t block_count_field(const py::handle& value) {
  const int64_t count = value.cast<int64_t>();
  if (count < 0 || count > int64_t(UINT32_MAX)) {
    raise_value_error(does_not_fit("Block count", count, "uint32"));
  }
  return static_cast<uint32_t>(count);
}

// Every argument is checked before any attribute is set, so a refused argument raises with none of
// the exporter's attributes assigned.
void init_exporter(py::object self, py::object graph, py::object name, py::object mem_map, py::object opt_map,
                   py::object save_map, py::object save_layers, py::object copy_layers, py::object svm,
                   py::object ext_constants, py::object labels, py::object input_names, py::object output_names,
                   py::object user_ops, py::object normalization) {
  check_exporter_options(name, labels, input_names, output_names, normalization);
  check_exporter_switches(mem_map, opt_map, save_map, save_layers, copy_layers, svm, ext_constants);
  self.attr("graph") = graph;
  self.attr("name") = name;
  self.attr("mem_map") = mem_map;
  self.attr("opt_map") = opt_map;
  self.attr("save_map") = save_map;
  // None becomes a fresh empty list for each exporter, so later code can read or append to
  // save_layers and copy_layers without testing for None.
  self.attr("save_layers") = save_layers.is_none() ? py::list() : save_layers;
  self.attr("copy_layers") = copy_layers.is_none() ? py::list() : copy_layers;
  self.attr("svm") = svm;
  self.attr("ext_constants") = ext_constants;
  self.attr("labels") = labels;
  self.attr("input_names") = input_names;
  self.attr("output_names") = output_names;
  self.attr("normalization") = normalization;
  self.attr("alternate_input_error_message") = "The alternate input has a value greater than 32768";
  // Plug-ins being constructed already find the attribute.
  self.attr("user_ops") = py::list();
  // make_plugins receives self, so the empty list set just above is what a plug-in sees while it
  // is built; its result then replaces that list.
  self.attr("user_ops") = make_plugins(self, user_ops, "ZorvaneExporter");
}

// One side (inputs or outputs) of the alternative names: names other than the
// own ones enter `rename_map`; without names the attribute takes the own names.
void resolve_alternative_names(const py::object& self, const char* attribute, const py::sequence& own_names,
                               py::dict& rename_map) {
  // None and an empty list are both falsy here, so either one leaves the attribute holding the
  // graph's own names. Given own names ['x', 'y'] and alternatives ['x', 'z'], only 'y' -> 'z'
  // enters rename_map.
  py::object alternatives = self.attr(attribute);
  if (!truthy(alternatives)) {
    self.attr(attribute) = py::list(own_names);
    return;
  }
  // run checked them first: one for each own name, none another layer's.
  py::sequence names = py::reinterpret_borrow<py::sequence>(alternatives);
  // Indexes the alternatives by the own names' positions, relying on check_alternative_names
  // having matched their counts.
  for (size_t i = 0; i < py::len(own_names); ++i) {
    if (!own_names[i].equal(names[i])) rename_map[own_names[i]] = names[i];
  }
}

// Every table lies at least one word from the end: 0 is no table.
bool is_offset(const py::handle& value) {
  // bool is a subclass of int in Python, so True is refused here rather than passing as offset 1;
  // an int too large for long long sets overflow and is refused as well.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  return overflow == 0 && number > 0 && number <= 0xFFFFFFFFLL;
}

// The layers list holds offsets in write order, and layers_map gives each name an index from the
// counter, which starts at 0. export_svm is handed the counter and the list directly rather than
// going through append.
struct Assembly {
  py::object builder;
  py::list layers;
  py::dict layers_map;
  py::object counter;

  void append(const py::object& offset, const py::handle& name) {
    layers.append(offset);
    // A repeated name appends a second offset and overwrites the map entry: appending 'a' twice
    // gives indices 0 and 1 with layers_map {'a': 1}.
    layers_map[name] = next_item(counter);
  }
};

// Runs before the graph's layers are written, so the external constants take the first indices. On
// a name clash the graph node keeps the name and the constant is skipped with a warning.
void write_external_constants(const py::object& self, const Graph& graph, Assembly& model) {
  py::object constants = self.attr("ext_constants");
  if (constants.is_none()) return;
  for (const auto& item : constants.attr("items")()) {
    py::object name = item[py::int_(0)];
    if (graph.has(name)) {
      say("WARNING: Unable to add %s to KFM, name already in use.", name);
      continue;
    }
    model.append(self.attr("export_external_constant")(model.builder, name, item[py::int_(1)]), name);
  }
}

// Topological order puts each node after the nodes that feed it. An unsupported op is skipped with
// a warning and gets no entry in layers_map.
void write_graph_layers(const py::object& self, const ExportScene& scene, const py::dict& rename_map,
                        Assembly& model) {
  const HandlerNames& names = scene.names;
  const Graph& graph = scene.graph;
  py::object export_graph = self.attr("graph");
  for (const auto& name : graph.topological_order()) {
    const Record node = graph.node(name);
    const std::string op = py::str(node["op"]);
    py::object handler = find_handler(self, self.attr("user_ops"), names, op);
    if (handler.is_none()) {
      say("WARNING: unsupported op %s", op);
      continue;
    }
    py::str own_name(name);
    // Constant writers take no alternative name: such a layer keeps its own name.
    const bool pass_alternative = op != "constant" && rename_map.contains(own_name);
    const auto write = [&] {
      return pass_alternative ? handler(model.builder, export_graph, model.layers_map, own_name, node.dict(),
                                        rename_map[own_name])
                              : handler(model.builder, export_graph, model.layers_map, own_name, node.dict());
    };
    // A failure said in the model's words names its node: the place is left out.
    py::object offset = in_model_words([&] { return placed(write, [&] { return node_place(name, op); }); }, scene,
                                       name);
    // Anything but an int from 1 to 4294967295 is refused here, naming the handler and the node,
    // so a handler that returns None is caught before its result is cast to an Offset later in
    // run.
    if (!is_offset(offset)) {
      raise_type_error("Handler " + names.prefix() + op + " returned " + py::repr(offset).cast<std::string>() +
                       " for node " + name + " instead of a layer offset");
    }
    model.append(offset, own_name);
  }
}

// Both strings are created before the table starts, since a FlatBuffers builder cannot create
// another object while a table is open.
Offset text_resource(const FbBuilder& builder, const std::string& name, const py::handle& text) {
  const Offset meta = builder.string(text);
  const Offset name_string = builder.string(name);
  return FbTable(builder).offset(Resource::VT_NAME, name_string).offset(Resource::VT_META, meta).end();
}

// The layer index is stored as four little-endian bytes: index 258 becomes 02 01 00 00.
Offset alias_resource(const FbBuilder& builder, const py::handle& output, const py::dict& layers_map) {
  const Offset name_string = builder.string("alias_" + py::str(output).cast<std::string>());
  const uint32_t index = layer_index(layers_map, output);
  const std::vector<uint8_t> little_endian = {uint8_t(index), uint8_t(index >> 8), uint8_t(index >> 16),
                                              uint8_t(index >> 24)};
  const Offset data = builder.byte_vector(little_endian);
  return FbTable(builder).offset(Resource::VT_NAME, name_string).offset(Resource::VT_DATA, data).end();
}

// The meta vector reads: aliases (last output first), image_normalization, outputs.
Offset meta_vector(const py::object& self, const FbBuilder& builder, const py::sequence& outputs,
                   const py::dict& rename_map, const py::dict& layers_map) {
  // output_names holds only str by now (check_names refuses anything else, and
  // resolve_alternative_names fills it with the own names when none are given), so ['scores',
  // 'boxes'] is stored as "scores\nboxes".
  const Offset outputs_resource = text_resource(builder, "outputs", py::str("\n").attr("join")(self.attr("output_names")));
  const Offset normalization = text_resource(builder, "image_normalization", self.attr("normalization"));
  std::vector<Offset> aliases;
  // Aliases are written only when some input or output was renamed, and then one for every model
  // output, renamed or not; inputs get none.
  if (!rename_map.empty()) {
    for (const auto& output : outputs) aliases.push_back(alias_resource(builder, output, layers_map));
  }
  // Filled from the aliases in reverse, so the last output's alias comes first.
  std::vector<Offset> resources(aliases.rbegin(), aliases.rend());
  resources.push_back(normalization);
  resources.push_back(outputs_resource);
  return builder.offset_vector(resources);
}

// Keeps the graph's order of inputs or outputs; index_vector looks up each name in layers_map.
Offset name_vector(const FbBuilder& builder, const py::sequence& names, const py::dict& layers_map) {
  std::vector<py::object> list;
  for (const auto& name : names) list.push_back(py::reinterpret_borrow<py::object>(name));
  return index_vector(builder, layers_map, list);
}

// Room for the weights and every table, made once before the walk so that the
// buffer does not grow, and copy itself, while weights are written. Pages that
// stay unused are never touched.
size_t expected_size(const py::object& self, const py::object& export_graph, const Graph& graph) {
  // A base of 4096 bytes plus 1024 per node, plus each stored tensor's nbytes, plus 4 bytes per
  // element and 1024 more for each external constant. For 10 nodes and one float32 tensor of 1000
  // values: 4096 + 10240 + 4000 = 18336.
  size_t bytes = 4096 + 1024 * graph.size();
  // Only constant and variable writers read `tensor_dict`: a graph without them needs none.
  py::object stored = py::getattr(export_graph, "tensor_dict", py::none());
  if (py::hasattr(stored, "values")) {
    for (const auto& item : stored.attr("values")()) {
      if (py::hasattr(item, "nbytes")) bytes += item.attr("nbytes").cast<size_t>();
    }
  }
  py::object constants = self.attr("ext_constants");
  if (!constants.is_none()) {
    for (const auto& item : constants.attr("values")()) {
      if (py::hasattr(item, "size")) bytes += 4 * item.attr("size").cast<size_t>() + 1024;
    }
  }
  // An estimate only (float64 data shrinks to float32): never the reason a file fails.
  constexpr size_t kLargestHint = (size_t(1) << 31) - (size_t(1) << 20);
  // The cap is 2^31 - 2^20 = 2146435072 bytes, so a large estimate never asks for more than a
  // buffer can hold.
  return std::min(bytes, kLargestHint);
}

py::object run(py::object self, const HandlerNames& names) {
  py::dict rename_map;
  py::object export_graph = self.attr("graph");
  check_export_graph(export_graph);
  // Every check after this one sees the optimized graph, and add_copy and check_alternative_names
  // see the layer names that will actually be written.
  export_graph.attr("optimize")();
  if (truthy(self.attr("copy_layers"))) self.attr("add_copy")();
  // Must precede resolve_alternative_names, whose indexing relies on the name counts checked here.
  check_alternative_names(self, export_graph);
  self.attr("validate_model")();
  self.attr("check_layer_shapes")();
  self.attr("check_array_fit")();

  py::module_ module = import("zorvane_kfm.model_writer");
  // The builder starts at size 0; its room comes from the single reserve call below.
  Assembly model{module.attr("BetterBuilder")(0), py::list(), py::dict(), import("itertools").attr("count")()};
  const FbBuilder builder(model.builder);
  const Graph graph(export_graph.attr("dz_nx_graph"));
  const py::sequence inputs = export_graph.attr("orig_inputs");
  const py::sequence outputs = export_graph.attr("orig_outputs");

  const bool mem_map = truthy(self.attr("mem_map"));
  py::object block_count = py::none();
  const ExportScene scene{self, names, graph};
  // Without mem_map, block_count stays None and block_count_field is never called on it.
  if (mem_map) {
    block_count = in_model_words(
        [&] {
          return self.attr("memory_map")(graph.object(), kBlockSize, self.attr("opt_map"), self.attr("save_map"),
                                         self.attr("save_layers"));
        },
        scene);
  }
  resolve_alternative_names(self, "input_names", inputs, rename_map);
  resolve_alternative_names(self, "output_names", outputs, rename_map);
  // Reserved after memory_map has run and before the first table is written.
  builder.reserve(expected_size(self, export_graph, graph));
  write_external_constants(self, graph, model);
  write_graph_layers(self, scene, rename_map, model);
  py::object svm = self.attr("svm");
  // The SVM head is written after the graph's layers, so its layers take the indices that follow
  // theirs.
  if (!svm.is_none()) {
    self.attr("export_svm")(model.builder, export_graph, model.layers_map, model.counter, model.layers,
                            given_path(svm));
  }

  // Each object the model table points to is created before the table is started, following the
  // FlatBuffers rule that children precede their parent.
  std::vector<Offset> layer_offsets;
  for (const auto& offset : model.layers) layer_offsets.push_back(offset.cast<Offset>());
  const Offset layers = builder.offset_vector(layer_offsets);
  const Offset name = builder.string(self.attr("name"));
  const Offset creator = builder.string(py::str("ZorvaneRT {} for Python").attr("format")(module.attr("rt").attr("version")()));
  py::object labels = self.attr("labels");
  // Stays 0 when there are no labels; the field is written only when labels were given.
  Offset label_vector = 0;
  if (!labels.is_none()) {
    std::vector<Offset> strings;
    for (const auto& label : labels) {
      // The position passed is the label's index, so a bad third label is reported as labels[2].
      check_label(label, strings.size());
      strings.push_back(builder.string(label));
    }
    label_vector = builder.offset_vector(strings);
  }
  // A model input or output without a layer fails these look-ups.
  const Offset meta = in_model_words([&] { return meta_vector(self, builder, outputs, rename_map, model.layers_map); },
                                     scene);
  const Offset input_vector = in_model_words([&] { return name_vector(builder, inputs, model.layers_map); }, scene);
  const Offset output_vector = in_model_words([&] { return name_vector(builder, outputs, model.layers_map); }, scene);

  FbTable model_table(builder);
  model_table.offset(Model::VT_LAYERS, layers).offset(Model::VT_NAME, name).offset(Model::VT_CREATOR, creator);
  if (mem_map) {
    model_table.uint32(Model::VT_BLOCK_COUNT, block_count_field(block_count));
    model_table.uint32(Model::VT_BLOCK_SIZE, kBlockSize);
  }
  if (!labels.is_none()) model_table.offset(Model::VT_LABELS, label_vector);
  model_table.offset(Model::VT_META, meta).offset(Model::VT_INPUTS, input_vector).offset(Model::VT_OUTPUTS, output_vector);
  const Offset root = model_table.end();
  // The root is finished with the file identifier "KFMx", and take_output then returns the
  // finished buffer.
  model.builder.attr("FinishWithFileIdentifierx")(root, "KFMx");
  return builder.take_output();
}

// A model past the 2 GB of one FlatBuffers buffer ends in one ValueError.
py::object run_within_size_limit(py::object self, const HandlerNames& names) {
  try {
    return run(std::move(self), names);
  } catch (py::error_already_set& error) {
    if (!error.matches(import("flatbuffers.builder").attr("BuilderSizeError"))) throw;
    raise_value_error("The converted model does not fit the 2 GB that a KFM file can hold (" +
                      py::str(error.value()).cast<std::string>() + ")");
  }
}

}  // namespace

// The default constructor is bound first and then wrapped, so the Python __init__ builds the C++
// object before init_exporter checks and stores the arguments.
void bind_exporter(py::class_<ZorvaneExporter>& cls, const HandlerNames& names) {
  cls.def(py::init<>());
  py::object construct = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [construct](py::object self, py::object graph, py::object name, py::object mem_map, py::object opt_map,
                  py::object save_map, py::object save_layers, py::object copy_layers, py::object svm,
                  py::object ext_constants, py::object labels, py::object input_names, py::object output_names,
                  py::object user_ops, py::object normalization) {
        construct(self);
        init_exporter(self, graph, name, mem_map, opt_map, save_map, save_layers, copy_layers, svm, ext_constants,
                      labels, input_names, output_names, user_ops, normalization);
      },
      py::name("__init__"), py::is_method(cls), py::arg("graph"), py::arg("name"), py::arg("mem_map") = true,
      py::arg("opt_map") = true, py::arg("save_map") = py::none(), py::arg("save_layers") = py::none(),
      py::arg("copy_layers") = py::none(), py::arg("svm") = py::none(), py::arg("ext_constants") = py::none(),
      py::arg("labels") = py::none(), py::arg("input_names") = py::none(), py::arg("output_names") = py::none(),
      py::arg("user_ops") = py::list(), py::arg("normalization") = "none");
  refuse_other_arguments(cls, "ZorvaneExporter",
                         {"graph", "name", "mem_map", "opt_map", "save_map", "save_layers", "copy_layers", "svm",
                          "ext_constants", "labels", "input_names", "output_names", "user_ops", "normalization"},
                         2);
  // Only a pointer to names is captured, so names must outlive every call to run.
  const HandlerNames* handlers = &names;
  cls.def("run", [handlers](py::object self) {
    const CollectorPause pause;
    try {
      return run_within_size_limit(self, *handlers);
    } catch (py::error_already_set& error) {
      // A KeyError or ValueError is passed to say_made_names_in_refusal along with the graph's
      // dz_nx_graph, or None where either attribute is missing, and is then rethrown unchanged.
      if (error.matches(PyExc_KeyError) || error.matches(PyExc_ValueError)) {
        importing::say_made_names_in_refusal(
            error, py::getattr(py::getattr(self, "graph", py::none()), "dz_nx_graph", py::none()));
      }
      throw;
    }
  });
}

}  // namespace zk
