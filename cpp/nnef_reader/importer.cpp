// Construction and loading, dispatch of every operation, and the operand lookup.
#include <algorithm>

#include "core/arguments.h"
#include "core/array.h"
#include "core/collector.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/place_notes.h"
#include "core/say.h"
#include "importing/import_report.h"
#include "importing/layout_option.h"
#include "core/rank_bound.h"
#include "importing/plugins.h"
#include "importing/reader_run.h"
#include "importing/shape_math.h"
#include "nnef_reader/data_header.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

py::module_ os_path() { return import("os.path"); }

// The data file of a variable as the parser finds it: the label with ".dat",
// one leading "/" dropped, joined to the folder.
py::object data_file(const std::string& folder, const py::handle& label) {
  std::string file = py::str(label).cast<std::string>() + ".dat";
  if (!file.empty() && file.front() == '/') file.erase(0, 1);
  return path_text(joined_path(folder, file));
}

// The parser opens the folder's graph.nnef, and its graph.quant when that is a
// file: both must lie inside the model folder, checked before anything opens them.
void check_graph_files(const std::string& folder) {
  const std::string root = real_path(folder);
  for (const char* name : {"graph.nnef", "graph.quant"}) {
    const std::string file = joined_path(folder, name);
    if (is_file(file) && !lies_within(root, real_path(file))) {
      raise_value_error(std::string(name) + " points outside the model folder");
    }
  }
}

// The variable operations of the parsed graph.
std::vector<py::object> variables(const py::object& graph) {
  std::vector<py::object> found;
  for (const auto& operation : graph.attr("operations")) {
    if (operation.attr("name").cast<std::string>() != "variable") continue;
    found.push_back(py::reinterpret_borrow<py::object>(operation));
  }
  return found;
}

// Every variable's data file must lie inside the model folder. Gives the
// total size of the model's files: the texts' `text_bytes` and the data files'.
uint64_t check_variable_files(const py::object& graph, const std::string& folder, uint64_t text_bytes) {
  const std::string root = real_path(folder);
  uint64_t total = text_bytes;
  for (const auto& operation : variables(graph)) {
    const py::object label = operation.attr("attribs")["label"];
    const py::object file = data_file(folder, label);
    const std::string resolved = real_path(file);
    if (!lies_within(root, resolved)) {
      raise_value_error("variable label '" + py::str(label).cast<std::string>() + "' points outside the model folder");
    }
    const std::string what = "variable label '" + py::str(label).cast<std::string>() + "': data file";
    if (regular_file_or_nothing(path_bytes(file), what)) total += file_size(resolved);
  }
  return total;
}

// The parser holds every entry of a list as an object of its own, and the
// graph it gives each again as a Python value: 176 bytes an entry, measured on
// lists of millions of numbers, 35 to 90 times what the entry takes in the text.
constexpr int64_t kParsedBytesPerListEntry = 176;

void charge_parsed_lists(importing::ImportBudget& budget, int64_t entries) {
  // Saturates: past the budget either way.
  budget.charge(entries > INT64_MAX / kParsedBytesPerListEntry ? INT64_MAX : entries * kParsedBytesPerListEntry,
                "The graph text's lists of " + std::to_string(entries) + " entries in all, as the parser holds them,");
}

void check_ranks(const py::object& graph) {
  for (const auto& [name, tensor] : py::dict(graph.attr("tensors"))) {
    const py::object shape = tensor.attr("shape");
    if (!shape.is_none()) zk::check_rank(py::len(shape), "Tensor " + py::str(name).cast<std::string>());
  }
}

// Each quantization array must broadcast to its tensor's shape, entry by entry
// from the first; ValueError naming the first that does not.
void check_quantization_shapes(const py::object& graph) {
  for (const auto& [name, tensor] : py::dict(graph.attr("tensors"))) {
    const py::object shape = tensor.attr("shape");
    if (shape.is_none()) continue;
    const Shape dims = ints_of(shape);
    for (const auto& [key, value] : py::dict(tensor.attr("quantization"))) {
      if (!is_array(value)) continue;
      const Shape entries = ints_of(value.attr("shape"));
      for (size_t i = 0; i < std::min(entries.size(), dims.size()); ++i) {
        if (entries[i] == dims[i] || entries[i] == 1) continue;
        raise_value_error("Tensor " + py::str(name).cast<std::string>() + "'s quantization '" +
                          py::str(key).cast<std::string>() + "' of shape " + importing::shape_text(entries) +
                          " does not broadcast to its shape " + importing::shape_text(dims));
      }
    }
  }
}

