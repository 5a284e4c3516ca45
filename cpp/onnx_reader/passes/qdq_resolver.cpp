// Dequantize, operation, quantize chains fold into the operation: it reads the
// quantized tensors and carries its output's quantization. An operation that is
// a model output stays float, and so does one whose dequantize nodes read
// integers with other parameters than their own, or with a scale of 0, a
// negative one or one below float32's normal numbers (each dequantize computes
// its reading then).
#include "core/array.h"
#include "importing/graph_edits.h"
#include "importing/listed_names.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/quantized/quantized_reading.h"

namespace zk::onnx_reader {
namespace {

const char* const kQuantKeys[] = {"quant_scale", "zero_point", "quant_axis"};

py::object copied(const char* key, const py::object& value) {
  return std::string(key) == "quant_axis" ? value : np_call("copy", value);
}

// The operand keys a resolvable operation reads through dequantize nodes.
std::vector<const char*> operand_keys(const Record& node) {
  const std::string op = node.op();
  if (op == "conv" || op == "transpose_conv") {
    std::vector<const char*> keys{"input", "filter"};
    if (node.has("bias")) keys.push_back("bias");
    return keys;
  }
  if (op == "add" || op == "sub") return {"x", "y"};
  return {};
}

// Every operand comes out of a dequantize node that reads its integers with
// their own parameters, or gives them to integers that have none, with a
// scale the file holds.
bool reads_dequantized(const Graph& nodes, const Record& node, const std::vector<const char*>& keys) {
  for (const char* key : keys) {
    const Record dequant = nodes.node(node.text(key));
    if (dequant.op() != "dequant" || unwritable_scale(dequant["quant_scale"]) ||
        reads_other_parameters(dequant, nodes.node(dequant.text("x")))) {
      return false;
    }
  }
  return true;
}

void resolve(const Graph& nodes, const std::string& name, const std::string& quant_name, importing::ListedNames& outputs,
             Names& removed) {
  const Record node = nodes.node(name);
  const Record quant = nodes.node(quant_name);
  Names dequants;
  for (const char* key : operand_keys(node)) {
    const std::string dequant_name = node.text(key);
    const Record dequant = nodes.node(dequant_name);
    const std::string source = dequant.text("x");
    const Record source_node = nodes.node(source);
    for (const char* quant_key : kQuantKeys) {
      if (!source_node.has(quant_key)) source_node.set(quant_key, copied(quant_key, dequant[quant_key]));
    }
    node.set(key, source);
    if (nodes.has_edge(dequant_name, name)) nodes.remove_edge(dequant_name, name);
    nodes.add_edge(source, name);
    dequants.push_back(dequant_name);
  }
  node.set("datatype", quant["datatype"]);
  for (const char* key : kQuantKeys) node.set(key, copied(key, quant[key]));
  move_consumers(nodes, quant_name, name);
  // A dequantize node that is a model output stays to give its float values.
  for (const std::string& dequant : dequants) {
    if (nodes.out_degree(dequant) == 0 && !outputs.contains(dequant)) removed.push_back(dequant);
  }
  removed.push_back(quant_name);
  outputs.rename_first(quant_name, name);
}

}  // namespace

void ONNXImporter::qdq_resolver() {
  const Graph nodes = graph();
  importing::ListedNames outputs(output_names);
  Names removed;
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    const auto keys = operand_keys(node);
    // A model output must keep the float values its quantize node rounds.
    if (keys.empty() || outputs.contains(name)) continue;
    const Names consumers = nodes.successors(name);
    if (consumers.size() != 1 || nodes.node(consumers.front()).op() != "quant") continue;
    if (reads_dequantized(nodes, node, keys)) resolve(nodes, name, consumers.front(), outputs, removed);
  }
  for (const std::string& name : removed) {
    if (nodes.has(name)) nodes.remove_node(name);
  }
}

}  // namespace zk::onnx_reader
