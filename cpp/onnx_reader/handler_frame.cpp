/*
 * Gives node handlers a single view of an ONNX node. A NodeFrame reads the node's op_type, names,
 * inputs, outputs and attributes once, when it is built. Its accessors raise errors describing the
 * node when an index is out of range, an operand is missing from the graph, a value must be known
 * when converting, or an attribute has the wrong type. emit adds a handler's result to the graph
 * with edges from its operands and applies the five-dimension rule. bind_handlers wraps each
 * handler so that every call builds a fresh frame.
 */
#include "onnx_reader/handler_frame.h"

#include <algorithm>

#include "core/errors.h"
#include "core/escape.h"
#include "onnx_reader/node_labels.h"
#include "core/placed_errors.h"

namespace zk::onnx_reader {
namespace {

// AttributeProto.AttributeType codes.
constexpr int kFloat = 1, kInt = 2, kString = 3, kTensor = 4, kFloats = 6, kInts = 7, kSparseTensor = 11;

Names texts(const py::handle& repeated) {
  Names names;
  names.reserve(py::len(repeated));
  for (const auto& item : repeated) names.push_back(item.cast<std::string>());
  return names;
}

}  // namespace

NodeFrame::NodeFrame(const ONNXImporter& importer, py::object node)
    : importer_(importer),
      node_(std::move(node)),
      op_type_(node_.attr("op_type").cast<std::string>()),
      own_name_(model_node_name(node_)),
      first_named_(first_named_output(node_)),
      inputs_(texts(node_.attr("input"))),
      outputs_(texts(node_.attr("output"))) {
  // emplace keeps the first attribute under a given name, so a later duplicate is ignored.
  for (const auto& attribute : node_.attr("attribute")) {
    attributes_.emplace(attribute.attr("name").cast<std::string>(), py::reinterpret_borrow<py::object>(attribute));
  }
}

std::string NodeFrame::label() const { return node_label(own_name_, first_named_); }

std::string NodeFrame::label_of(const std::string& node) const {
  // A name among the node's outputs is labelled with that output; any other name gets the node's
  // own label.
  if (std::find(outputs_.begin(), outputs_.end(), node) == outputs_.end()) return label();
  return node_label(own_name_, node);
}

std::string NodeFrame::described() const {
  const std::string named = label();
  // An empty label is described as "without outputs".
  return op_type_ + " node " + (named.empty() ? "without outputs" : named);
}

const std::string& NodeFrame::input(size_t position) const {
  if (position >= inputs_.size()) {
    raise_index_error(described() + " has " + std::to_string(inputs_.size()) + " inputs; it needs input " +
                      std::to_string(position));
  }
  return inputs_[position];
}

std::optional<std::string> NodeFrame::optional_input(size_t position) const {
  // An empty name marks an omitted optional input, which is treated as absent, just like a
  // position past the end.
  if (position >= inputs_.size() || inputs_[position].empty()) return std::nullopt;
  return inputs_[position];
}

const std::string& NodeFrame::output(size_t position) const {
  if (position >= outputs_.size()) {
    raise_index_error(described() + " has " + std::to_string(outputs_.size()) + " outputs; it needs output " +
                      std::to_string(position));
  }
  return outputs_[position];
}

Operand NodeFrame::operand(size_t position) const {
  const std::string& tensor = input(position);
  // raise_missing_input either explains from the not_imported_ records why the tensor has no node,
  // or reports the input as left out when its name is empty.
  if (!graph().has(tensor)) {
    importer_.raise_missing_input(tensor, position, node_label(own_name_, first_named_, op_type_));
  }
  return operand_of(importer_.nxgraph, tensor);
}

Operand NodeFrame::known_operand(size_t position, const std::string& role) const {
  Operand found = operand(position);
  // The cut check comes first, so a value fed by a cut tensor is refused under that tensor's name
  // rather than with the generic message below.
  refuse_cut_value(found, role);
  if (!found.known()) {
    raise_placed_key_error(py::str("np_tensor"), described() + " reads its " + role + " from " + found.name +
                                                     ", which is computed at run time; only a known " + role + " converts");
  }
  return found;
}

void NodeFrame::refuse_cut_value(const Operand& operand, const std::string& role) const {
  if (!operand.known()) importer_.refuse_cut_value(operand.name, role, described());
}

Shape NodeFrame::full_shape(const Operand& operand) {
  // Returns the shape from before a leading 1 was dropped, where the five-dimension rule held the
  // operand without it.
  return operand.node.has("base_shape") ? operand.node.ints("base_shape") : operand.shape;
}

std::optional<py::object> NodeFrame::typed_attribute(const std::string& key, int type, const char* type_name) const {
  const auto found = attributes_.find(key);
  if (found == attributes_.end()) return std::nullopt;
  // An attribute present under the key but with another type code is refused, not ignored. A
  // missing attribute gives nullopt, so the callers with a fallback use it.
  if (found->second.attr("type").cast<int>() != type) {
    const std::string named = label();
    raise_value_error("Attribute " + key + " of node " + (named.empty() ? op_type_ : named) + " is not " + type_name);
  }
  return found->second;
}

std::optional<int64_t> NodeFrame::int_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kInt, "an integer");
  if (!attribute) return std::nullopt;
  return attribute->attr("i").cast<int64_t>();
}

