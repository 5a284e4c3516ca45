// Quantize and dequantize nodes settle their axes, and the tensor a dequantize
// node reads takes its parameters when it has none of its own; a dequantize
// node that reads them with others computes its own reading from them, and
// so does one that reads integers of none with a scale that cannot be written.
#include "core/array.h"
#include "importing/folding.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/quantized/quantized_moves.h"
#include "onnx_reader/quantized/quantized_reading.h"

namespace zk::onnx_reader {
namespace {

// A single scale applies along no axis, so the default axis 1 becomes 0; the
// axis of several scales says where they apply and stays.
void settle_axis(const Record& node) {
  const py::object axis = node["quant_axis"];
  if (!axis.equal(py::int_(1))) return;
  if (node.has("quant_scale") && np_call("size", node["quant_scale"]).cast<int64_t>() > 1) return;
  node.set("quant_axis", 0);
}

}  // namespace

void ONNXImporter::clean_quant_dequant() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record dequant = nodes.node(name);
    if (dequant.op() != "dequant") continue;
    const Record source = nodes.node(dequant.text("x"));
    settle_axis(dequant);
    if (source.has("quant_scale") && source.has("zero_point")) {
      if (reads_other_parameters(dequant, source)) read_with_own_parameters(nodes, name, line_name(name));
      continue;
    }
    // A model input's integers carry the pair of the reading that comes first
    // among those of one positive pair, whichever node is listed first.
    const bool integers = source.has("datatype") && is_integer_type(source["datatype"]);
    const bool raw_input = integers && source.op() == "external";
    const auto first = raw_input ? first_pair_reading(*this, dequant.text("x"), source["datatype"]) : std::nullopt;
    const bool other = first && reads_other_parameters(dequant, Record(first->pair));
    const Record labels = other ? Record(first->pair) : dequant;
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) source.set(key, labels[key]);
    if (other) {
      read_with_own_parameters(nodes, name, line_name(name));
    } else if (unwritable_scale(dequant["quant_scale"])) {
      // Integers of no scale read with 0 or a negative one carry one that can
      // be written, from which the reading is computed.
      source.set("quant_scale", positive_label(dequant["quant_scale"]));
      read_with_own_parameters(nodes, name, line_name(name));
    }
    // What already moves or joins those integers elsewhere carries the pair too.
    if (integers) carry_pair_through_raw(*this, {dequant.text("x")});
  }
  for (const std::string& name : nodes.nodes()) {
    const Record quant = nodes.node(name);
    if (quant.op() == "quant") settle_axis(quant);
  }
}

}  // namespace zk::onnx_reader
