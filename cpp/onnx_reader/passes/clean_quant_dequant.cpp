// Quantize and dequantize nodes quantized per tensor carry axis 0, and the
// tensor a dequantize node reads carries its quantization parameters.
#include "core/array.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// The axis 1 that the importer gives a per-tensor node when the model names
// none becomes 0; an axis that per-channel scales depend on stays.
void settle_axis(const Record& node) {
  if (node["quant_axis"].cast<double>() != 1.0) return;
  if (py::len(np_call("atleast_1d", node["quant_scale"])) > 1) return;
  node.set("quant_axis", 0);
}

}  // namespace

void ONNXImporter::clean_quant_dequant() {
  const Graph nodes = graph();
  const Names names = nodes.nodes();
  for (const std::string& name : names) {
    const Record dequant = nodes.node(name);
    if (dequant.op() != "dequant") continue;
    const Record source = nodes.node(dequant.text("x"));
    settle_axis(dequant);
    if (source.has("quant_scale") && source.has("zero_point")) continue;
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) source.set(key, dequant[key]);
  }
  for (const std::string& name : names) {
    const Record quant = nodes.node(name);
    if (quant.op() == "quant") settle_axis(quant);
  }
}

}  // namespace zk::onnx_reader
