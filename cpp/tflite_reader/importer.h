// The TFLite importer: the model it reads, the graph it builds and the helpers
// every operator handler uses. The model is verified once when it is loaded,
// so the accessors below read within the buffer; indices from the model are
// still checked where they are used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/graph.h"
#include "core/handlers.h"
#include "core/python.h"
#include "core/record.h"
#include "importing/binary_shape.h"
#include "importing/folding_budget.h"
#include "importing/not_imported.h"
#include "importing/shown_names.h"
#include "importing/stored_data.h"
#include "tflite_generated.h"
#include "tflite_reader/space_block.h"

namespace zk::tflite_reader {

class TFLiteImporter;

// Entries of a schema vector; 0 for one the file leaves out.
template <class T>
size_t length(const flatbuffers::Vector<T>* vector) {
  return vector == nullptr ? 0 : vector->size();
}

// The operator handed to a handler: its position in the subgraph, with the
// importer that owns the model kept alive beside it.
struct Operator {
  py::object owner;
  uint32_t index = 0;
};

class TFLiteImporter {
 public:
  TFLiteImporter(const py::object& input_model, py::object input_format, py::object batch,
                 const py::object& subgraph_names);

  // Python attributes (bound read/write, so Python and C++ share them).
  py::object tflite_model;  // the model's bytes
  py::object nxgraph, import_nxgraph;
  py::list input_names, output_names;
  py::object input_format, batch;
  py::dict opcode_dict, tensor_map;
  py::object trim_input_names, trim_output_names;
  py::str calc_warning_message, fuse_act_warning_message, calc_not_implemented_message, op_not_supported_message;

  // Fills opcode_dict: operator-code index -> BuiltinOperator name.
  void gen_opcode_dict();

  // Pipeline steps, in the order run() calls them.
  void generate_import_graph();
  // A requested input held in the model's batches of open size is refused.
  void refuse_cuts_in_open_batches() const;
  void import_inputs();
  void import_constants();
  void import_operations(const py::object& self);
  // A requested input that an imported operator reads without a node reading
  // it (its values taken while converting) is refused naming both.
  void refuse_unread_cut_inputs() const;
  // A handler's ValueError at an operator that reads a requested input is
  // refused naming that input, the handler's line kept.
  // A convolution's filter computed from a requested input (a float16
  // filter's dequantize) is refused naming the input.
  void refuse_filter_from_cut(const std::string& conv, const std::string& filter) const;
  void refuse_failed_cut_reader(const Operator& op, const py::error_already_set& error) const;
  void check_outputs();
  void clean_graph();
  void drop_pruned_inputs();
  // `listed` without the model inputs that `needed` says no output needs, each
  // said in one line.
  py::list needed_inputs(const py::list& listed, const std::function<bool(const std::string&)>& needed) const;
  py::tuple run(const py::object& self);

  // Clean-up passes.
  void modify_to_constants();
  void clean_filters();
  void fold_padding();
  void expand_activations();
  void prune_graph();
  void find_subgraph();

  // ---- Helpers for the operator handlers ----
  Graph graph() const { return Graph(nxgraph); }

  // The schema tables, index-checked.
  const tflite::SubGraph& subgraph() const { return *subgraph_; }
  const tflite::Operator& table(const Operator& op) const;
  const tflite::Tensor& tensor(int32_t tensor_index) const;
  size_t tensor_count() const;
  size_t operator_count() const;

  // The BuiltinOperator member name of the operator ("CONV_2D").
  const std::string& op_name(const Operator& op) const;
  size_t inputs_length(const Operator& op) const;
  size_t outputs_length(const Operator& op) const;
  // Tensor index at an input position; ValueError when the position is missing
  // or holds -1 (an omitted optional input).
  int32_t input_index(const Operator& op, size_t position) const;
  // Tensor index at an input position, or nothing for -1 or a missing position.
  std::optional<int32_t> optional_input_index(const Operator& op, size_t position) const;
  int32_t output_index(const Operator& op, size_t position = 0) const;

