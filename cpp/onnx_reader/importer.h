// The ONNX importer: the parsed graph (the onnx package's protobuf classes), the
// import graph it builds, the pipeline steps and the clean-up passes.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/handlers.h"
#include "core/python.h"
#include "core/record.h"
#include "importing/folding_budget.h"
#include "importing/listed_names.h"
#include "importing/node_namer.h"
#include "importing/not_imported.h"
#include "importing/tensor_graph.h"
#include "onnx_reader/external_data.h"
#include "onnx_reader/node_list.h"
#include "onnx_reader/quantized/raw_integers.h"
#include "onnx_reader/raw_source.h"

namespace zk::onnx_reader {

class ONNXImporter {
 public:
  ONNXImporter(const py::object& input_model, py::object input_format, py::object batch, py::object default_shape,
               py::object subgraph_names, py::object model_input_type);

  // Python attributes (bound read/write, so Python and C++ share them). The
  // import reads `onnx_graph` without the raw bytes of the initializers that
  // it reads in place; a caller's first read gives them back (whole_graph).
  py::object onnx_graph;
  py::object nxgraph, import_nxgraph;
  py::object input_format;
  py::list input_names, output_names;
  py::object onnx_nodes, orig_nodes, opt_nodes;
  py::object default_shape, batch;
  py::object trim_input_names, trim_output_names;
  py::object model_input_type;

  // Pipeline steps, in the order run() calls them through the Python object.
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_nodes(const py::object& self);
  void check_outputs() const;
  void clean_graph(const py::object& self);
  void set_batch();
  // Model inputs that no layer reads once the graph is cleaned (a Pad's fill
  // value, an input read only for its shape) leave the model's inputs, each
  // said in one line.
  void drop_unread_inputs();
  // ValueError where a default_shape given reaches no model input and an input
  // leaves its first open size alone open, which batch fills (an input cut is
  // reached: the default shape stands by for its tensors).
  void refuse_unused_default_shape() const;
  // ValueError naming the first model input still read that keeps an open size
  // once the batch is set: one the default shape of another rank did not reach.
  void refuse_open_inputs() const;
  // Adds the "external" node of a model input of element type `datatype` and
  // layout tag `layer_format` whose dims are `known` (-1 where open): the batch
  // in its one open size, the default shape for sizes past the batch it leaves
  // open (said in one line); without `known` (a type of no shape), the default shape.
  void add_model_input(const std::string& name, const py::object& datatype, const std::optional<Shape>& known,
                       const py::object& layer_format) const;
  // ValueError naming input `name` (of `known` dims, none for a type of no shape)
  // where it takes the default shape whole and batch asks for another first size.
  void check_batch_reaches(const std::string& name, const std::optional<Shape>& known) const;
  // The model input made where subgraph_names cuts at tensor `name`, of the
  // shape the model states for it; where it states none, of the caller's
  // default_shape, or refused naming the tensor. Its element type is the one
  // model_input_type names when the caller gives it, else the model's; its tag
  // input_format.
  void add_cut_input(const std::string& name);
  // The model input made where subgraph_names cuts at initializer `name` of
  // element type `stored` and `dims`: every node reads what is fed, none its
  // stored values. Typed as add_cut_input types one.
  void add_cut_initializer(const std::string& name, const py::object& stored, const Shape& dims);
  // A graph input's dims with the batch in place of their one open size.
  Shape with_batch(Shape dims) const;
  // The axis at which graph input `name` holds the batch.
  size_t batch_axis(const std::string& name) const;
  // Whether a graph input keeps an open size (-1) while nodes are imported: one
  // that leaves more than one open, which set_batch fills at the end.
  bool holds_open_sizes() const;
  py::tuple run(const py::object& self);

  // Clean-up passes.
  void back_propagate_format();
  void clean_pad();
  void clean_clip_to_relu6();
  void clean_expand_mul_to_resize_quant();
  void qdq_resolver();
  void clean_nchw_to_nhwc();
  void clean_transpose();
  void clean_filters();
  void clean_reduce_ops();
  void clean_params();
  void clean_constants();
  void clean_quant_dequant();
  void find_subgraph_inputs();
  void prune_graph();

  Graph graph() const { return Graph(nxgraph); }