int64_t NodeFrame::int_attribute(const std::string& key, int64_t fallback) const {
  return int_attribute(key).value_or(fallback);
}

std::optional<double> NodeFrame::float_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kFloat, "a float");
  if (!attribute) return std::nullopt;
  return attribute->attr("f").cast<double>();
}

double NodeFrame::float_attribute(const std::string& key, double fallback) const {
  return float_attribute(key).value_or(fallback);
}

std::optional<std::string> NodeFrame::string_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kString, "a string");
  if (!attribute) return std::nullopt;
  const std::string raw = attribute->attr("s").cast<std::string>();
  // The raw bytes pass through model_text, whose error names the attribute and the node.
  return model_text(raw.data(), raw.size(), "Attribute " + key + " of " + described()).cast<std::string>();
}

std::string NodeFrame::string_attribute(const std::string& key, const std::string& fallback) const {
  return string_attribute(key).value_or(fallback);
}

std::optional<Shape> NodeFrame::ints_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kInts, "a list of integers");
  if (!attribute) return std::nullopt;
  return attribute->attr("ints").cast<Shape>();
}

std::optional<std::vector<double>> NodeFrame::floats_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kFloats, "a list of floats");
  if (!attribute) return std::nullopt;
  return attribute->attr("floats").cast<std::vector<double>>();
}

std::optional<py::array> NodeFrame::tensor_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kTensor, "a tensor");
  if (!attribute) return std::nullopt;
  return importer_.tensor_value(attribute->attr("t"), name());
}

std::optional<py::object> NodeFrame::sparse_tensor_attribute(const std::string& key) const {
  const auto attribute = typed_attribute(key, kSparseTensor, "a sparse tensor");
  if (!attribute) return std::nullopt;
  return attribute->attr("sparse_tensor");
}

bool NodeFrame::drops_strings(const std::string& key) const {
  const auto attribute = typed_attribute(key, kTensor, "a tensor");
  if (!attribute) return false;
  return importer_.drops_strings(element_type(attribute->attr("t").attr("data_type"), "tensor " + name()), name());
}

bool NodeFrame::tensor_attribute_is_scalar(const std::string& key) const {
  const auto attribute = typed_attribute(key, kTensor, "a tensor");
  // A tensor attribute with no dims is a scalar. An absent attribute is not, and an attribute of
  // another type raises.
  return attribute && py::len(attribute->attr("t").attr("dims")) == 0;
}

Record NodeFrame::emit(const std::string& name, const py::dict& record, const Names& operands, Rank rank) const {
  const Graph nodes = graph();
  const Record node = nodes.add_node(name, record);
  for (const auto& operand : operands) nodes.add_edge(operand, name);
  // The rule may drop a leading 1 from the new node's shape or refuse the node, naming the output
  // being emitted.
  apply_five_dim_rule(node, label_of(name));
  if (rank == Rank::kOwn) return node;
  const auto scalar = [this](const std::string& operand) { return importer_.holds_scalar(operand); };
  // A result is marked scalar only when it has operands and every one of them holds a scalar;
  // all_of alone would also mark a node with no operands.
  if (!operands.empty() && std::all_of(operands.begin(), operands.end(), scalar)) importer_.note_scalar(name);
  return node;
}

void bind_handlers(ImporterClass& cls, HandlerNames& names,
                   std::initializer_list<HandlerEntry<NodeHandler>> entries) {
  // Each registered NodeHandler is wrapped in a callable that takes the importer and a node and
  // builds a new NodeFrame on every call.
  bind_handler_table(cls, names, "node", entries, [](NodeHandler handler) {
    return [handler](const ONNXImporter& importer, py::object node) { handler(NodeFrame(importer, std::move(node))); };
  });
}

}  // namespace zk::onnx_reader