  // Node name of a tensor: its stored name, made unique among the subgraph's tensors.
  const std::string& tensor_name(int32_t tensor_index) const;
  // How lines say a node: a tensor's name as the model shows it (with its index
  // where the name repeats; its index alone where it has none).
  const std::string& shown_name(const std::string& node) const { return shown_names_.of(node); }
  // A node made for the reader's own steps that holds the data of the tensor
  // node `node` (in space): lines say it as they say that tensor.
  void show_made(const std::string& made, const std::string& node) const {
    shown_names_.add(made, std::string(shown_name(node)));
  }
  const std::string& output_name(const Operator& op, size_t position = 0) const {
    return tensor_name(output_index(op, position));
  }
  // Element type of a tensor from tflite_type_map (KeyError for an unknown code).
  py::object tensor_datatype(int32_t tensor_index) const;
  // The stored shape vector; empty when the tensor stores none.
  Shape tensor_shape(int32_t tensor_index) const;
  bool has_shape(int32_t tensor_index) const;
  // Sets quant_scale, zero_point and quant_axis on the record when the tensor
  // stores scales and zero points, read as TFLite Micro reads them: a tensor
  // without scales or without zero points is not quantized, and zero points
  // that do not pair with the scales give every scale the first.
  void copy_quantization(const Record& record, int32_t tensor_index) const;
  // An "external" node for a model input (or a requested input an operator
  // makes), at its stored shape; a line says so when its signature leaves
  // sizes past the batch open.
  void add_external(int32_t tensor_index) const;
  // The tensor's buffer data as a read-only array of its element type and
  // stored shape, over the model's bytes.
  py::array buffer_array(int32_t tensor_index);
  bool has_buffer_data(int32_t tensor_index) const;
  // Refuses a tensor whose buffer keeps its data past the FlatBuffer's end (an
  // offset from the file's start, as models past 2 GB store it).
  void refuse_outside_data(int32_t tensor_index) const;

  // tensor_map: the node that carries a tensor (KeyError naming the index).
  std::string node_of(int32_t tensor_index) const;
  // The node that carries the operator's input tensor `tensor_index`; a KeyError
  // of the index, noting the tensor, what did not make it and this operator,
  // when none does.
  std::string operand_node(const Operator& op, int32_t tensor_index) const;
  // Node name and record of the operator's input at a position.
  std::string input_name(const Operator& op, size_t position) const {
    return operand_node(op, input_index(op, position));
  }
  Record input_record(const Operator& op, size_t position) const { return graph().node(input_name(op, position)); }
  void map_tensor(int32_t tensor_index, const std::string& name) const;
  bool is_mapped(int32_t tensor_index) const;
  // The first tensor of the subgraph that bears the name, if any.
  std::optional<int32_t> tensor_named(const std::string& name) const;

  // The operator's builtin options as the generated table; ValueError when the
  // operator stores no options of that kind.
  template <class Options>
  const Options& options(const Operator& op) const {
    const Options* found = table(op).template builtin_options_as<Options>();
    if (found == nullptr) missing_options(op);
    return *found;
  }
  // activation_map entry of the operator's fused activation code; a code it
  // lacks prints fuse_act_warning_message and gives "linear", but an activation
  // the schema names (RELU_N1_TO_1, SIGN_BIT) then refuses the operator, whose
  // output node is `node`.
  std::string activation(const Operator& op, const std::string& node, int code) const;

  // Messages with the operator's name or a code in place of the placeholder.
  void say_not_supported(const Operator& op) const;
  void say_not_implemented(const Operator& op) const;
  void say_calc_warning() const;
  // The first time only: the bias of `op` (output node `node`) was not stored
  // at input scale x filter scale and is taken at that product.
  void say_bias_rescaled(const Operator& op, const std::string& node) const;
  // The first time only: the bias of `op` is quantized along `axis`, which its
  // `rank` dimensions do not have, and is read along its one axis.
  void say_bias_off_axis(const Operator& op, const std::string& node, int64_t axis, size_t rank) const;
  // The first time only: the bias of `op` holds `count` values for `channels`
  // output channels, and the first are read.
  void say_bias_longer(const Operator& op, const std::string& node, int64_t count, int64_t channels) const;
  // The first time only: a tensor stores quantization scales and no zero
  // points, or `zeros` zero points that do not pair with its `scales` scales.
  void say_scales_without_zero_points(int32_t tensor_index) const;
  void say_unpaired_zero_points(int32_t tensor_index, size_t scales, size_t zeros, int64_t first) const;
  // The first time only: the transposed convolution `op` has sizes LiteRT
  // refuses (`what`), and is computed as TFLite Micro runs it.
  void say_transposed_sizes(const Operator& op, const std::string& node, const std::string& what) const;

