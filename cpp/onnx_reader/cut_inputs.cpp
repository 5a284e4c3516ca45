// Inputs made where subgraph_names cuts the model: each takes the type the
// model states for its tensor (its value_info, or what shape inference over
// the part before the cut finds, the batch given), as a graph input of that
// type would. A rank without its sizes is no shape: the caller's default_shape
// gives them, or the cut is refused. Where the value_info's element type is not
// the one the nodes before the tensor compute, the cut is refused.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/arguments.h"
#include "core/array.h"
#include "core/errors.h"
#include "core/escape.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/node_list.h"

namespace zk::onnx_reader {
namespace {

using namespace pybind11::literals;

// Initializers and Constant values of more elements are declared to shape
// inference by their type alone: such values give no shape, and copies of them
// would double what a large model holds.
constexpr int64_t kValuesForInference = 4096;

// Data propagation holds an entry for each element of every vector it meets,
// values or not: past this many, shape inference runs without it.
constexpr int64_t kVectorEntriesPropagated = int64_t{1} << 18;

bool is_tensor(const py::handle& value_info) {
  return py::str(value_info.attr("type").attr("WhichOneof")("value")).cast<std::string>() == "tensor_type";
}

bool states_shape(const py::handle& value_info) {
  return is_tensor(value_info) && truthy(value_info.attr("type").attr("tensor_type").attr("HasField")("shape"));
}

int elem_type(const py::handle& value_info) {
  return value_info.attr("type").attr("tensor_type").attr("elem_type").cast<int>();
}

// An element type as lines say it: numpy's name, or its code where the reader has none.
std::string elem_type_text(int code) {
  const py::int_ key(code);
  if (onnx_type_map().contains(key)) return type_text(onnx_type_map()[key]);
  return "element type code " + std::to_string(code);
}

// The value_info of `name` in the repeated field `values` that states a shape.
py::object stated_in(const py::handle& values, const std::string& name) {
  for (const auto& value : values) {
    if (value.attr("name").cast<std::string>() == name && states_shape(value)) {
      return py::reinterpret_borrow<py::object>(value);
    }
  }
  return py::none();
}

// The model's nodes from which a path leads to one of `targets`, in model order.
std::vector<size_t> nodes_before(const NodeList& nodes, const py::handle& targets) {
  const auto producer = nodes.producers();
  std::vector<std::string> stack;
  for (const auto& name : targets) stack.push_back(name.cast<std::string>());
  std::vector<bool> taken(nodes.size(), false);
  while (!stack.empty()) {
    const auto found = producer.find(stack.back());
    stack.pop_back();
    if (found == producer.end() || taken[found->second]) continue;
    taken[found->second] = true;
    for (const std::string& input : nodes.inputs[found->second]) stack.push_back(input);
  }
  std::vector<size_t> before;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (taken[i]) before.push_back(i);
  }
  return before;
}

// Whether a tensor of `dims` holds few enough elements to give shape inference its values.
bool few_elements(const py::handle& dims) {
  int64_t count = 1;
  for (const auto& dim : dims) {
    const int64_t size = dim.cast<int64_t>();
    if (size > kValuesForInference) return false;
    count *= std::max<int64_t>(size, 0);
    if (count > kValuesForInference) return false;
  }
  return true;
}

// Whether a vector of `size` entries is too long to tell shape inference its length:
// read as a shape (an Expand's, a Reshape's), its length is a rank, and onnx would
// build a dimension for each entry.
bool too_long_a_vector(int64_t size) { return size > kValuesForInference; }

// Declares `name` a graph input of element type `elem_type` and dims `dims`; a
// vector too long to tell leaves its length open.
void declare_input(const py::object& graph, const std::string& name, const py::handle& elem_type,
                   const py::handle& dims) {
  const py::object input = graph.attr("input").attr("add")();
  input.attr("name") = name;
  const py::object tensor_type = input.attr("type").attr("tensor_type");
  tensor_type.attr("elem_type") = elem_type;
  const py::object shape = tensor_type.attr("shape");
  shape.attr("SetInParent")();
  const bool vector = py::len(dims) == 1;
  for (const auto& dim : dims) {
    const py::object added = shape.attr("dim").attr("add")();
    if (!(vector && too_long_a_vector(dim.cast<int64_t>()))) added.attr("dim_value") = dim;
  }
}

// A graph input's vector length that is too long to tell, left open.
void open_long_vector(const py::handle& input) {
  if (!states_shape(input)) return;
  const py::object dims = input.attr("type").attr("tensor_type").attr("shape").attr("dim");
  if (py::len(dims) != 1) return;
  const py::object dim = dims[py::int_(0)];
  if (truthy(dim.attr("HasField")("dim_value")) && too_long_a_vector(dim.attr("dim_value").cast<int64_t>())) {
    dim.attr("ClearField")("dim_value");
  }
}

// The Constant node's value when it is a tensor too large to give shape inference, else None.
py::object large_constant_value(const py::handle& node) {
  const std::string domain = node.attr("domain").cast<std::string>();
  if (node.attr("op_type").cast<std::string>() != "Constant" || !(domain.empty() || domain == "ai.onnx")) {
    return py::none();
  }
  for (const auto& attribute : node.attr("attribute")) {
    const std::string name = attribute.attr("name").cast<std::string>();
    if (name == "value" && (attribute.attr("t").attr("data_location").cast<int>() != 0 ||
                            !few_elements(attribute.attr("t").attr("dims")))) {
      return attribute.attr("t");
    }
    if (name == "sparse_value") return attribute.attr("sparse_tensor");
  }
  return py::none();
}

// The entries of the part's vectors (tensors of one dimension) as shape
// inference without data propagation types them, up to the bound and one past it.
int64_t vector_entries(const py::handle& inferred_graph) {
  int64_t entries = 0;
  for (const char* field : {"input", "value_info"}) {
    for (const auto& value : inferred_graph.attr(field)) {
      if (!states_shape(value)) continue;
      const py::object dims = value.attr("type").attr("tensor_type").attr("shape").attr("dim");
      if (py::len(dims) != 1) continue;
      const py::object dim = dims[py::int_(0)];
      if (!truthy(dim.attr("HasField")("dim_value"))) continue;
      entries += std::min(std::max<int64_t>(dim.attr("dim_value").cast<int64_t>(), 0), kVectorEntriesPropagated + 1);
      if (entries > kVectorEntriesPropagated) return entries;
    }
  }
  return entries;
}

// onnx's shape inference over `model`; None where onnx cannot infer it (a node it
// finds out of bounds, text that is not UTF-8): the cut then takes what the model
// states, as the reader checks it.
py::object inferred_model(const py::object& model, bool data_prop) {
  const py::module_ inference = py::module_::import("onnx.shape_inference");
  try {
    return inference.attr("infer_shapes")(model, "check_type"_a = false, "strict_mode"_a = false,
                                          "data_prop"_a = data_prop);
  } catch (py::error_already_set& error) {
    if (!error.matches(inference.attr("InferenceError")) && !error.matches(PyExc_UnicodeError)) throw;
    return py::none();
  }
}

// The element type model_input_type names: float32, int8 or uint8; float32 for any other.
py::object cut_datatype(const py::object& model_input_type) {
  for (const char* name : {"float32", "int8", "uint8"}) {
    if (model_input_type.equal(scalar_type(name))) return dtype(name);
  }
  return dtype("float32");
}

// How the refusals of a cut name the tensor: "The model states tensor a, requested as ...".
std::string states_tensor(const std::string& name) {
  return "The model states tensor " + kept_short(name) + ", requested as an input by subgraph_names, ";
}

// Sizes past the first that nobody gives are no shape: only a given default
// shape of its rank gives them. Sizes shape inference takes from the part before
// the cut, which the import never reads, are held to what a model file holds.
void check_cut_dims(const std::string& name, const Shape& dims, const std::optional<Shape>& given) {
  const bool open_past_first = dims.size() > 1 && std::find(dims.begin() + 1, dims.end(), -1) != dims.end();
  if (open_past_first && (!given || given->size() != dims.size())) {
    const std::string other_rank = given ? "; default_shape " + importing::shape_text(*given) + " has " +
                                               std::to_string(given->size()) + " sizes, not " +
                                               std::to_string(dims.size())
                                         : "";
    raise_value_error(states_tensor(name) + "of shape " + importing::shape_text(dims) +
                      " (-1 where a size is open), and shape inference finds no more" + other_rank +
                      ": give its whole shape as default_shape");
  }
  const auto largest = std::max_element(dims.begin(), dims.end());
  if (largest != dims.end() && *largest > kLargestGivenSize) {
    raise_value_error(states_tensor(name) + "of shape " + importing::shape_text(dims) + ": a size of " +
                      std::to_string(*largest) + " is more than a model file holds (" +
                      std::to_string(kLargestGivenSize) + ")");
  }
}

size_t open_sizes(const Shape& dims) { return static_cast<size_t>(std::count(dims.begin(), dims.end(), -1)); }

// Whether two shapes could be one: the same rank, and no size that both fix differs.
bool agree(const Shape& stated, const Shape& computed) {
  if (stated.size() != computed.size()) return false;
  for (size_t i = 0; i < stated.size(); ++i) {
    if (stated[i] != -1 && computed[i] != -1 && stated[i] != computed[i]) return false;
  }
  return true;
}

}  // namespace