  // How lines name the import-graph node `node`: by the model's node it stands
  // for (node_labels.h), or by its own name where no model node gave it.
  std::string line_name(const std::string& node) const;
  importing::NodeNamer line_namer() const {
    return [this](const std::string& node) { return line_name(node); };
  }

  // Why a tensor has no node: which node should have made it and what stopped
  // it (for the errors of the nodes that need it).
  const importing::NotImported& not_imported() const { return not_imported_; }
  // KeyError naming an input `tensor` (at `position`) of a node that the graph
  // has no node for; `reader` names the node with its operator (node_labels.h).
  [[noreturn]] void raise_missing_input(const std::string& tensor, size_t position, const std::string& reader) const;
  // The requested cut input that the tensor `name` is, or is computed from
  // through the import graph; nothing where no cut input lies behind it.
  std::optional<std::string> cut_input_behind(const std::string& name) const;
  // ValueError where the tensor `name`, which `reader` needs known as its
  // `role`, comes from a requested cut input: it names that input.
  void refuse_cut_value(const std::string& name, const std::string& role, const std::string& reader) const;
  // ValueError naming a requested input that the import left without a node.
  void refuse_listed_without_node() const;

  // The value of a TensorProto (an initializer, a Constant's value attribute) as
  // an array of its element type and dims; `name` names it in errors. Arrays
  // read from raw bytes are read-only views of them. `raw_in_place` stands for
  // the tensor's raw_data when given.
  py::array tensor_value(const py::handle& tensor, const std::string& name,
                         const py::object& raw_in_place = py::none()) const;
  // ValueError, as tensor_value says it, where a TensorProto stored in the model
  // holds values that do not fill its dims; external data and element types the
  // reader holds no values of are left to what reads them.
  // `index`: the initializer's place, where its raw bytes may lie in the model file.
  void require_values_fill(const py::handle& tensor, const std::string& name,
                           std::optional<size_t> index = std::nullopt) const;
  // The value of a SparseTensorProto (a Constant's sparse_value, a sparse
  // initializer) as the dense array of its dims, charged to the folding budget
  // as the value of node `name`.
  py::array sparse_tensor_value(const py::handle& sparse, const std::string& name) const;

  // Tensors that ONNX holds without dimensions (the import graph mostly holds
  // them as one-element vectors), for the operators whose result rank depends
  // on it: those noted, and known values of no dimensions.
  void note_scalar(const std::string& name) const { scalars_.insert(name); }
  bool holds_scalar(const std::string& name) const;

  // Constants given as an empty value_floats or value_ints list, and the nodes
  // that take one over as their own value (Identity, a Cast of it, a Concat of
  // nothing else). A node reading one as a known value (axes, a shape) reads no
  // entries and a Concat leaves it out; one that stays a layer's data after the
  // clean-up stops the import, naming the Constant: a file holding it does not
  // evaluate.
  void note_empty_list(const std::string& name, const std::string& form) const {
    empty_lists_.emplace(name, EmptyList{name, form});
  }
  // Node `to` holds the value of node `from`: an empty list's mark goes with it.
  void pass_empty_list(const std::string& from, const std::string& to) const;
  void refuse_empty_lists() const;

  // Whether a value of `datatype` for the tensor `name` is left out: string values
  // (object data) from which no model output is reached are dropped before any is
  // built, with the tensors that follow from them, so the walk passes over their
  // readers; one that leads to an output is refused naming the tensor.
  bool drops_strings(const py::handle& datatype, const std::string& name) const;

  // The model's version of the default operator set; the newest when it names none.
  int64_t opset() const { return opset_; }

  // onnx_graph as parsed, initializers' raw_data included; `replace` makes a
  // caller's graph the one the import reads.
  py::object whole_graph();
  void replace_graph(py::object graph);

  // The real paths of the data files beside the model that its initializers and
  // Constant nodes name.
  py::list data_files() const { return py::list(data_files_); }

  // What values computed while importing may hold in memory together.
  importing::FoldingBudget& folding_budget() { return folding_budget_; }
  const importing::FoldingBudget& folding_budget() const { return folding_budget_; }

  // The tensors that hold integers of no scale, as far as the walk has come.
  const RawIntegers& raw_integers() const { return raw_integers_; }

  // The model's nodes in canonical order (node_order.h), read once: every step
  // reads them so, and builds the same import graph however the model lists them.
  const NodeList& node_list() const;

