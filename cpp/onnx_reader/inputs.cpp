// Graph inputs become "external" nodes; an input whose shape the model leaves
// open takes the default shape when its rank matches, and so does one whose
// type has no shape at all. An input the default shape cannot reach, or that
// would drop the batch asked for, is refused. An input that an initializer
// backs is that initializer's constant: what it declares is only held to it.
#include <algorithm>
#include <unordered_set>

#include "core/errors.h"
#include "core/placed_errors.h"
#include "core/place_notes.h"
#include "core/say.h"
#include "core/rank_bound.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

// -1 for an open dimension: a symbolic one, or one the model leaves unset.
Shape value_dims(const py::handle& onnx_input, const std::string& name) {
  Shape dims;
  // Held here: a range-for would outlive the messages the chain creates.
  const py::object listed = onnx_input.attr("type").attr("tensor_type").attr("shape").attr("dim");
  zk::check_rank(py::len(listed), "Input " + name);
  for (const auto& dim : listed) {
    const bool set = py::cast<bool>(dim.attr("HasField")("dim_value"));
    dims.push_back(set ? dim.attr("dim_value").cast<int64_t>() : -1);
  }
  return dims;
}

namespace {

std::string text_of(const Shape& shape) {
  std::string text;
  for (const int64_t entry : shape) text += (text.empty() ? "" : ",") + std::to_string(entry);
  return text;
}

// The default shape replaces the whole shape, so it must keep the sizes the model states.
void check_default_fits(const std::string& name, const Shape& dims, const Shape& fallback) {
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == -1 || dims[i] == fallback[i]) continue;
    raise_value_error("The default shape [" + text_of(fallback) + "] does not keep the known dimensions of input " +
                      name + " of shape [" + text_of(dims) + "]; give a default_shape that does");
  }
}

// "default_shape [1, 224, 224, 3] (the default)" where the caller gave none.
std::string default_shape_named(const py::handle& default_shape, bool given) {
  return "default_shape " + importing::shape_text(default_shape.cast<Shape>()) + (given ? "" : " (the default)");
}

std::string joined(const py::handle& shape) {
  std::string text;
  for (const auto& entry : shape) text += (text.empty() ? "" : ",") + py::str(entry).cast<std::string>();
  return text;
}

}  // namespace

// A sequence, optional or map has none (its tensor elem_type reads 0).
py::object value_datatype(const py::handle& onnx_input, const std::string& name) {
  const py::object type = onnx_input.attr("type");
  const py::object kind = type.attr("WhichOneof")("value");
  if (!kind.is_none() && kind.cast<std::string>() != "tensor_type") {
    std::string kind_name = kind.cast<std::string>();
    kind_name.resize(kind_name.size() - std::string("_type").size());
    const char* article = kind_name.front() == 'o' ? "an " : "a ";
    raise_placed_key_error(py::int_(0), "input " + name + " is " + article + kind_name + ", not a tensor; only tensors convert");
  }
  return element_type(type.attr("tensor_type").attr("elem_type"), "input " + name);
}

// `known` is empty for a type without a shape: open throughout, it takes the default shape whole.
void ONNXImporter::add_model_input(const std::string& name, const py::object& datatype,
                                   const std::optional<Shape>& known, const py::object& layer_format) const {
  const bool open_after_batch =
      !known || (known->size() > 1 && std::find(known->begin() + 1, known->end(), -1) != known->end());
  py::object dims = known ? py::cast(with_batch(*known)) : py::none();
  if (open_after_batch && (!known || known->size() == py::len(default_shape))) {
    if (known) check_default_fits(name, *known, default_shape.cast<Shape>());
    check_batch_reaches(name, known);
    say("The ONNX model does not have a definitive input shape for input " + name +
        ", using default shape provided of [" + joined(default_shape) + "].");
    dims = copy_list(default_shape);
    default_shape_taken_ = true;
  } else if (open_after_batch) {
    // of another rank: refuse_open_inputs names it
    default_shape_taken_ = true;
  } else if (std::find(known->begin(), known->end(), -1) != known->end()) {
    inputs_left_by_default_.push_back("input " + name + " of shape " + importing::shape_text(*known));
  }
  py::dict record;
  record["op"] = "external";
  record["datatype"] = datatype;
  record["format"] = layer_format;
  record["output_shape"] = dims;
  const Record node = graph().add_node(name, record);
  // Held like every other tensor of more than four dimensions, once the batch
  // fills its open size; the nodes that read it stop the import when its
  // first is not 1.
  const Shape shape = node.output_shape();
  if (shape.size() > 4 && shape.front() == 1) apply_five_dim_rule(node, name);
}