py::dict ONNXImporter::inferred_types() const {
  const py::object model = model_shell_.attr("__class__")();
  model.attr("CopyFrom")(model_shell_);
  const py::object part = model.attr("graph");
  // An input an initializer backs is declared below as that initializer.
  const std::unordered_set<std::string> initialized = initializer_names();
  std::unordered_set<std::string> declared;
  std::unordered_set<std::string> listed_initializers;
  for (const auto& input : onnx_graph.attr("input")) {
    const std::string name = input.attr("name").cast<std::string>();
    if (initialized.count(name)) listed_initializers.insert(name);
    if (initialized.count(name) || !declared.insert(name).second) continue;
    part.attr("input").attr("add")().attr("CopyFrom")(input);
  }
  // The batch in place, as the import gives it to the inputs: shapes computed from
  // the inputs' shapes (a Reshape's target built through Shape) are then known.
  for (const auto& input : part.attr("input")) {
    open_long_vector(input);
    if (!states_shape(input)) continue;
    const Shape dims = with_batch(value_dims(input, input.attr("name").cast<std::string>()));
    const py::object listed = input.attr("type").attr("tensor_type").attr("shape").attr("dim");
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] >= 0) listed[py::int_(i)].attr("dim_value") = dims[i];
    }
  }
  // The requested inputs' own value_info left out, their types are the ones the nodes compute.
  for (const auto& value : onnx_graph.attr("value_info")) {
    if (!trim_input_names.contains(value.attr("name"))) part.attr("value_info").attr("add")().attr("CopyFrom")(value);
  }
  const NodeList& nodes = node_list();
  std::unordered_set<std::string> read;
  for (const size_t i : nodes_before(nodes, trim_input_names)) {
    const py::object value = large_constant_value(nodes.nodes[i]);
    if (value.is_none()) {
      part.attr("node").attr("add")().attr("CopyFrom")(nodes.nodes[i]);
      read.insert(nodes.inputs[i].begin(), nodes.inputs[i].end());
    } else if (!nodes.outputs[i].empty() && declared.insert(nodes.outputs[i].front()).second) {
      const bool sparse = py::hasattr(value, "values");
      if (!sparse) require_values_fill(value, nodes.outputs[i].front());
      const py::object typed = sparse ? py::object(value.attr("values")) : value;
      declare_input(part, nodes.outputs[i].front(), typed.attr("data_type"), value.attr("dims"));
    }
  }
  const py::object bytes = py::module_::import("builtins").attr("bytes");
  size_t position = 0;
  for (const auto& tensor : onnx_graph.attr("initializer")) {
    const size_t index = position++;
    const std::string name = tensor.attr("name").cast<std::string>();
    if (read.count(name) == 0) continue;
    // The reader's bound on what a tensor holds, before shape inference reads its dims.
    require_values_fill(tensor, name, index);
    const bool copied = tensor.attr("data_location").cast<int>() == 0 && few_elements(tensor.attr("dims"));
    if (copied) {
      const py::object copy = part.attr("initializer").attr("add")();
      copy.attr("CopyFrom")(tensor);
      const py::object raw = raw_in_place(index, name);
      if (!raw.is_none()) copy.attr("raw_data") = bytes(raw);
    }
    // Listed as an input too where the model lists it so: older IR versions type an initializer only so.
    if ((!copied || listed_initializers.count(name)) && declared.insert(name).second) {
      declare_input(part, name, tensor.attr("data_type"), tensor.attr("dims"));
    }
  }
  for (const auto& sparse : onnx_graph.attr("sparse_initializer")) {
    const std::string name = sparse.attr("values").attr("name").cast<std::string>();
    if (read.count(name) != 0 && declared.insert(name).second) {
      declare_input(part, name, sparse.attr("values").attr("data_type"), sparse.attr("dims"));
    }
  }
  py::dict types;
  py::object inferred = inferred_model(model, false);
  if (inferred.is_none()) return types;
  // Values computed through Shape (a Reshape's target) need data propagation, which
  // long vectors (a value of few elements reshaped to 2^40) would grow without bound.
  if (vector_entries(inferred.attr("graph")) <= kVectorEntriesPropagated) {
    const py::object propagated = inferred_model(model, true);
    if (!propagated.is_none()) inferred = propagated;
  }
  for (const auto& value : inferred.attr("graph").attr("value_info")) {
    if (is_tensor(value)) types[value.attr("name")] = value;
  }
  return types;
}