std::string shape_or_unknown(const py::handle& shape) {
  return shape.is_none() ? "unknown" : importing::shape_text(ints_of(shape));
}

// The tensor names among an operation's inputs or outputs, lists flattened.
Names tensor_names(const py::handle& values) {
  Names names;
  for (const auto& value : values) {
    if (py::isinstance(value, import("nnef").attr("Identifier"))) {
      names.push_back(py::str(value).cast<std::string>());
    } else if (py::isinstance<py::list>(value)) {
      for (const auto& name : tensor_names(value)) names.push_back(name);
    }
  }
  return names;
}

std::string comma_joined(const Names& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The tensor names of an operation's "inputs" or "outputs".
Names operation_tensors(const py::handle& operation, const char* side) {
  return tensor_names(operation.attr(side).attr("values")());
}

// The operation the parser's shape inference stopped at: the first whose
// outputs it left without a shape.
py::object uninferred_operation(const py::object& graph) {
  const py::dict tensors = graph.attr("tensors");
  for (const auto& operation : graph.attr("operations")) {
    for (const auto& name : operation_tensors(operation, "outputs")) {
      if (tensors[py::str(name)].attr("shape").is_none()) return py::reinterpret_borrow<py::object>(operation);
    }
  }
  return py::none();
}

// ValueError naming the operation whose shape the parser could not infer,
// its line and its inputs' shapes.
[[noreturn]] void refuse_uninferred(const py::object& graph, const py::handle& operation, const GraphText& text) {
  const py::dict tensors = graph.attr("tensors");
  const Names outputs = operation_tensors(operation, "outputs");
  Names inputs;
  for (const auto& name : operation_tensors(operation, "inputs")) {
    inputs.push_back(name + " " + shape_or_unknown(tensors[py::str(name)].attr("shape")));
  }
  std::string place;
  const auto line = outputs.empty() ? text.assigned_lines.end() : text.assigned_lines.find(outputs.front());
  if (line != text.assigned_lines.end()) place = "line " + std::to_string(line->second) + ": ";
  raise_value_error(place + operation.attr("name").cast<std::string>() + " " + comma_joined(outputs) +
                    ": no output shape follows from its inputs' shapes (" + comma_joined(inputs) + ") and attributes");
}

// The parser's shape inference names the operation where a check of its own
// fails; where its arithmetic fails instead (an index past a short shape, a
// division by a zero extent), say which operation it was at. It ends by
// asserting, without a message, that every quantization array broadcasts to
// its tensor's shape: say which does not.
void infer_shapes(const py::object& graph, const GraphText& text) {
  try {
    import("nnef").attr("infer_shapes")(graph);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception) || error.matches(import("nnef").attr("Error"))) throw;
    if (error.matches(PyExc_AssertionError) && py::str(error.value()).cast<std::string>().empty()) {
      check_quantization_shapes(graph);
      throw;
    }
    const py::object operation = uninferred_operation(graph);
    if (operation.is_none()) throw;
    try {
      refuse_uninferred(graph, operation, text);
    } catch (py::error_already_set& refusal) {
      PyException_SetContext(refusal.value().ptr(), error.value().inc_ref().ptr());
      throw;
    }
  }
}

py::object read_data_file(const py::object& file) {
  const py::object stream = open_binary(file);
  try {
    // The parser adds the header fields in numpy integers: a damaged header
    // overflows them, with a warning, before the parser refuses it.
    const QuietNumpy quiet;
    require_data_of_header(stream);
    py::object tensor = import("nnef").attr("read_tensor")(stream);
    stream.attr("close")();
    return tensor;
  } catch (py::error_already_set&) {
    stream.attr("close")();
    throw;
  }
}