 private:
  // Adds the constant node of an initializer holding `np_tensor`; `scalar` when
  // the model gives it without dims.
  void add_initializer(const std::string& name, const py::object& datatype, const py::array& np_tensor,
                       bool scalar);
  // What a graph input backed by an initializer declares: the initializer is the
  // tensor, and the declaration may only agree with it.
  struct DeclaredForm {
    py::object datatype;
    std::optional<Shape> dims;  // none where its type has no shape
  };
  std::unordered_map<std::string, DeclaredForm> initializer_inputs_;
  // The names the model's initializers, dense and sparse, give values.
  std::unordered_set<std::string> initializer_names() const;
  // A ModelProto holding the model's IR version, operator sets and functions, without its graph.
  py::object model_shell_;
  bool default_shape_given_ = false;
  // Whether an input took the default shape, and the inputs of one open size that did not, as lines say them.
  mutable bool default_shape_taken_ = false;
  mutable std::vector<std::string> inputs_left_by_default_;
  bool model_input_type_given_ = false;
  // The types shape inference gives the tensors before the requested inputs, once asked.
  std::optional<py::dict> inferred_types_;
  py::dict inferred_types() const;
  // The value_info stating a shape for tensor `name`: the model's own, or the
  // inferred one where it fixes a size the model's own leaves open; None.
  py::object stated_value_info(const std::string& name);
  // The model's own value_info of tensor `name` that states a shape (a graph output's too); None.
  py::object own_value_info(const std::string& name) const;
  // ValueError naming tensor `name` where its own value_info states another rank
  // or a fixed size other than the nodes before it compute.
  void refuse_contradicting_sizes(const std::string& name);
  // The type the nodes before tensor `name` give it, as shape inference finds it; None.
  py::object computed_type(const std::string& name);
  // The element type of the input cut at tensor `name` whose value_info is `stated`:
  // model_input_type's when given, else the model's (ValueError naming the tensor
  // where its value_info and the nodes computing it disagree), else float32.
  py::object cut_input_datatype(const std::string& name, const py::object& stated);
  // The dims each model input that no initializer backs declares (-1 where open),
  // none where its type has no shape.
  std::unordered_map<std::string, std::optional<Shape>> declared_dims_;
  // ValueError unless the initializer of model input `name` has the element type and
  // the dims (`scalar`: none) the input declares, as onnxruntime requires.
  void require_declared_form(const std::string& name, const py::object& datatype, const py::array& np_tensor,
                             bool scalar) const;
  py::array read_tensor_value(const py::handle& tensor, const std::string& name, const py::object& raw_in_place) const;
  mutable importing::FoldingBudget folding_budget_;
  mutable std::unordered_set<std::string> scalars_;
  struct EmptyList {
    std::string constant;
    std::string form;
  };
  // Node name -> the Constant whose empty list it holds.
  mutable std::map<std::string, EmptyList> empty_lists_;
  // Import-graph node -> the model's node it stands for and the output it is or
  // serves: every output of a named node, and every node a handler added.
  struct ModelNode {
    std::string name;
    std::string output;
  };
  std::unordered_map<std::string, ModelNode> model_nodes_;
  void note_model_node_outputs(const py::handle& onnx_node);
  void note_added_nodes(const py::handle& onnx_node, size_t nodes_before);
  // Outputs the dispatched nodes left without a node, with the reason.
  importing::NotImported not_imported_;
  void note_not_imported(const py::handle& onnx_node, bool has_handler);
  void refuse_inputs_without_node(const py::handle& onnx_node) const;
  mutable std::optional<NodeList> node_list_;
  // Import-graph node -> the place in node_list of the node whose walk made it.
  std::unordered_map<std::string, size_t> made_at_;
  void note_made_nodes(size_t position, size_t nodes_before);
  // The nodes the walk made take the model's order among themselves, each
  // with its readers (node_order.h's model_ranks), for the file's layer order:
  // the only step that reads it.
  void restore_model_order() const;
  // The tensors of a model input's integers of no scale, and who may read them.
  RawIntegers raw_integers_;
  int64_t opset_ = std::numeric_limits<int64_t>::max();
  // The raw bytes of initializer `index` in place, or None.
  py::object raw_in_place(size_t index, const std::string& name) const;
  py::object parse_model(const py::object& input_model, const py::object& model_bytes);
  // The model's bytes mapped from `file`; the import keeps the file open to read
  // the initializers' raw bytes through it.
  py::object parse_model_file(const py::object& path, ModelFile& file);