py::object ONNXImporter::computed_type(const std::string& name) {
  if (!inferred_types_) inferred_types_ = inferred_types();
  return inferred_types_->contains(name) ? py::object((*inferred_types_)[py::str(name)]) : py::none();
}

py::object ONNXImporter::own_value_info(const std::string& name) const {
  const py::object own = stated_in(onnx_graph.attr("value_info"), name);
  return own.is_none() ? stated_in(onnx_graph.attr("output"), name) : own;
}

py::object ONNXImporter::stated_value_info(const std::string& name) {
  const py::object own = own_value_info(name);
  if (!own.is_none() && open_sizes(value_dims(own, name)) == 0) return own;
  const py::object inferred = computed_type(name);
  if (inferred.is_none() || !states_shape(inferred)) return own;
  if (own.is_none() || open_sizes(value_dims(inferred, name)) < open_sizes(value_dims(own, name))) return inferred;
  return own;
}

// The tensor is fed what the nodes before it compute; sizes the model states
// otherwise would lay that out wrongly.
void ONNXImporter::refuse_contradicting_sizes(const std::string& name) {
  const py::object own = own_value_info(name);
  if (own.is_none()) return;
  const py::object computed = computed_type(name);
  if (computed.is_none() || !states_shape(computed)) return;
  const Shape stated = value_dims(own, name);
  const Shape found = value_dims(computed, name);
  if (agree(stated, found)) return;
  raise_value_error(states_tensor(name) + "of shape " + importing::shape_text(stated) + ", but the nodes before it " +
                    "compute " + importing::shape_text(found) + " there (-1 where a size is open): the model " +
                    "contradicts itself");
}