  // Tensors whose data the model holds batched by a space-to-batch and this
  // reader holds in space (space_block.h); only the operators space_readers.h
  // lists may read them. A block of 1s throughout holds nothing.
  void hold_in_space(int32_t tensor_index, const SpaceBlock& held) const {
    if (held.awaits_convolution || holds_blocks(held)) held_in_space_[tensor_index] = held;
  }
  const SpaceBlock* held_in_space(int32_t tensor_index) const {
    const auto found = held_in_space_.find(tensor_index);
    return found == held_in_space_.end() ? nullptr : &found->second;
  }
  // The node that holds a tensor held in space in the model's batches, made
  // once, for readers that may not read it in space; nothing where the
  // batches cannot be laid back.
  std::optional<std::string> laid_back(int32_t tensor_index) const;
  // Model outputs held in space take the model's batches back under their own
  // names, or are refused.
  void lay_back_outputs();
  // The node that holds a tensor held in space at its shape in space, which
  // `shape` receives: a space-to-batch's input is padded as it pads it.
  std::string in_space(int32_t tensor_index, Shape& shape) const;
  // Adds `node`, the model's batches, put in space at `held` under `name`;
  // nothing where its batch is no multiple of the blocks or a size is open.
  std::optional<std::string> put_in_space(const std::string& node, const SpaceBlock& held,
                                          const std::string& name) const;
  // Relabels `node` to `name`: its readers' operands and the tensors it
  // carries follow.
  void rename_node(const std::string& node, const std::string& name) const;
  // A tensor held in space that an input cut makes a model input: its node
  // takes the model's batches, and what read it reads them put in space, under
  // `space` where given (a name the node bore before the cut renamed it).
  void take_batches_at_cut(int32_t tensor_index, const std::optional<std::string>& space = std::nullopt);

  // What values computed while importing may hold in memory together.
  importing::FoldingBudget& folding_budget() { return folding_budget_; }
  const importing::FoldingBudget& folding_budget() const { return folding_budget_; }

  // The operator at a position of the first subgraph, as handed to handlers.
  Operator operator_at(const py::object& self, uint32_t index) const;

 private:
  [[noreturn]] void missing_options(const Operator& op) const;
  // Says the line when `said` is still false, and sets it.
  template <class... Values>
  void say_first(bool& said, const char* format, Values&&... values) const;
  // Notes each output the dispatched operator left without a node.
  void note_not_imported(const Operator& op, bool has_handler);
  void load(const py::object& input_model);
  void open_model(const py::bytes& bytes);
  void check_indices() const;
  void check_listed_tensors() const;
  void name_tensors();
  void check_ranks() const;
  // run's steps; run says the names of their errors as the model shows them.
  py::tuple run_steps(const py::object& self);
  // find_subgraph's steps, its errors said so too.
  void cut_subgraph();
  py::array read_buffer(int32_t tensor_index);
  // Adds the batches of a tensor held in space under `name`.
  std::optional<std::string> lay_back(int32_t tensor_index, const std::string& name) const;
  void say_open_sizes(int32_t tensor_index) const;

  py::bytes model_bytes_;
  // The model file's path, or what stands for it in messages when given as bytes.
  std::string source_ = "given as bytes";
  importing::StoredData stored_data_;
  importing::FoldingBudget folding_budget_;
  const tflite::Model* model_ = nullptr;
  const tflite::SubGraph* subgraph_ = nullptr;
  std::vector<std::string> opcode_names_;
  std::vector<std::string> tensor_names_;
  mutable importing::ShownNames shown_names_;
  importing::NotImported not_imported_;
  mutable bool bias_rescaled_said_ = false;
  mutable bool bias_off_axis_said_ = false;
  mutable bool bias_longer_said_ = false;
  mutable bool scales_without_zero_points_said_ = false;
  mutable bool unpaired_zero_points_said_ = false;
  mutable bool transposed_sizes_said_ = false;
  mutable std::map<int32_t, SpaceBlock> held_in_space_;
  mutable std::map<int32_t, std::string> laid_back_;
  // Filters clean_filters turned, by node, with the permutation: one that
  // find_subgraph makes a model input wants the model's data in that order.
  std::map<std::string, Shape> turned_filters_;
};

using ImporterClass = py::class_<TFLiteImporter>;

// Binds one operator handler: `name` is "import_" + the BuiltinOperator name,
// `handler` a callable (TFLiteImporter&, const Operator&).
template <class Handler>
void def_handler(ImporterClass& cls, HandlerNames& names, const char* name, Handler&& handler) {
  cls.def(name, std::forward<Handler>(handler), py::arg("operator"));
  names.add(name);
}

// The registered handler names ("import_" + BuiltinOperator name).
HandlerNames& handler_names();

// The module tables.
const py::dict& tflite_type_map();
const py::dict& activation_map();

using zk::calc_binary_shape;

// Each handler family binds its handlers to the class.
void bind_handler_families(ImporterClass& cls, HandlerNames& names);
void bind_unsupported_handlers(ImporterClass& cls, HandlerNames& names);
// True for an operator whose handler only reports it as not supported.
bool reported_unsupported(const std::string& op_name);

}  // namespace zk::tflite_reader