  // Where the initializers' raw bytes lie, when the message was parsed without them.
  RawSource raw_source_;
  bool graph_whole_ = true;
  // Data files beside a model given by path; reading them changes only what they have read.
  mutable ExternalData external_data_;
  py::list data_files_;
  py::list named_data_files() const;
  // The model file's path, or what stands for it in messages when given as bytes.
  std::string source_;
  bool has_run_ = false;
  // The model outputs' names, once a string value asks whether it reaches one.
  mutable std::optional<importing::ListedNames> listed_outputs_;
  const importing::ListedNames& listed_outputs() const;
  // Model inputs that take a permutation other than their own order or channels-last.
  std::vector<std::pair<std::string, Shape>> reordered_inputs_;
  void note_input_order(const std::string& name, const Shape& axes);
  // Filters clean_filters turned, by name, with the permutation: one that an
  // input cut makes a model input wants the model's data in that order.
  std::map<std::string, Shape> turned_filters_;
  // What the dependency graph's cut did, for find_subgraph_inputs to say.
  TensorGraph::Trimmed trimmed_;
  void say_outputs_not_found(const Graph& nodes, const py::list& outputs) const;
  void say_reordered_inputs() const;
};

using ImporterClass = py::class_<ONNXImporter>;

// The dims a value_info (a graph input's, a tensor's) declares, -1 where open;
// `name` names it when it has too many.
Shape value_dims(const py::handle& value_info, const std::string& name);
// The element type a value_info declares; KeyError naming `name` where it is no
// tensor or of a type the reader does not know.
py::object value_datatype(const py::handle& value_info, const std::string& name);

// "Conv node conv_1 (output y)": a node is named by its op_type and label
// (node_labels.h); one without a name or named first output by its place among
// the graph's nodes.
std::string described_node(const py::handle& onnx_node, size_t position);

// The registered handler names ("import_" + op_type).
HandlerNames& handler_names();

// The error of bytes that are not an ONNX model: protobuf's DecodeError and a ValueError.
const py::object& decode_error();

// The module table: ONNX element-type code -> numpy dtype.
const py::dict& onnx_type_map();
// The element type of a code; KeyError naming the code when the table lacks it,
// with a note naming the type and its `owner` ("input x", "tensor c", ...).
py::object element_type(const py::handle& code, const std::string& owner);
// KFM files hold no complex numbers, and onnxruntime runs no operator that
// computes with them: KeyError naming the tensor, the node (at `position` of
// the graph) and the type where the node reads complex values.
void refuse_complex_inputs(const Graph& nodes, const py::handle& onnx_node, size_t position);
// A reader's element type as lines say it: numpy's name, "string" for the
// object type that STRING tensors are read as.
std::string type_text(const py::handle& datatype);
// ValueError naming the node (by its label) when `datatype` is the object type of string
// values: no KFM file stores them, and folding (Add joins strings, Mul repeats
// them) would grow them past any budget, so none is built.
void refuse_object_data(const py::handle& datatype, const std::string& node);

// A shape of five or more entries with a leading 1 keeps the full shape in
// base_shape and drops that entry from output_shape (and np_tensor, when the
// node holds one); any other such shape stops the import, naming the node by `label`.
void apply_five_dim_rule(const Record& node, const std::string& label);
// How a node holds `shape`: without its leading 1 when it has more than four
// entries, else as it is.
Shape held_shape(const Shape& shape);
// The 5-D rule where it fits: a node whose shape holds more than four entries
// and a leading 1 is cut as the rule cuts it; any other stays as it is.
void hold_without_leading_one(const Record& node);
// ValueError naming the node when an operator whose handler holds no more than
// four dimensions reads an operand of more.
void require_four_dims(const ONNXImporter& importer, const py::handle& onnx_node);
// The error that stops the import at a node (named by `label`) of five or more
// dimensions it cannot keep; `why`, when given, is added as a note.
[[noreturn]] void raise_five_dim_error(const std::string& label, const std::string& why = "");

}  // namespace zk::onnx_reader