// An input that takes the default shape takes its first size as its batch.
// A given default_shape agrees with batch already; the default one may not.
void ONNXImporter::check_batch_reaches(const std::string& name, const std::optional<Shape>& known) const {
  const int64_t size = batch.cast<int64_t>();
  Shape shape = default_shape.cast<Shape>();
  if (default_shape_given_ || size == shape.front()) return;
  const std::string input = known ? "input " + name + " of shape " + importing::shape_text(*known)
                                  : "input " + name + ", whose type has no shape,";
  shape.front() = size;
  raise_value_error("batch " + std::to_string(size) + " does not reach " + input + " which takes " +
                    default_shape_named(default_shape, default_shape_given_) + " whole: give its whole shape, " +
                    "batch first, as default_shape" + (known ? ", such as " + importing::shape_text(shape) : ""));
}

std::unordered_set<std::string> ONNXImporter::initializer_names() const {
  std::unordered_set<std::string> names;
  for (const auto& tensor : onnx_graph.attr("initializer")) names.insert(tensor.attr("name").cast<std::string>());
  for (const auto& sparse : onnx_graph.attr("sparse_initializer")) {
    names.insert(sparse.attr("values").attr("name").cast<std::string>());
  }
  return names;
}

void ONNXImporter::import_inputs() {
  const Graph tensors(import_nxgraph);
  const std::unordered_set<std::string> initialized = initializer_names();
  size_t position = 0;
  for (const auto& onnx_input : onnx_graph.attr("input")) {
    const size_t at = position++;
    const std::string name = onnx_input.attr("name").cast<std::string>();
    if (!tensors.has(name)) continue;
    // An input without a name is told by its place among the graph's inputs.
    placed([&] {
      const py::object datatype = value_datatype(onnx_input, name);
      const Shape known = value_dims(onnx_input, name);
      const bool has_shape = py::cast<bool>(onnx_input.attr("type").attr("tensor_type").attr("HasField")("shape"));
      const std::optional<Shape> declared = has_shape ? std::optional<Shape>(known) : std::nullopt;
      if (initialized.count(name)) {
        initializer_inputs_[name] = DeclaredForm{datatype, declared};
        // A default_shape given beside one that states no size is let be, as it was when one was demanded.
        if (std::count(known.begin(), known.end(), int64_t{-1}) == static_cast<std::ptrdiff_t>(known.size())) {
          default_shape_taken_ = true;
        }
        return;
      }
      // A requested input that is a graph input too is listed once.
      if (!input_names.contains(py::str(name))) input_names.append(py::str(name));
      declared_dims_[name] = declared;
      // A type without a shape says nothing of the rank either: the default shape's is taken.
      const size_t rank = has_shape ? known.size() : py::len(default_shape);
      add_model_input(name, datatype, has_shape ? std::optional<Shape>(known) : std::nullopt,
                      rank == 4 ? input_format : py::str("none"));
    }, [&] { return Place{name.empty() ? "reading graph input " + std::to_string(at) : ""}; });
  }
}

// A default_shape given for an input whose batch alone is open would be dropped
// without a word: batch fills that size.
void ONNXImporter::refuse_unused_default_shape() const {
  if (!default_shape_given_ || default_shape_taken_ || inputs_left_by_default_.empty()) return;
  std::string inputs;
  for (const std::string& input : inputs_left_by_default_) inputs += (inputs.empty() ? "" : ", ") + input;
  raise_value_error(default_shape_named(default_shape, true) + " applies to no input: none of its rank leaves a " +
                    "size past the first open (" + inputs + "); batch fills the first open size");
}

// The batch fills one open size of an input; another that the default shape
// did not give would make no layer.
void ONNXImporter::refuse_open_inputs() const {
  const Graph nodes = graph();
  for (const auto& listed : input_names) {
    const std::string name = py::str(listed);
    const auto declared = declared_dims_.find(name);
    if (declared == declared_dims_.end() || !declared->second || !nodes.has(name)) continue;
    const Shape held = nodes.node(name).output_shape();
    if (std::find(held.begin(), held.end(), int64_t{-1}) == held.end()) continue;
    const Shape& dims = *declared->second;
    raise_value_error("Input " + name + " of shape " + importing::shape_text(dims) +
                      " has open sizes that batch does not fill, and " +
                      default_shape_named(default_shape, default_shape_given_) + " has " +
                      std::to_string(py::len(default_shape)) + " sizes, not " + std::to_string(dims.size()) +
                      ": give its whole shape, batch first, as default_shape");
  }
}

void ONNXImporter::drop_unread_inputs() {
  const Graph nodes = graph();
  for (const auto& onnx_input : onnx_graph.attr("input")) {
    const std::string name = onnx_input.attr("name").cast<std::string>();
    const py::str listed(name);
    if (declared_dims_.count(name) == 0 || nodes.has(name) || !input_names.contains(listed)) continue;
    while (input_names.contains(listed)) input_names.attr("remove")(listed);
    say("WARNING: No layer reads input " + name + " at run time: the file has no input " + name);
  }
}

}  // namespace zk::onnx_reader