// Each variable's tensor takes the data of its file, as the parser's loader
// reads them; a failure names the file and the variable.
void read_variables(const py::object& graph, const std::string& folder) {
  const py::object tensor_type = import("nnef").attr("Tensor");
  const py::dict tensors = graph.attr("tensors");
  for (const auto& operation : variables(graph)) {
    const py::object file = data_file(folder, operation.attr("attribs")["label"]);
    const py::object name = operation.attr("outputs")["output"];
    const std::string relative = path_bytes(os_path().attr("relpath")(file, path_text(folder)));
    placed(
        [&] {
          const py::object data = read_data_file(file);
          const py::list data_shape = copy_list(data.attr("shape"));
          const py::object shape = operation.attr("attribs")["shape"];
          if (!data_shape.equal(py::list(shape))) {
            raise_value_error("shape " + py::str(data_shape).cast<std::string>() +
                              " in variable file does not match shape " + py::str(shape).cast<std::string>() +
                              " defined in network structure");
          }
          const py::object tensor = tensors[name];
          tensors[name] =
              tensor_type(tensor.attr("name"), tensor.attr("dtype"), data_shape, data, tensor.attr("quantization"));
        },
        [&] {
          return Place{"reading data file " + relative + " of variable " + py::str(name).cast<std::string>(),
                       {relative}};
        });
  }
}

void load(const py::object& self, const std::string& model_path) {
  const bool with_weights = os_path().attr("isdir")(path_text(model_path)).cast<bool>();
  self.attr("with_weights") = with_weights;
  const std::string graph_file = with_weights ? joined_path(model_path, "graph.nnef") : model_path;
  if (with_weights) check_graph_files(model_path);
  regular_file_or_nothing(graph_file, "Graph file");
  const GraphText text = check_graph_text(graph_file);
  int64_t list_entries = text.list_entries;
  uint64_t text_bytes = file_size(graph_file);
  if (with_weights) {
    // The parser reads graph.quant's arguments as it reads the graph's.
    const std::string quant_file = joined_path(model_path, "graph.quant");
    if (is_file(quant_file)) {
      list_entries += check_graph_text(quant_file, "graph.quant", TextStrings::kKeysMatched).list_entries;
      text_bytes += file_size(quant_file);
    }
  }
  // What the parser makes of the texts has a bound of its own, the one the
  // import has for what it makes of the parsed graph.
  importing::ImportBudget parsing(text_bytes);
  charge_parsed_lists(parsing, list_entries);
  // One parse: the variables' files are checked before any is read.
  const Utf8Path parsed(model_path);
  const py::object graph = import("nnef").attr("load_graph")(parsed.text(), "load_variables"_a = false);
  // Said once the file reads as a graph: a file of another kind is refused without it.
  if (!with_weights) say("Importing without weights (specify a directory as input-model to import with weights)");
  const uint64_t file_bytes = with_weights ? check_variable_files(graph, model_path, text_bytes) : text_bytes;
  importer_of(self).budget = importing::ImportBudget(file_bytes);
  if (with_weights) read_variables(graph, model_path);
  self.attr("graph") = graph;
  // The declared shapes before any is inferred from them, then the inferred ones.
  check_ranks(self.attr("graph"));
  infer_shapes(self.attr("graph"), text);
  check_ranks(self.attr("graph"));
}

void init_importer(const py::object& self, const py::object& input_model, const py::object& nnef_format,
                   const py::object& user_ops) {
  self.attr("user_ops") = py::list();
  const py::list plugins = make_plugins(self, user_ops, "NNEFImporter");
  py::object model_path = input_model;
  for (const auto& plugin : plugins) {
    if (py::hasattr(plugin, "process_graph")) model_path = plugin.attr("process_graph")(model_path);
    self.attr("user_ops").attr("append")(plugin);
  }
  if (!is_path(model_path)) {
    raise_type_error("input_model must be the path of an NNEF graph file or of its folder (str, bytes or "
                     "os.PathLike), not " + type_name(model_path));
  }
  // Every 4-D model input is read by whether the value is the text "nchw".
  if (!is_text(nnef_format)) {
    raise_type_error("nnef_format must be text ('nchw' or 'nhwc'), not " + type_name(nnef_format));
  }
  model_path = given_path(model_path).attr("replace")("\\", "/");
  const std::string path = path_bytes(model_path);
  if (!os_path().attr("exists")(model_path).cast<bool>()) {
    raise_file_not_found("Could not find input model. Nothing exists at " + path);
  }
  try {
    load(self, path);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::object cause = error.value();
    PyErr_Clear();
    py::object failure =
        import("builtins").attr("ValueError")(message_text("failed to open " + path + ": " + message_bytes(py::str(cause))));
    for (const auto& note : py::getattr(cause, "__notes__", py::list())) add_note(failure, note);
    PyException_SetContext(failure.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_ValueError, failure.ptr());
    throw py::error_already_set();
  }
  self.attr("nxgraph") = Graph::create().object();
  self.attr("nnef_format") = nnef_format;
  importing::warn_unknown_layout("nnef_format", nnef_format, {"nchw", "nhwc"},
                                 "'nhwc', the model's 4-D inputs taken as declared");
  self.attr("input_labels") = py::none();
  self.attr("output_labels") = py::none();
  self.attr("log_path") = import("zorvane_kfm.utils").attr("setup_logger")();
}