py::object ONNXImporter::cut_input_datatype(const std::string& name, const py::object& stated) {
  if (model_input_type_given_) return cut_datatype(model_input_type);
  const py::object computed = computed_type(name);
  const bool typed = !stated.is_none() && elem_type(stated) != 0;
  const bool computes = !computed.is_none() && elem_type(computed) != 0;
  if (typed && computes && elem_type(stated) != elem_type(computed)) {
    raise_value_error(states_tensor(name) + "as " + elem_type_text(elem_type(stated)) +
                      ", but the nodes before it compute " + elem_type_text(elem_type(computed)) +
                      " there: the model contradicts itself");
  }
  if (typed) return value_datatype(stated, name);
  return computes ? value_datatype(computed, name) : cut_datatype(model_input_type);
}

void ONNXImporter::add_cut_initializer(const std::string& name, const py::object& stored, const Shape& dims) {
  const py::object datatype = model_input_type_given_ ? cut_datatype(model_input_type) : stored;
  add_model_input(name, datatype, dims, input_format);
  raw_integers_.note_input(name, datatype);
}

void ONNXImporter::add_cut_input(const std::string& name) {
  const py::object stated = stated_value_info(name);
  const py::object datatype = cut_input_datatype(name, stated);
  if (stated.is_none() && !default_shape_given_) {
    raise_value_error("The model states no shape for tensor " + kept_short(name) +
                      ", requested as an input by subgraph_names, and shape inference finds none: give its shape as "
                      "default_shape");
  }
  const Shape dims = stated.is_none() ? default_shape.cast<Shape>() : value_dims(stated, name);
  // Given for a cut, default_shape is the shape of a cut tensor the model may state none of.
  default_shape_taken_ = true;
  check_cut_dims(name, dims, default_shape_given_ ? std::optional<Shape>(default_shape.cast<Shape>()) : std::nullopt);
  refuse_contradicting_sizes(name);
  add_model_input(name, datatype, dims, input_format);
  raw_integers_.note_input(name, datatype);
}

}  // namespace zk::onnx_reader
