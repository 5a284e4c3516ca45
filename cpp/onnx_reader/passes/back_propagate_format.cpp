// Layout tags flow from consumers to the producers the handlers left untagged.
#include <set>

#include "importing/listed_names.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

std::string format_of(const Record& node) { return node.text("format"); }

// The tag a transpose's producer has: letter axes[i] of it is letter i of the transpose's.
std::string undone_by_transpose(const Record& transpose) {
  const std::string format = format_of(transpose);
  const Shape axes = transpose.ints("axes");
  std::string undone = format;
  for (size_t i = 0; i < format.size() && i < axes.size(); ++i) {
    if (axes[i] >= 0 && static_cast<size_t>(axes[i]) < undone.size()) undone[static_cast<size_t>(axes[i])] = format[i];
  }
  return undone;
}

// Layers whose handlers give them their operands' layout. Quantize and
// dequantize count among them: in a QDQ model they stand where the float
// model reads its data directly.
bool copies_layout(const std::string& op) {
  static const std::set<std::string> ops = {"add",  "sub",     "mul",     "div",        "pow",   "exp",
                                            "log",  "relu",    "sigmoid", "tanh",       "leaky_relu",
                                            "swish", "relu6",  "clip",    "softmax",    "concat", "pad",
                                            "slice", "quant",  "dequant"};
  return ops.count(op) != 0;
}

// Untagged 4-D layers that copy the layout of model inputs alone (directly or
// through a Transpose of one, beside constants). Their only tag is the one of
// the layers that read them, as when such a layer reads an input directly. A
// quantize or dequantize of the input's data itself takes none: it reads the
// input in the model's order. A Transpose of an input that is a model output
// takes it too, as the dequantize in its place in a QDQ model does.
class InputFedLayers {
 public:
  InputFedLayers(const Graph& nodes, const Names& order, const importing::ListedNames& outputs) {
    for (const std::string& name : order) classify(nodes, name, outputs);
  }

  bool contains(const std::string& name) const { return fed_.count(name) != 0 || transposed_outputs_.count(name) != 0; }

 private:
  enum class Source { constant, input, other };

  void classify(const Graph& nodes, const std::string& name, const importing::ListedNames& outputs) {
    const Record node = nodes.node(name);
    const std::string op = node.op();
    if (op == "constant" || node.has("np_tensor")) return constants_.insert(name), void();
    const Names producers = nodes.predecessors(name);
    const bool single = producers.size() == 1;
    const bool transposed = op == "transpose" && single && nodes.node(producers.front()).op() == "external";
    if (transposed && outputs.contains(name) && format_of(node) == "none") transposed_outputs_.insert(name);
    if (op == "external" || transposed) return input_data_.insert(name), void();
    if ((op == "quant" || op == "dequant") && single && input_data_.count(producers.front()) != 0) {
      return quantized_inputs_.insert(name), void();
    }
    bool constant = !producers.empty();
    bool fed = copies_layout(op) && format_of(node) == "none" && node.has("output_shape") &&
               node.output_shape().size() == 4 && !node.has("base_shape");
    bool reads_input = false;
    for (const std::string& producer : producers) {
      const Source source = source_of(producer);
      constant = constant && source == Source::constant;
      fed = fed && source != Source::other;
      reads_input = reads_input || source == Source::input;
    }
    if (constant) constants_.insert(name);
    if (fed && reads_input) fed_.insert(name);
  }

  Source source_of(const std::string& name) const {
    if (constants_.count(name) != 0) return Source::constant;
    for (const auto* inputs : {&input_data_, &quantized_inputs_, &fed_}) {
      if (inputs->count(name) != 0) return Source::input;
    }
    return Source::other;
  }

  std::set<std::string> constants_, input_data_, quantized_inputs_, fed_, transposed_outputs_;
};

}  // namespace

void ONNXImporter::back_propagate_format() {
  const Graph nodes = graph();
  Names order = nodes.topological_order();
  const InputFedLayers fed(nodes, order, importing::ListedNames(output_names));
  for (auto name = order.rbegin(); name != order.rend(); ++name) {
    const Record node = nodes.node(*name);
    if (format_of(node) == "none") continue;
    // Every operand that is such a layer takes the tag, whatever key reads it.
    Names operands;
    for (const char* key : {"x", "y"}) {
      if (node.has(key)) operands.push_back(node.text(key));
    }
    if (node.has("values")) {
      for (const std::string& value : node.names("values")) operands.push_back(value);
    }
    for (const std::string& operand : operands) {
      const Record producer = nodes.node(operand);
      if (fed.contains(operand) && format_of(producer) == "none") producer.set("format", format_of(node));
    }
    if (node.has("input")) {
      const Record producer = nodes.node(node.text("input"));
      if (format_of(producer) != "none") continue;
      producer.set("format", node.op() == "transpose" ? undone_by_transpose(node) : format_of(node));
    }
    if (node.has("x") && node.has("y") && format_of(nodes.node(node.text("x"))) != "none" &&
        format_of(nodes.node(node.text("y"))) != "none") {
      continue;
    }
    if (!node.has("x")) continue;
    const Record x = nodes.node(node.text("x"));
    if (format_of(x) != "none") x.set("format", format_of(node));
  }
}

}  // namespace zk::onnx_reader