py::object get_node_from_graph(const py::object& self, const py::object& operation, const py::object& param) {
  py::object value = operation.attr("inputs")[param];
  if (!is_text(value)) return value;
  return self.attr("nxgraph").attr("nodes")[value];
}

// The fallback's output equals its input: passing it through loses nothing.
bool passes_through_exactly(const std::string& operation) { return operation == "copy"; }

// An import that fails after passing operations through says which they were.
void note_passed_through(py::error_already_set& error, const py::list& passed_through) {
  if (py::len(passed_through) == 0 || !error.matches(PyExc_Exception)) return;
  const py::object value = error.value();
  if (!py::hasattr(value, "add_note")) return;
  add_note(value, "after passing through unsupported operations: " +
                      py::str(", ").attr("join")(passed_through).cast<std::string>());
}

Place operation_place(const py::handle& operation) {
  std::string outputs;
  for (const auto& output : operation.attr("outputs").attr("values")()) {
    outputs += (outputs.empty() ? "" : ", ") + py::str(output).cast<std::string>();
  }
  return {"at " + operation.attr("name").cast<std::string>() + " operation, output " + outputs, {outputs}};
}

void dispatch(const py::object& self, py::list& passed_through) {
  const py::object unknown = self.attr("import_unknown");
  for (const auto& operation : self.attr("graph").attr("operations")) {
    const std::string name = operation.attr("name").cast<std::string>();
    py::object handler = find_handler(self, self.attr("user_ops"), handler_names(), name);
    if (handler.is_none()) {
      handler = unknown;
      if (!passes_through_exactly(name)) passed_through.append(name);
    }
    placed([&] { handler(operation); }, [&] { return operation_place(operation); });
  }
  self.attr("convert_operations")();
}

py::tuple create_nodes(const py::object& self) {
  py::list passed_through;
  try {
    dispatch(self, passed_through);
  } catch (py::error_already_set& error) {
    note_passed_through(error, passed_through);
    throw;
  }
  const py::object inputs = self.attr("graph").attr("inputs");
  const py::object outputs = self.attr("graph").attr("outputs");
  self.attr("input_labels") = inputs;
  self.attr("output_labels") = outputs;
  report_import(self, passed_through);
  return py::make_tuple(self.attr("nxgraph"), inputs, outputs);
}

}  // namespace

void bind_core(ImporterClass& cls) {
  cls.def(py::init<>());
  py::object construct = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [construct](py::object self, py::object input_model, py::object nnef_format, py::object user_ops) {
        // The parsed graph is as large as the import graph, and as free of cycles.
        const CollectorPause pause;
        construct(self);
        init_importer(self, input_model, nnef_format, user_ops);
      },
      py::name("__init__"), py::is_method(cls), py::arg("input_model"),
      // The command's default: NNEF writes its data channels first.
      py::arg("nnef_format") = "nchw", py::arg("user_ops") = py::list());
  refuse_other_arguments(cls, "NNEFImporter", {"input_model", "nnef_format", "user_ops"}, 1);
  cls.def("run", [](py::object self) {
    return importing::run_reader(self, [&] { return self.attr("create_nodes")(); });
  });
  cls.def("create_nodes", &create_nodes);
  cls.def("get_node_from_graph", &get_node_from_graph, py::arg("operation"), py::arg("param"));
}

}  // namespace zk::nnef_reader
