// A convolution, addition or subtraction whose operands come out of
// dequantize nodes and whose only result goes into a quantize node reads the
// quantized tensors itself and carries the quantize node's parameters.
#include <algorithm>

#include "core/array.h"
#include "core/graph_bulk.h"
#include "importing/consumers.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

const char* const quant_keys[] = {"quant_scale", "zero_point", "quant_axis"};

py::object copied(const py::object& value) { return is_array(value) ? np_call("array", value) : value; }

// The source of a dequantize node gains the parameters it lacks.
void hand_parameters(const Graph& nodes, const Record& dequant) {
  const Record source = nodes.node(dequant.text("x"));
  for (const char* key : quant_keys) {
    if (!source.has(key)) source.set(key, copied(dequant[key]));
  }
}

struct Operands {
  std::vector<const char*> keys;
  Names dequants;
};

// The operand keys of a resolvable node and the dequantize nodes they name;
// empty when the node is not resolvable.
Operands dequantized_operands(const Graph& nodes, const Record& node) {
  const std::string op = node.op();
  Operands found;
  if (op == "conv" || op == "transpose_conv") {
    found.keys = {"input", "filter"};
    if (node.has("bias")) found.keys.push_back("bias");
  } else if (op == "add" || op == "sub") {
    found.keys = {"x", "y"};
  } else {
    return {};
  }
  for (const char* key : found.keys) {
    const std::string name = node.text(key);
    if (nodes.node(name).op() != "dequant") return {};
    found.dequants.push_back(name);
  }
  return found;
}

}  // namespace

void ONNXImporter::qdq_resolver() {
  const Graph nodes = graph();
  Names removed;
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    const Names consumers = nodes.successors(name);
    if (consumers.size() != 1) continue;
    const std::string quant = consumers.front();
    const Operands operands = dequantized_operands(nodes, node);
    if (operands.keys.empty() || nodes.node(quant).op() != "quant") continue;
    for (const std::string& dequant : operands.dequants) hand_parameters(nodes, nodes.node(dequant));
    for (size_t i = 0; i < operands.keys.size(); ++i) {
      const std::string& dequant = operands.dequants[i];
      rewire_operand(nodes, name, operands.keys[i], dequant, nodes.node(dequant).text("x"));
    }
    const Record quantized = nodes.node(quant);
    node.set("datatype", quantized["datatype"]);
    for (const char* key : quant_keys) node.set(key, copied(quantized[key]));
    move_consumers(nodes, quant, name);
    for (const std::string& dequant : operands.dequants) {
      if (nodes.out_degree(dequant) == 0 && !output_names.contains(py::str(dequant))) removed.push_back(dequant);
    }
    removed.push_back(quant);
    replace_name(output_names, quant, name);
  }
  Names unique;
  for (const std::string& name : removed) {
    if (nodes.has(name) && std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  }
  remove_nodes(nodes, unique);
}

}  // namespace zk::onnx_reader
